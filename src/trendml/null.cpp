// Log marginal likelihood of the trend model without tested coefficients,
// plus the log prior density of theta.
#include "trendml.h"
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

    SEXP out = PROTECT(Rf_allocVector(REALSXP, 1));
    const size_t nn = (size_t) n * n;
    double *W = scratch(nn), *R = scratch(nn);
    double *T = scratch(2 * (size_t) n), *P = scratch(4);
    const double d = trendPrecision(W, n, th, useLag, lag);
    const double lp = integrateFlat(W, n, xf, P, T, R);
    const double Q = quadform2(yv, R, n, 1, n);
    const double nh = halfResidualDf(n);
    REAL(out)[0] = d / 2 + std::lgamma(nh) - nh * std::log(Q) + lp / 2
                   + Rf_dbeta(th, s1, s2, 1);
    UNPROTECT(1);
    return out;
}
