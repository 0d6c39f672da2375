// Steps the two Gibbs samplers take in the same way: starting moments, the
// log full conditional of theta, the Metropolis move and the conditional draw
// of the missing observations.
#include "kernel.h"
#include <cmath>

void startingMoments(const double *y, int N, double *mean, double *var)
{
    double m = 0.0, ss = 0.0;
    for (int i = 0; i < N; i++) {
        m += y[i] / N;
        ss += y[i] * y[i];
    }
    *mean = m;
    *var = (ss - (m * N) * m) / (N - 1);
}

double ar1ThetaLogPost(double theta, const double *r, int N, double sig2,
                       double shape1, double shape2, double *P)
{
    ar1PrecisionFill(P, N, theta);
    const double q = quadform(r, P, N, 1, N);
    return ((0.5 * std::log(1.0 - theta * theta) - (0.5 / sig2) * q)
            + (shape1 - 1.0) * std::log(theta))
           + (shape2 - 1.0) * std::log(1.0 - theta);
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
    int k = 0;
    for (int i = 0; i < N; i++)
        if (missIdx[k] == i) {
            y[i] = imputed[k];
            k = minc(k + 1, nMiss - 1);
        }
}
