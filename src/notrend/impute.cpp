// impute.cpp: the conditional draw of the missing observations of the model
// without trend: from the covariance (sampleMiss, C interface) and from the
// band in O(nMiss) (sampleMissBand, the sampler's).
#include "notrend.h"

void sampleMiss(const double *y, double mu0, double delta, const double *x,
                double sig2, const double *ar1Covariance, int nObs, int nMiss,
                const int *missIdx, double *imputed)
{
    const int N = nObs + nMiss;
    const void *vmax = vmaxget();
    double *meanMiss = scratch(nMiss);
    double *resid = scratch(nObs);

    // One pass over the positions: a missing one gets its mean, an observed
    // one contributes its residual. The cursor stays on the last missing
    // position once it has been passed.
    int k = 0, o = 0;
    for (int j = 0; j < N; j++) {
        if (missIdx[k] == j) {
            meanMiss[k] = x[j] * delta + mu0;
            k = minc(k + 1, nMiss - 1);
        } else {
            resid[o++] = (y[j] - mu0) - x[j] * delta;
        }
    }

    conditionalDrawMissing(resid, meanMiss, ar1Covariance, sig2, nObs, nMiss,
                           missIdx, imputed);
    vmaxset(vmax);
}

void sampleMissBand(const double *y, double mu0, double delta, const double *x,
                    double sig2, const AR1Band *P, int nMiss,
                    const int *missIdx, double *imputed, double *work)
{
    // Only the means of the missing positions and the residuals of their
    // observed neighbours enter: O(nMiss).
    const size_t nm = (size_t) nMiss;
    const int N = P->N;
    double *meanMiss = work, *before = work + nm, *after = work + 2 * nm;
    for (int k = 0; k < nMiss; k++) {
        const int i = missIdx[k];
        meanMiss[k] = x[i] * delta + mu0;
        before[k] = i > 0 ? (y[i - 1] - mu0) - x[i - 1] * delta : 0.0;
        after[k] = i < N - 1 ? (y[i + 1] - mu0) - x[i + 1] * delta : 0.0;
    }
    bandConditionalDrawMissing(P, meanMiss, before, after, sig2, nMiss, missIdx,
                               imputed, work + 3 * nm);
}
