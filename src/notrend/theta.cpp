// theta.cpp: the autocorrelation step of the model without trend, the log
// full conditional of theta and the random-walk Metropolis move on it.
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
    double *P = scratch((size_t) N * N);
    noTrendResiduals(y, x, N, mu0, delta, r);
    double value = ar1ThetaLogPost(theta, r, N, sig2, thetaShape1, thetaShape2, P);
    vmaxset(vmax);
    return value;
}

namespace {

// What the log posterior of theta needs besides theta: the residual of the
// current means (fixed during the step) and room for the precision.
struct ThetaContext {
    const double *r;
    int N;
    double sig2, shape1, shape2;
    double *P;
};

double thetaLogPost(double theta, const void *context)
{
    const ThetaContext *c = static_cast<const ThetaContext *>(context);
    return ar1ThetaLogPost(theta, c->r, c->N, c->sig2, c->shape1, c->shape2, c->P);
}

} // namespace

double sampThetaAR(double theta, double mu0, double delta, double sig2,
                   double g, const double *y, int N, const double *x,
                   double thetaShape1, double thetaShape2, double proposalSd)
{
    (void) g;
    const void *vmax = vmaxget();
    // The residual does not depend on theta, so both evaluations of the step
    // share it; the precision is rebuilt for each.
    double *r = scratch(N);
    noTrendResiduals(y, x, N, mu0, delta, r);
    ThetaContext context = {r, N, sig2, thetaShape1, thetaShape2,
                            scratch((size_t) N * N)};
    double next = metropolisTheta(theta, proposalSd, thetaLogPost, &context);
    vmaxset(vmax);
    return next;
}
