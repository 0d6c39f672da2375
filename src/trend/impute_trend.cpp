// Conditional draw of the missing observations under the trend model's mean:
// from the covariance (sampleMisstrend, C interface) and from the band in
// O(nMiss) (sampleMisstrendBand, the sampler's). The partition, the
// conditioning and the draw are the kernel's; this file only splits the
// series into the means of the missing positions and the residuals of their
// observed neighbours.
#include "trend.h"

void sampleMisstrend(const double *y, double beta0, double beta1, double beta2,
                     double beta3, const double *X1, const double *X2,
                     const double *X3, double sig2, const double *ar1Cov,
                     int nObs, int nMiss, const int *missIdx, double *imputed)
{
    const void *vmax = vmaxget();
    const int N = nObs + nMiss;
    double *meanMiss = scratch((size_t) nMiss);
    double *resid = scratch((size_t) nObs);

    // One pass over the positions; the cursor saturates at the last missing
    // index, so each missing position is met once when missIdx ascends.
    int k = 0, o = 0;
    for (int i = 0; i < N; i++) {
        if (missIdx[k] == i) {
            // Column 0 of the design is all ones, so beta0 enters unmultiplied.
            meanMiss[k] = beta3 * X3[i] + ((beta1 * X1[i] + beta0) + beta2 * X2[i]);
            k = minc(k + 1, nMiss - 1);
        } else {
            resid[o++] = (((y[i] - beta0) - X1[i] * beta1) - X2[i] * beta2) - X3[i] * beta3;
        }
    }

    conditionalDrawMissing(resid, meanMiss, ar1Cov, sig2, nObs, nMiss, missIdx,
                           imputed);
    vmaxset(vmax);
}

void sampleMisstrendBand(const double *y, const double *beta, const double *X,
                         double sig2, const AR1Band *P, int nMiss,
                         const int *missIdx, double *imputed, double *work)
{
    // Only the means of the missing positions and the residuals of their
    // observed neighbours enter: O(nMiss).
    const int N = P->N;
    const size_t n = (size_t) N, nm = (size_t) nMiss;
    const double *X1 = X + n, *X2 = X + 2 * n, *X3 = X + 3 * n;
    auto residualAt = [&](int j) {
        return (((y[j] - beta[0]) - X1[j] * beta[1]) - X2[j] * beta[2]) - X3[j] * beta[3];
    };
    double *meanMiss = work, *before = work + nm, *after = work + 2 * nm;
    for (int k = 0; k < nMiss; k++) {
        const int i = missIdx[k];
        meanMiss[k] = beta[3] * X3[i] + ((beta[1] * X1[i] + beta[0]) + beta[2] * X2[i]);
        before[k] = i > 0 ? residualAt(i - 1) : 0.0;
        after[k] = i < N - 1 ? residualAt(i + 1) : 0.0;
    }
    bandConditionalDrawMissing(P, meanMiss, before, after, sig2, nMiss, missIdx,
                               imputed, work + 3 * nm);
}
