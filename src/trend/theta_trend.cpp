// The Metropolis step on the autocorrelation theta of the model with trend.
// The density and the acceptance rule are the kernel's (shared with the
// model without trend); only the residual y - X beta is this model's.
#include "trend.h"

// r = y - X beta with one dgemv on a copy of y.
static void trendResidual(const double *y, const double *X, const double *beta,
                          int N, int nCoef, double *r)
{
    const int one = 1;
    const double minusOne = -1.0, plusOne = 1.0;
    for (int i = 0; i < N; i++)
        r[i] = y[i];
    F77_CALL(dgemv)("N", &N, &nCoef, &minusOne, X, &N, beta, &one, &plusOne,
                    r, &one FCONE);
}

double thetaLogLikeAR_trend(double theta, const double *beta, const double *X,
                            double sig2, const double *y, int N, int nCoef,
                            double thetaShape1, double thetaShape2)
{
    const void *vmax = vmaxget();
    double *r = scratch((size_t) N);
    double *P = scratch((size_t) N * (size_t) N);
    trendResidual(y, X, beta, N, nCoef, r);
    const double value = ar1ThetaLogPost(theta, r, N, sig2, thetaShape1,
                                         thetaShape2, P);
    vmaxset(vmax);
    return value;
}

namespace {
// What the log posterior needs besides theta. The residual does not depend
// on theta, so one step computes it once for both evaluations.
struct ThetaContext {
    const double *r;
    int N;
    double sig2, shape1, shape2;
    double *P;
};
}

static double thetaLogPostTrend(double theta, const void *context)
{
    const ThetaContext *k = static_cast<const ThetaContext *>(context);
    return ar1ThetaLogPost(theta, k->r, k->N, k->sig2, k->shape1, k->shape2,
                           k->P);
}

double sampThetaAR_trend(double theta, const double *beta, const double *X,
                         double sig2, const double *y, int N, int nCoef,
                         double thetaShape1, double thetaShape2,
                         double proposalSd)
{
    const void *vmax = vmaxget();
    double *r = scratch((size_t) N);
    double *P = scratch((size_t) N * (size_t) N);
    trendResidual(y, X, beta, N, nCoef, r);
    ThetaContext k = {r, N, sig2, thetaShape1, thetaShape2, P};
    const double next = metropolisTheta(theta, proposalSd, thetaLogPostTrend, &k);
    vmaxset(vmax);
    return next;
}
