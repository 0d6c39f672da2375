// Steps the two Gibbs samplers take in the same way: starting moments, the
// log full conditional of theta and the Metropolis move; and the dense
// conditional draw of the missing observations that the plain imputations
// of the C interface (sampleMiss, sampleMisstrend) share.
#include "kernel.h"
#include <cmath>

void startingMoments(const double *y, int N, double *mean, double *var)
{
    double m = 0.0;
    for (int i = 0; i < N; i++)
        m += y[i] / N;
    // Squares about the mean, not sum y^2 - N mean^2: the two agree in exact
    // arithmetic, but the latter cancels to 0 (or below) for a series at 1e8
    // with unit spread, and a zero starting variance makes every draw NaN.
    double ss = 0.0;
    for (int i = 0; i < N; i++) {
        const double d = y[i] - m;
        ss += d * d;
    }
    *mean = m;
    *var = ss / (N - 1);
}

double ar1ThetaLogPost(double theta, const AR1Moments *rr, double sig2,
                       double shape1, double shape2)
{
    const double q = ar1MomentForm(rr, theta);
    return addBetaLogKernel(0.5 * std::log(1.0 - theta * theta) - (0.5 / sig2) * q,
                            theta, shape1, shape2);
}

namespace {
// What the log posterior of theta needs besides theta: the cross moments of
// the residual (fixed during the step) and the constants.
struct ThetaContext {
    const AR1Moments *rr;
    double sig2, shape1, shape2;
};

double thetaLogPost(double theta, const void *context)
{
    const ThetaContext *c = static_cast<const ThetaContext *>(context);
    return ar1ThetaLogPost(theta, c->rr, c->sig2, c->shape1, c->shape2);
}
} // namespace

double ar1ThetaStep(double theta, double proposalSd, const AR1Moments *rr,
                    double sig2, double shape1, double shape2)
{
    const ThetaContext context = {rr, sig2, shape1, shape2};
    return metropolisTheta(theta, proposalSd, thetaLogPost, &context);
}

double metropolisTheta(double theta, double proposalSd, ThetaLogPost logPost,
                       const void *context)
{
    const double p = Rf_rnorm(0.0, proposalSd) + theta;
    if (p < 0.0 || p > 1.0)
        return theta;               // no uniform is drawn
    const double l = std::log(Rf_runif(0.0, 1.0));
    const double Lp = logPost(p, context);
    const double Lc = logPost(theta, context);
    // Written as a rejection test so that equality and NaN accept.
    if (l > Lp - Lc)
        return theta;
    return p;
}

void conditionalDrawMissing(const double *resid, const double *meanMiss,
                            const double *cov, double sig2, int nObs, int nMiss,
                            const int *missIdx, double *imputed)
{
    const void *vmax = vmaxget();
    const int N = nObs + nMiss;
    const size_t no = nObs, nm = nMiss;
    double *Soo = scratch(no * no), *Smo = scratch(nm * no);
    double *Som = scratch(no * nm), *Smm = scratch(nm * nm);
    double *W = scratch(nm * no), *T = scratch(nm * nm);
    double *d = scratch(nm);

    // Partition sig2 * cov; appending in visiting order fills each block in
    // column-major order.
    size_t noo = 0, nmo = 0, nom = 0, nmm = 0;
    int kc = 0;
    for (int j = 0; j < N; j++) {
        const bool colMiss = missIdx[kc] == j;
        int kr = 0;
        for (int i = 0; i < N; i++) {
            const bool rowMiss = missIdx[kr] == i;
            if (rowMiss)
                kr = minc(kr + 1, nMiss - 1);
            const double s = cov[i + (size_t) N * j] * sig2;
            if (colMiss)
                (rowMiss ? Smm[nmm++] : Som[nom++]) = s;
            else
                (rowMiss ? Smo[nmo++] : Soo[noo++]) = s;
        }
        if (colMiss)
            kc = minc(kc + 1, nMiss - 1);
    }

    inverse(Soo, nObs);
    const double one = 1.0, zero = 0.0;
    int inc1 = 1;
    F77_CALL(dgemm)("n", "n", &nMiss, &nObs, &nObs, &one, Smo, &nMiss, Soo, &nObs,
                    &zero, W, &nMiss FCONE FCONE);
    F77_CALL(dgemm)("n", "n", &nMiss, &nMiss, &nObs, &one, W, &nMiss, Som, &nObs,
                    &zero, T, &nMiss FCONE FCONE);
    F77_CALL(dgemv)("n", &nMiss, &nObs, &one, W, &nMiss, resid, &inc1, &zero, d, &inc1
                    FCONE);
    for (size_t k = 0; k < nm; k++)
        imputed[k] = meanMiss[k] + d[k];
    for (size_t k = 0; k < nm * nm; k++)
        Smm[k] = Smm[k] - T[k];           // V, the conditional covariance
    rmvGaussianC(imputed, Smm, nMiss);
    vmaxset(vmax);
}

void writeImputed(double *y, int N, const int *missIdx, int nMiss,
                  const double *imputed)
{
    // missIdx ascends strictly (checkMissIdx), so the walk over the N
    // positions with a cursor into missIdx meets exactly these nMiss
    // positions: O(nMiss) per imputation instead of O(N).
    (void) N;
    for (int k = 0; k < nMiss; k++)
        y[missIdx[k]] = imputed[k];
}
