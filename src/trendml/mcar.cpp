// Monte Carlo integration of the trend model's closed-form log marginal
// likelihoods over the priors of g1, g3 and theta.
#include "trendml.h"
#include "priordraw.h"
#include "checks.h"
#include <cmath>

SEXP MCAR_trend(SEXP y, SEXP N, SEXP useLagMatrix, SEXP lagMatrix,
                SEXP thetaShape1, SEXP thetaShape2, SEXP priorScale1,
                SEXP priorScale3, SEXP Xflat, SEXP Xtested, SEXP iterations,
                SEXP progressEvery, SEXP progressFn, SEXP rho)
{
    const int iters = argInt(iterations, "iterations");
    const int n = argInt(N, "N");
    const int every = argInt(progressEvery, "progressEvery");
    const int useLag = argInt(useLagMatrix, "useLagMatrix");
    const int *lag = argIntArray(lagMatrix, "lagMatrix");
    const double s1 = argRealFirst(thetaShape1, "thetaShape1");
    const double s2 = argRealFirst(thetaShape2, "thetaShape2");
    const double ps1 = argRealFirst(priorScale1, "priorScale1");
    const double ps3 = argRealFirst(priorScale3, "priorScale3");
    const double *yv = argRealArray(y, "y");
    const double *xf = argRealArray(Xflat, "Xflat");
    const double *xt = argRealArray(Xtested, "Xtested");
    checkAtLeast(iters, "iterations", 0, "the number of Monte Carlo draws");
    checkTrendData(n, useLag, lagMatrix, y, Xflat, Xtested);
    checkThetaShapes(s1, s2, "thetaShape1", "thetaShape2");
    checkPositive(ps1, "priorScale1");
    checkPositive(ps3, "priorScale3");
    checkProgress(progressFn, rho, every);

    SEXP ans = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP perDraw = PROTECT(Rf_allocMatrix(REALSXP, 3, iters));
    SEXP est = PROTECT(Rf_allocVector(REALSXP, 3));
    const ProgressFrame frame = progressBegin(progressFn, rho, every);
    double *draws = REAL(perDraw);
    double acc[3] = {0.0, 0.0, 0.0};

    // The columns and their cross moments (or the gaps of the time points)
    // once per call; each draw is then O(1) for equal spacing, O(N) for
    // increasing time points.
    TrendML D;
    trendMLBegin(&D, yv, n, xf, xt, useLag, lag);

    GetRNGstate();
    for (int i = 0; i < iters; i++) {
        progressTick(&frame, i);
        const double g1 = 1.0 / Rf_rgamma(0.5, 2.0 / ps1);
        const double g3 = 1.0 / Rf_rgamma(0.5, 2.0 / ps3);
        const double theta = priorThetaDraw(s1, s2);
        double *current = draws + 3 * (size_t) i;
        trendMLValues(&D, theta, g1, g3, current);   // = MCmargLogLikeAR_trend
        // log of the running sum of exp(current), never exponentiated; a
        // draw of likelihood 0 (-Inf) adds nothing, also as the first
        for (int k = 0; k < 3; k++) {
            const double pair[2] = {acc[k], current[k]};
            acc[k] = i == 0 ? current[k] : logSumExpLogs(pair, 2);
        }
    }
    double *e = REAL(est);
    for (int k = 0; k < 3; k++)
        e[k] = iters > 0 ? acc[k] - std::log((double) iters) : R_NaN;

    SET_VECTOR_ELT(ans, 0, est);
    SET_VECTOR_ELT(ans, 1, perDraw);
    PutRNGstate();
    UNPROTECT(5);
    return ans;
}
