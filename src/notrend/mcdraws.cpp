// mcdraws.cpp: every Monte Carlo term of the model without trend, for both
// models from the same draws, in one call.
#include "notrend.h"
#include "priordraw.h"
#include "checks.h"

// Evaluates paired log likelihood terms, with and without the effect, on shared prior draws. The
// series is centred and its time structure prepared once; each pass then draws g and theta,
// refills the Gram matrix G at that theta and feeds it to mcDrawLog twice. The entry point below
// validates the arguments, lends the two output arrays and interleaves them into an R matrix.
void MCTwoSampleAR_draws(const double *y, int N, const int *lagMatrix,
                         const double *x, double priorScale,
                         double thetaShape1, double thetaShape2,
                         int iterations, double *effect, double *none,
                         int progressEvery, SEXP progressFn, SEXP rho)
{
    double *Z = mcColumns(y, x, N);
    // The time points are examined here once, not once per draw.
    AR1Form form = ar1FormBegin(N, 1, lagMatrix, Z, 3);
    double G[9];
    ProgressFrame frame = progressBegin(progressFn, rho, progressEvery);

    // Rf_rgamma takes a scale, the inverse of the rate priorScale^2 / 2: priorScale = 0.5 gives c2
    // = 8.
    const double c2 = 2.0 / (priorScale * priorScale);
    GetRNGstate();
    for (int k = 0; k < iterations; k++) {
        progressTick(&frame, k);
        const double g = 1.0 / Rf_rgamma(0.5, c2);
        const double theta = priorThetaDraw(thetaShape1, thetaShape2);
        const double logDetQ = ar1FormGram(&form, theta, G);
        // G is 3 x 3 over the columns (1, x, y): 0, 1, 2 pair the constant with each, 4 and 5 pair
        // x with x and y, 8 is y with y.
        effect[k] = mcDrawLog(G[0], G[1], G[2], G[4], G[5], G[8], logDetQ, g, N);
        // With these zeros K is 1 / g, so the log K and log g terms cancel up to rounding and g
        // has no influence.
        none[k] = mcDrawLog(G[0], 0.0, G[2], 0.0, 0.0, G[8], logDetQ, g, N);
    }
    PutRNGstate();
    UNPROTECT(2);  // progress call and counter
}

SEXP RMCTwoSampleAR_draws(SEXP y, SEXP N, SEXP lagMatrix, SEXP x,
                          SEXP priorScale, SEXP thetaShape1, SEXP thetaShape2,
                          SEXP iterations, SEXP progressEvery,
                          SEXP progressFn, SEXP rho)
{
    const int iters = argInt(iterations, "iterations");
    const int n = argInt(N, "N");
    const int *lag = argIntArray(lagMatrix, "lagMatrix");
    const double scale = argReal(priorScale, "priorScale");
    const double shape1 = argReal(thetaShape1, "thetaShape1");
    const double shape2 = argReal(thetaShape2, "thetaShape2");
    const double *yv = argRealArray(y, "y");
    const double *xv = argRealArray(x, "x");
    const int every = argInt(progressEvery, "progressEvery");

    checkAtLeast(iters, "iterations", 0, "a count of draws");
    checkAtLeast(n, "N", 2, "the intercept and the variance are integrated out");
    checkLength(y, "y", n, "N = %d", n);
    checkLength(x, "x", n, "N = %d", n);
    // The cast widens the product before multiplying: n = 50000 gives 2.5e9, beyond int.
    checkLength(lagMatrix, "lagMatrix", (R_xlen_t) n * n, "N = %d", n);
    checkFinite(yv, n, "y");
    checkFinite(xv, n, "x");
    checkLagMatrix(lag, n, "lagMatrix");
    checkPositive(scale, "priorScale");
    checkThetaShapes(shape1, shape2, "thetaShape1", "thetaShape2");
    checkProgress(progressFn, rho, every);

    SEXP ans = PROTECT(Rf_allocMatrix(REALSXP, 2, iters));
    const void *vmax = vmaxget();
    // The extra element keeps the request non-empty when iters = 0; the result is then a 2 x 0
    // matrix.
    double *effect = scratch((size_t) iters + 1);
    double *none = scratch((size_t) iters + 1);
    MCTwoSampleAR_draws(yv, n, lag, xv, scale, shape1, shape2, iters, effect,
                        none, every, progressFn, rho);
    double *out = REAL(ans);
    for (int k = 0; k < iters; k++) {
        // R stores matrices by column, so draw k fills column k: k = 3 goes to out[6] and out[7].
        out[2 * k] = effect[k];
        out[2 * k + 1] = none[k];
    }
    vmaxset(vmax);
    UNPROTECT(1);
    return ans;
}
