// The plain Metropolis step on the autocorrelation theta of the model with
// trend (C interface; the sampler takes ar1ThetaStep on its cross moments).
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
    trendResidual(y, X, beta, N, nCoef, r);
    const AR1Moments rr = ar1Moments(r, r, N);
    const double value = ar1ThetaLogPost(theta, &rr, sig2, thetaShape1,
                                         thetaShape2);
    vmaxset(vmax);
    return value;
}

double sampThetaAR_trend(double theta, const double *beta, const double *X,
                         double sig2, const double *y, int N, int nCoef,
                         double thetaShape1, double thetaShape2,
                         double proposalSd)
{
    const void *vmax = vmaxget();
    // The residual does not depend on theta: one residual for both
    // evaluations of the step.
    double *r = scratch((size_t) N);
    trendResidual(y, X, beta, N, nCoef, r);
    const AR1Moments rr = ar1Moments(r, r, N);
    const double next = ar1ThetaStep(theta, proposalSd, &rr, sig2, thetaShape1,
                                     thetaShape2);
    vmaxset(vmax);
    return next;
}
