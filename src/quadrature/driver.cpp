// The steps over theta shared by the models' integrations (driver.h).
#include "quadrature.h"
#include "driver.h"
#include <cmath>

int thetaMainPass(QuadIntegrand outer, void *ctx, int nOut, int nControl, const double *tol,
                  double peak, double scale, int *lazy, int nInner, int innerErrorAt,
                  double *total, double *totalSign, double *bound)
{
    QuadResult res = {total, totalSign, bound, 0, 0, 0};
    quadDESinh(outer, ctx, nOut, nControl, tol, peak, scale, 8, &res, lazy);
    for (int c = 0; c < nInner; c++) {
        double s1;
        bound[c] = logAddSigned(bound[c], 1.0, total[innerErrorAt + c], 1.0, &s1);
    }
    return res.converged;
}

SEXP thetaDensity(QuadIntegrand outer, void *ctx, int nOut, int which, const double *thp,
                  int nTh, double logMl)
{
    SEXP dens = Rf_allocVector(REALSXP, nTh);
    double *lf = scratch(nOut), *sg = scratch(nOut);
    for (int k = 0; k < nTh; k++) {
        const double th = thp[k];
        double d = 0.0;
        if (th > 0.0 && th < 1.0) {
            outer(std::log(th) - std::log1p(-th), ctx, lf, sg);
            // density in s over dtheta/ds = theta (1 - theta)
            d = std::exp(lf[which] - logMl - std::log(th) - std::log1p(-th));
        }
        REAL(dens)[k] = d;
    }
    return dens;
}
