// The Gibbs sampler of the model with trend and its .Call entry point. A
// sweep reads in the order of the mathematics: impute, draw beta jointly,
// the effect summaries, sig2, g1 and g3, the Metropolis step on theta, store.
#include "trend.h"
#include "series.h"
#include "checks.h"
#include <cmath>

// The sweeps, for equally spaced series (Series = EqualSpacing, times
// unused) and at time points (TimePoints); sweeps (null, or
// TREND_SWEEP_VALUES x iterations): each sweep's own summaries.
template <class Series>
static void trendSweeps(
    double *y, int N, const double *times, const double *X, int nCoef,
    double priorScale1, double priorScale3, double thetaShape1,
    double thetaShape2, double intervalLo1, double intervalHi1,
    double intervalLo3, double intervalHi3, int iterations, int lowerTail1,
    int lowerTail3, double proposalSd, double *chains, double *oneSidedLogProb,
    double *effectSummaries, int progressEvery, const int *missIdx, int nMiss,
    SEXP progressFn, SEXP rho, double *sweeps)
{
    const double scale1Sq = priorScale1 * priorScale1;
    const double scale3Sq = priorScale3 * priorScale3;
    const size_t p = (size_t) nCoef;

    // All scratch for the call, taken once: O(N), the precision
    // being the band of theta.
    double *J = scratch(p * p);
    double *XPX = scratch(p * p);
    double *XPy = scratch(p);
    double *XPr = scratch(p);
    double *b = scratch(p);
    double *beta = scratch(p);
    double *imputed = scratch((size_t) (nMiss > 0 ? nMiss : 0));
    double *missWork = scratch(6 * (size_t) (nMiss > 0 ? nMiss : 0));
    TrendSummaryWork work = trendSummaryBegin();
    for (size_t k = 0; k < p; k++)
        beta[k] = 0.0;

    // Starting values from every entry of y, the placeholders included.
    double sig2;
    startingMoments(y, N, &beta[0], &sig2);
    double g1 = 1.0, g3 = 1.0, theta = 0.0;
    // Every form of a sweep comes from the cross moments of the columns of X
    // and y: O(1) per sweep for equal spacing (O(distinct gaps) at time
    // points), plus O(nMiss) to bring them up to date after each
    // imputation. They work with y - yc, yc = S.centre(); column 0 being
    // the intercept, coefficients b of y - X b are those of y - yc - X b
    // with b[0] - yc.
    Series S(y, X, nCoef, N, missIdx, nMiss, times);
    const double yc = S.centre();

    ProgressFrame frame = progressBegin(progressFn, rho, progressEvery);
    GetRNGstate();

    for (int t = 0; t < iterations; t++) {
        progressTick(&frame, t);

        if (nMiss > 0) {
            const AR1Band P = S.band(theta);
            sampleMisstrendBand(y, beta, X, sig2, &P, nMiss, missIdx, imputed,
                                missWork);
            writeImputed(y, N, missIdx, nMiss, imputed);
            S.impute(y);
        }
        // X'PX and X'P(y - yc) at this sweep's theta.
        S.forms(theta, XPX, XPy);

        // beta ~ N(V X'P y / sig2, V), V^-1 = X'PX / sig2 + prior precisions
        // of beta[1] and beta[3]; sig2, g1, g3 and theta from before the sweep.
        const double invSig2 = 1.0 / sig2;
        for (size_t k = 0; k < p * p; k++)
            J[k] = XPX[k] * invSig2;
        J[1 + 1 * p] += 1.0 / (sig2 * g1);
        J[3 + 3 * p] += 1.0 / (sig2 * g3);
        // The mean V X'P y / sig2 as c + V X'P (y - X c) / sig2 for
        // c = (beta[0], 0, beta[2], 0): equal in exact arithmetic, since the
        // prior precisions do not involve beta[0] and beta[2], but y - X c
        // carries no large level or trend into the products with P.
        const double c[4] = {beta[0], 0.0, beta[2], 0.0};
        const double cShift[4] = {c[0] - yc, 0.0, c[2], 0.0};
        ar1FormsCross(nCoef, XPX, XPy, cShift, b);
        for (size_t k = 0; k < p; k++)
            b[k] *= invSig2;
        rmvGaussianPrecision4(J, b, c, beta);

        // X'P r for the residual r = y - X beta of the new beta.
        const double bShift[4] = {beta[0] - yc, beta[1], beta[2], beta[3]};
        ar1FormsCross(nCoef, XPX, XPy, bShift, XPr);

        // Conditional on the new beta and the sweep's starting sig2, g1, g3, P.
        trendSummarySweep(&work, t, XPr, beta, sig2, g1, g3, XPX, intervalLo1,
                          intervalHi1, intervalLo3, intervalHi3, lowerTail1,
                          lowerTail3, effectSummaries,
                          sweeps ? sweeps + (size_t) t * TREND_SWEEP_VALUES : nullptr);

        S.residual(bShift);
        const double ss = S.residualForm(theta);
        sig2 = 1.0 / Rf_rgamma((N + 2) * 0.5,
                               1.0 / (0.5 * (beta[3] * beta[3] / g3 +
                                             (ss + beta[1] * beta[1] / g1))));
        g1 = 1.0 / Rf_rgamma(1.0, 1.0 / (0.5 * (beta[1] * beta[1] / sig2 + scale1Sq)));
        g3 = 1.0 / Rf_rgamma(1.0, 1.0 / (0.5 * (beta[3] * beta[3] / sig2 + scale3Sq)));

        // The step on theta for the residual r at hand (with equal spacing
        // the step sampThetaAR_trend takes, without recomputing r).
        theta = S.thetaStep(theta, proposalSd, sig2, thetaShape1, thetaShape2);

        double *col = chains + (size_t) t * (p + 4);
        for (size_t k = 0; k < p; k++)
            col[k] = beta[k];
        col[p] = sig2;
        col[p + 1] = g1;
        col[p + 2] = g3;
        col[p + 3] = theta;
    }

    trendSummaryFinish(&work, iterations, effectSummaries, oneSidedLogProb);
    UNPROTECT(2);   // the progress call and its counter
    PutRNGstate();
}

void gibbsTwoSampleAR_trend(
    double *y, int N, const double *X, int nCoef, double priorScale1,
    double priorScale3, double thetaShape1, double thetaShape2,
    double intervalLo1, double intervalHi1, double intervalLo3,
    double intervalHi3, int iterations, int lowerTail1, int lowerTail3,
    double proposalSd, double *chains, double *oneSidedLogProb,
    double *effectSummaries, int progressEvery, const int *missIdx, int nMiss,
    SEXP progressFn, SEXP rho)
{
    trendSweeps<EqualSpacing>(y, N, nullptr, X, nCoef, priorScale1, priorScale3,
                              thetaShape1, thetaShape2, intervalLo1, intervalHi1,
                              intervalLo3, intervalHi3, iterations, lowerTail1,
                              lowerTail3, proposalSd, chains, oneSidedLogProb,
                              effectSummaries, progressEvery, missIdx, nMiss,
                              progressFn, rho, nullptr);
}

void gibbsTwoSampleAR_trend_times(
    double *y, int N, const double *times, const double *X, int nCoef,
    double priorScale1, double priorScale3, double thetaShape1,
    double thetaShape2, double intervalLo1, double intervalHi1,
    double intervalLo3, double intervalHi3, int iterations, int lowerTail1,
    int lowerTail3, double proposalSd, double *chains, double *oneSidedLogProb,
    double *effectSummaries, int progressEvery, const int *missIdx, int nMiss,
    SEXP progressFn, SEXP rho)
{
    trendSweeps<TimePoints>(y, N, times, X, nCoef, priorScale1, priorScale3,
                            thetaShape1, thetaShape2, intervalLo1, intervalHi1,
                            intervalLo3, intervalHi3, iterations, lowerTail1,
                            lowerTail3, proposalSd, chains, oneSidedLogProb,
                            effectSummaries, progressEvery, missIdx, nMiss,
                            progressFn, rho, nullptr);
}

// The checks and results of the entry points; times null: equal spacing;
// perSweep: the sweeps' own summaries as a fourth element.
static SEXP trendEntry(int perSweep, SEXP y, SEXP N, SEXP times, SEXP X, SEXP nCoef,
                       SEXP priorScale1, SEXP priorScale3, SEXP thetaShape1,
                       SEXP thetaShape2, SEXP intervalLo1, SEXP intervalHi1,
                       SEXP intervalLo3, SEXP intervalHi3, SEXP iterations,
                       SEXP lowerTail1, SEXP lowerTail3, SEXP proposalSd,
                       SEXP missIdx, SEXP nMiss, SEXP progressEvery,
                       SEXP progressFn, SEXP rho)
{
    const int iter = argInt(iterations, "iterations");
    const int n = argInt(N, "N");
    const int every = argInt(progressEvery, "progressEvery");
    const double scale1 = argReal(priorScale1, "priorScale1");
    const double scale3 = argReal(priorScale3, "priorScale3");
    const double shape1 = argReal(thetaShape1, "thetaShape1");
    const double shape2 = argReal(thetaShape2, "thetaShape2");
    const double propSd = argReal(proposalSd, "proposalSd");
    double *yv = argRealArray(y, "y");
    double *Xv = argRealArray(X, "X");
    const int p = argInt(nCoef, "nCoef");
    const int tail1 = argInt(lowerTail1, "lowerTail1");
    const int tail3 = argInt(lowerTail3, "lowerTail3");
    int *miss = argIntArray(missIdx, "missIdx");
    const int nm = argInt(nMiss, "nMiss");
    const double lo1 = argRealFirst(intervalLo1, "intervalLo1");
    const double hi1 = argRealFirst(intervalHi1, "intervalHi1");
    const double lo3 = argRealFirst(intervalLo3, "intervalLo3");
    const double hi3 = argRealFirst(intervalHi3, "intervalHi3");

    // The imputation and the summaries address beta[0..3] and the columns of
    // X by fixed position, so the design must have exactly four columns.
    if (p != 4)
        Rf_error("`nCoef` = %d, needs 4 (intercept, level change, trend, "
                 "trend change)", p);
    checkAtLeast(n, "N", 2, "the AR(1) precision and the starting variance");
    checkAtLeast(iter, "iterations", 0, "a number of sweeps");
    checkSampledSeries(y, n, missIdx, nm);
    checkLength(X, "X", (R_xlen_t) n * p, "N = %d and nCoef = %d", n, p);
    checkFinite(Xv, (R_xlen_t) n * p, "X");
    checkPositive(scale1, "priorScale1");
    checkPositive(scale3, "priorScale3");
    checkThetaShapes(shape1, shape2, "thetaShape1", "thetaShape2");
    checkIntervalBounds(lo1, hi1, "intervalLo1", "intervalHi1");
    checkIntervalBounds(lo3, hi3, "intervalLo3", "intervalHi3");
    checkFlag(tail1, "lowerTail1");
    checkFlag(tail3, "lowerTail3");
    checkProposalSd(propSd, "proposalSd");
    // The imputation adds beta[0] without reading column 0.
    for (int i = 0; i < n; i++)
        if (Xv[i] != 1.0)
            Rf_error("column 0 of `X` must be all ones (the intercept), "
                     "X[%d, 1] = %g", i + 1, Xv[i]);
    const double *tv = times ? argTimes(times, n) : nullptr;
    checkProgress(progressFn, rho, every);

    SEXP chains = PROTECT(Rf_allocMatrix(REALSXP, p + 4, iter));
    SEXP oneSided = PROTECT(Rf_allocVector(REALSXP, 2));
    SEXP summaries = PROTECT(Rf_allocMatrix(REALSXP, 1, 5));
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, perSweep ? 4 : 3));
    double *sweeps = nullptr;
    if (perSweep) {
        SEXP m = Rf_allocMatrix(REALSXP, TREND_SWEEP_VALUES, iter);
        SET_VECTOR_ELT(ans, 3, m);
        sweeps = REAL(m);
    }
    if (tv)
        trendSweeps<TimePoints>(yv, n, tv, Xv, p, scale1, scale3, shape1, shape2, lo1, hi1, lo3,
                                hi3, iter, tail1, tail3, propSd, REAL(chains), REAL(oneSided),
                                REAL(summaries), every, miss, nm, progressFn, rho, sweeps);
    else
        trendSweeps<EqualSpacing>(yv, n, nullptr, Xv, p, scale1, scale3, shape1, shape2, lo1,
                                  hi1, lo3, hi3, iter, tail1, tail3, propSd, REAL(chains),
                                  REAL(oneSided), REAL(summaries), every, miss, nm, progressFn,
                                  rho, sweeps);

    SET_VECTOR_ELT(ans, 0, chains);
    SET_VECTOR_ELT(ans, 1, summaries);
    SET_VECTOR_ELT(ans, 2, oneSided);
    UNPROTECT(4);
    return ans;
}

/* .Call("RgibbsTwoSampleAR_trend", y, N, X, nCoef, priorScale1, priorScale3,
 *       thetaShape1, thetaShape2, intervalLo1, intervalHi1, intervalLo3,
 *       intervalHi3, iterations, lowerTail1, lowerTail3, proposalSd,
 *       missIdx, nMiss, progressEvery, progressFn, rho)
 *   y          double N, finite; written at the missing positions
 *   X          double N x 4 design, column-major, column 0 all ones
 *   missIdx    integer nMiss, strictly ascending 0-based positions
 *   interval bounds: double vectors, first element used
 * Returns list(chains (8 x iterations), effectSummaries (1 x 5),
 *              oneSidedLogProb (2)).
 */
SEXP RgibbsTwoSampleAR_trend(SEXP y, SEXP N, SEXP X, SEXP nCoef,
                             SEXP priorScale1, SEXP priorScale3,
                             SEXP thetaShape1, SEXP thetaShape2,
                             SEXP intervalLo1, SEXP intervalHi1,
                             SEXP intervalLo3, SEXP intervalHi3,
                             SEXP iterations, SEXP lowerTail1, SEXP lowerTail3,
                             SEXP proposalSd, SEXP missIdx, SEXP nMiss,
                             SEXP progressEvery, SEXP progressFn, SEXP rho)
{
    return trendEntry(0, y, N, nullptr, X, nCoef, priorScale1, priorScale3,
                      thetaShape1, thetaShape2, intervalLo1, intervalHi1,
                      intervalLo3, intervalHi3, iterations, lowerTail1,
                      lowerTail3, proposalSd, missIdx, nMiss, progressEvery,
                      progressFn, rho);
}

// .Call("RgibbsTwoSampleAR_trend_times", y, N, times, X, ...): the same with
// the time points (double, at least N, finite, strictly increasing) after N.
SEXP RgibbsTwoSampleAR_trend_times(SEXP y, SEXP N, SEXP times, SEXP X,
                                   SEXP nCoef, SEXP priorScale1,
                                   SEXP priorScale3, SEXP thetaShape1,
                                   SEXP thetaShape2, SEXP intervalLo1,
                                   SEXP intervalHi1, SEXP intervalLo3,
                                   SEXP intervalHi3, SEXP iterations,
                                   SEXP lowerTail1, SEXP lowerTail3,
                                   SEXP proposalSd, SEXP missIdx, SEXP nMiss,
                                   SEXP progressEvery, SEXP progressFn,
                                   SEXP rho)
{
    return trendEntry(0, y, N, times, X, nCoef, priorScale1, priorScale3,
                      thetaShape1, thetaShape2, intervalLo1, intervalHi1,
                      intervalLo3, intervalHi3, iterations, lowerTail1,
                      lowerTail3, proposalSd, missIdx, nMiss, progressEvery,
                      progressFn, rho);
}

/* .Call("RgibbsTwoSampleAR_trend_sweeps", ...) and
 * .Call("RgibbsTwoSampleAR_trend_times_sweeps", ...): the arguments of
 * RgibbsTwoSampleAR_trend and RgibbsTwoSampleAR_trend_times; their results
 * with a fourth element, the sweeps' own summaries (9 x iterations, all
 * logs): the joint density of (d1, d3) at (0, 0), the densities of d3 and
 * of d1 at 0, P(d1 inside its interval), P(d1 outside), P(d3 inside),
 * P(d3 outside), and the one-sided probabilities of d1 and d3.
 */
SEXP RgibbsTwoSampleAR_trend_sweeps(SEXP y, SEXP N, SEXP X, SEXP nCoef,
                                    SEXP priorScale1, SEXP priorScale3,
                                    SEXP thetaShape1, SEXP thetaShape2,
                                    SEXP intervalLo1, SEXP intervalHi1,
                                    SEXP intervalLo3, SEXP intervalHi3,
                                    SEXP iterations, SEXP lowerTail1, SEXP lowerTail3,
                                    SEXP proposalSd, SEXP missIdx, SEXP nMiss,
                                    SEXP progressEvery, SEXP progressFn, SEXP rho)
{
    return trendEntry(1, y, N, nullptr, X, nCoef, priorScale1, priorScale3,
                      thetaShape1, thetaShape2, intervalLo1, intervalHi1,
                      intervalLo3, intervalHi3, iterations, lowerTail1,
                      lowerTail3, proposalSd, missIdx, nMiss, progressEvery,
                      progressFn, rho);
}

SEXP RgibbsTwoSampleAR_trend_times_sweeps(SEXP y, SEXP N, SEXP times, SEXP X,
                                          SEXP nCoef, SEXP priorScale1,
                                          SEXP priorScale3, SEXP thetaShape1,
                                          SEXP thetaShape2, SEXP intervalLo1,
                                          SEXP intervalHi1, SEXP intervalLo3,
                                          SEXP intervalHi3, SEXP iterations,
                                          SEXP lowerTail1, SEXP lowerTail3,
                                          SEXP proposalSd, SEXP missIdx, SEXP nMiss,
                                          SEXP progressEvery, SEXP progressFn,
                                          SEXP rho)
{
    return trendEntry(1, y, N, times, X, nCoef, priorScale1, priorScale3,
                      thetaShape1, thetaShape2, intervalLo1, intervalHi1,
                      intervalLo3, intervalHi3, iterations, lowerTail1,
                      lowerTail3, proposalSd, missIdx, nMiss, progressEvery,
                      progressFn, rho);
}
