// theta.cpp: the plain autocorrelation step of the model without trend (C
// interface): the log full conditional of theta and the random-walk
// Metropolis move on it, from the dense residual. The sampler takes the
// same step on the cross moments it keeps (ar1ThetaStep).
#include "notrend.h"

void noTrendResiduals(const double *y, const double *x, int N, double mu0,
                      double delta, double *r)
{
    for (int i = 0; i < N; i++)
        r[i] = (y[i] - mu0) - x[i] * delta;
}

double thetaLogLikeAR(double theta, double mu0, double delta, double sig2,
                      double g, const double *y, int N, const double *x,
                      double thetaShape1, double thetaShape2)
{
    (void) g;  // delta's prior does not involve theta
    const void *vmax = vmaxget();
    double *r = scratch(N);
    noTrendResiduals(y, x, N, mu0, delta, r);
    const AR1Moments rr = ar1Moments(r, r, N);
    double value = ar1ThetaLogPost(theta, &rr, sig2, thetaShape1, thetaShape2);
    vmaxset(vmax);
    return value;
}

double sampThetaAR(double theta, double mu0, double delta, double sig2,
                   double g, const double *y, int N, const double *x,
                   double thetaShape1, double thetaShape2, double proposalSd)
{
    (void) g;
    const void *vmax = vmaxget();
    // The residual does not depend on theta, so both evaluations of the step
    // share it.
    double *r = scratch(N);
    noTrendResiduals(y, x, N, mu0, delta, r);
    const AR1Moments rr = ar1Moments(r, r, N);
    double next = ar1ThetaStep(theta, proposalSd, &rr, sig2, thetaShape1,
                               thetaShape2);
    vmaxset(vmax);
    return next;
}
