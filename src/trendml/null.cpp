// Log marginal likelihood of the trend model without tested coefficients,
// plus the log prior density of theta.
#include "trendml.h"
#include "checks.h"
#include "priordraw.h"
#include <cmath>

SEXP MCnullMargLogLikeAR_trend(SEXP theta, SEXP useLagMatrix, SEXP lagMatrix,
                               SEXP y, SEXP N, SEXP thetaShape1,
                               SEXP thetaShape2, SEXP Xflat)
{
    const double th = argRealFirst(theta, "theta");
    const double *yv = argRealArray(y, "y");
    const int n = argInt(N, "N");
    const int useLag = argInt(useLagMatrix, "useLagMatrix");
    const int *lag = argIntArray(lagMatrix, "lagMatrix");
    const double s1 = argRealFirst(thetaShape1, "thetaShape1");
    const double s2 = argRealFirst(thetaShape2, "thetaShape2");
    const double *xf = argRealArray(Xflat, "Xflat");
    checkTrendData(n, useLag, lagMatrix, y, Xflat, nullptr);
    checkTheta(th, "theta");
    checkThetaShapes(s1, s2, "thetaShape1", "thetaShape2");

    SEXP out = PROTECT(Rf_allocVector(REALSXP, 1));
    TrendML D;
    trendMLBegin(&D, yv, n, xf, nullptr, useLag, lag);
    // theta = 1: the likelihood's limit (thetaAtLimit), the prior's density
    // at 1 itself
    REAL(out)[0] = trendMLNull(&D, thetaAtLimit(th)) + Rf_dbeta(th, s1, s2, 1);
    UNPROTECT(1);
    return out;
}
