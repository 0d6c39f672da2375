// Conditional draw of the missing observations under the trend model's mean.
// The partition of the covariance, the conditioning and the draw are the
// kernel's; this file only splits the series into the means of the missing
// positions and the residuals of the observed ones.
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
