// gibbs.cpp: the Gibbs sampler of the model without trend, equally spaced
// and at time points, and its two .Call entry points.
#include "notrend.h"
#include "series.h"
#include "checks.h"
#include <Rmath.h>
#include <cmath>

// Chain blocks: quantity b of sweep i is stored at b * iterations + i.
enum { CH_MU0, CH_DELTA, CH_LOGDENS0, CH_SIG2, CH_G, CH_THETA, CH_INTERVAL,
       CH_COUNT };

// The sweeps, for equally spaced series (Series = EqualSpacing, times
// unused) and at time points (TimePoints); logOneSided (null, or
// iterations): each sweep's log one-sided probability.
template <class Series>
static void levelSweeps(double *y, int N, const double *times, const double *x,
                        double priorScale, double thetaShape1,
                        double thetaShape2, double intervalLo,
                        double intervalHi, int iterations, int lowerTail,
                        double proposalSd, double *chains,
                        double *oneSidedLogProb, int progressEvery,
                        const int *missIdx, int nMiss, SEXP progressFn,
                        SEXP rho, double *logOneSided = nullptr)
{
    const double priorScale2 = priorScale * priorScale;

    // O(N + iterations) scratch: the precision is the band of theta, never
    // stored as a matrix.
    double *Z = scratch(2 * (size_t) N);     // the mean's columns: 1 and x
    // (each sweep's log one-sided probability: the caller's, or scratch)
    if (!logOneSided) logOneSided = scratch(iterations);
    double *imputed = scratch(nMiss);
    double *missWork = scratch(6 * (size_t) nMiss);
    for (int i = 0; i < N; i++) {
        Z[i] = 1.0;
        Z[i + N] = x[i];
    }

    double ybar, s2;
    startingMoments(y, N, &ybar, &s2);
    // Every form of a sweep comes from the cross moments of 1, x and y:
    // O(1) per sweep for equal spacing (O(distinct gaps) at time points),
    // plus O(nMiss) to bring them up to date after each imputation. They
    // work with y - c, c = S.centre(), so the coefficients of the residual
    // are (mu0 - c, delta).
    Series S(y, Z, 2, N, missIdx, nMiss, times);
    const double c = S.centre();
    double G[4], zy[2], b[2], zr[2];

    ProgressFrame frame = progressBegin(progressFn, rho, progressEvery);
    GetRNGstate();

    double mu0 = ybar, sig2 = s2, delta = 0.0, g = 1.0, theta = 0.0;

    for (int i = 0; i < iterations; i++) {
        progressTick(&frame, i);

        // Impute from the current means, variance and autocorrelation.
        if (nMiss > 0) {
            const AR1Band P = S.band(theta);
            sampleMissBand(y, mu0, delta, x, sig2, &P, nMiss, missIdx, imputed,
                           missWork);
            writeImputed(y, N, missIdx, nMiss, imputed);
            S.impute(y);
        }
        // 1'P1, 1'Px, x'Px and 1'P(y - c), x'P(y - c) at this sweep's theta.
        S.forms(theta, G, zy);

        // mu0 | delta, sig2, theta: normal with mean 1'P(y - x delta) / 1'P1,
        // written as mu0 + 1'P r / 1'P1 with the residual r of the current
        // mu0 (the same in exact arithmetic), so that a large level of y is
        // never part of a product with the precision.
        const double q1 = G[0];
        b[0] = mu0 - c;
        b[1] = delta;
        ar1FormsCross(2, G, zy, b, zr);
        mu0 = Rf_rnorm(mu0 + zr[0] / q1, std::sqrt(sig2 / q1));

        // delta | mu0, sig2, g, theta: normal with precision (x'Px + 1/g) /
        // sig2 and mean x'P(y - mu0) / (x'Px + 1/g).
        const double qx = G[3];
        const double K = qx + 1.0 / g;
        b[0] = mu0 - c;
        b[1] = 0.0;
        ar1FormsCross(2, G, zy, b, zr);
        const double md = zr[1] / K;

        // The same conditional on the standardised scale, delta / sqrt(sig2):
        // normal with mean md / sqrt(sig2) and variance 1 / K.
        const double m = md / std::sqrt(sig2);
        const double sd = std::sqrt(1.0 / K);
        const double logDens0 = Rf_dnorm4(0.0, m, sd, 1);
        const double pHi = Rf_pnorm5(intervalHi, m, sd, 1, 0);
        const double pLo = Rf_pnorm5(intervalLo, m, sd, 1, 0);
        logOneSided[i] = Rf_pnorm5(0.0, m, sd, lowerTail, 1);

        delta = Rf_rnorm(md, std::sqrt(sig2 / K));

        // sig2 | mu0, delta, g, theta: inverse-gamma((N + 1) / 2,
        // (r'Pr + delta^2 / g) / 2), r = y - mu0 - x delta.
        b[1] = delta;
        S.residual(b);
        const double qr = S.residualForm(theta);
        sig2 = 1.0 / Rf_rgamma((N + 1) * 0.5, 1.0 / ((qr + delta * delta / g) * 0.5));

        // g | delta, sig2: inverse-gamma(1, (delta^2 / sig2 + priorScale^2) / 2).
        g = 1.0 / Rf_rgamma(1.0, 1.0 / ((delta * delta / sig2 + priorScale2) * 0.5));

        // The step on theta for the residual r at hand (with equal spacing
        // the step sampThetaAR takes, without recomputing r).
        theta = S.thetaStep(theta, proposalSd, sig2, thetaShape1, thetaShape2);

        chains[CH_MU0 * iterations + i] = mu0;
        chains[CH_DELTA * iterations + i] = delta;
        chains[CH_LOGDENS0 * iterations + i] = logDens0;
        chains[CH_SIG2 * iterations + i] = sig2;
        chains[CH_G * iterations + i] = g;
        chains[CH_THETA * iterations + i] = theta;
        chains[CH_INTERVAL * iterations + i] = pHi - pLo;
    }

    // NaN for iterations = 0 (logMeanExpLogs of nothing).
    *oneSidedLogProb = logMeanExpLogs(logOneSided, iterations);
    UNPROTECT(2);  // progress call and counter
    PutRNGstate();
}

void gibbsTwoSampleAR(double *y, int N, const double *x, double priorScale,
                      double thetaShape1, double thetaShape2,
                      double intervalLo, double intervalHi, int iterations,
                      int lowerTail, double proposalSd, double *chains,
                      double *oneSidedLogProb, int progressEvery,
                      const int *missIdx, int nMiss, SEXP progressFn, SEXP rho)
{
    levelSweeps<EqualSpacing>(y, N, nullptr, x, priorScale, thetaShape1,
                              thetaShape2, intervalLo, intervalHi, iterations,
                              lowerTail, proposalSd, chains, oneSidedLogProb,
                              progressEvery, missIdx, nMiss, progressFn, rho);
}

void gibbsTwoSampleAR_times(double *y, int N, const double *times,
                            const double *x, double priorScale,
                            double thetaShape1, double thetaShape2,
                            double intervalLo, double intervalHi,
                            int iterations, int lowerTail, double proposalSd,
                            double *chains, double *oneSidedLogProb,
                            int progressEvery, const int *missIdx, int nMiss,
                            SEXP progressFn, SEXP rho)
{
    levelSweeps<TimePoints>(y, N, times, x, priorScale, thetaShape1,
                            thetaShape2, intervalLo, intervalHi, iterations,
                            lowerTail, proposalSd, chains, oneSidedLogProb,
                            progressEvery, missIdx, nMiss, progressFn, rho);
}

// The checks and results of the entry points; times null: equal spacing;
// perSweep: each sweep's log one-sided probability as a third element.
static SEXP levelEntry(int perSweep, SEXP y, SEXP N, SEXP times, SEXP x, SEXP priorScale,
                       SEXP thetaShape1, SEXP thetaShape2, SEXP intervalLo,
                       SEXP intervalHi, SEXP iterations, SEXP lowerTail,
                       SEXP proposalSd, SEXP missIdx, SEXP nMiss,
                       SEXP progressEvery, SEXP progressFn, SEXP rho)
{
    const int iters = argInt(iterations, "iterations");
    const int n = argInt(N, "N");
    const int every = argInt(progressEvery, "progressEvery");
    const double scale = argReal(priorScale, "priorScale");
    const double shape1 = argReal(thetaShape1, "thetaShape1");
    const double shape2 = argReal(thetaShape2, "thetaShape2");
    const double sd = argReal(proposalSd, "proposalSd");
    double *yv = argRealArray(y, "y");
    const double *xv = argRealArray(x, "x");
    const double lo = argRealFirst(intervalLo, "intervalLo");
    const double hi = argRealFirst(intervalHi, "intervalHi");
    const int *miss = argIntArray(missIdx, "missIdx");
    const int nm = argInt(nMiss, "nMiss");
    const int lower = argInt(lowerTail, "lowerTail");

    checkAtLeast(iters, "iterations", 0, "a count of sweeps");
    checkAtLeast(n, "N", 2, "for the AR(1) precision and the starting variance");
    checkSampledSeries(y, n, missIdx, nm);
    checkLength(x, "x", n, "N = %d", n);
    checkFinite(xv, n, "x");
    checkPositive(scale, "priorScale");
    checkThetaShapes(shape1, shape2, "thetaShape1", "thetaShape2");
    checkIntervalBounds(lo, hi, "intervalLo", "intervalHi");
    checkFlag(lower, "lowerTail");
    checkProposalSd(sd, "proposalSd");
    const double *tv = times ? argTimes(times, n) : nullptr;
    checkProgress(progressFn, rho, every);

    SEXP chains = PROTECT(Rf_allocMatrix(REALSXP, CH_COUNT, iters));
    SEXP oneSided = PROTECT(Rf_allocVector(REALSXP, 1));
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, perSweep ? 3 : 2));

    double *sides = nullptr;
    if (perSweep) {
        SEXP v = Rf_allocVector(REALSXP, iters);
        SET_VECTOR_ELT(ans, 2, v);
        sides = REAL(v);
    }
    if (tv)
        levelSweeps<TimePoints>(yv, n, tv, xv, scale, shape1, shape2, lo, hi, iters, lower, sd,
                                REAL(chains), REAL(oneSided), every, miss, nm, progressFn, rho,
                                sides);
    else
        levelSweeps<EqualSpacing>(yv, n, nullptr, xv, scale, shape1, shape2, lo, hi, iters,
                                  lower, sd, REAL(chains), REAL(oneSided), every, miss, nm,
                                  progressFn, rho, sides);

    SET_VECTOR_ELT(ans, 0, chains);
    SET_VECTOR_ELT(ans, 1, oneSided);
    UNPROTECT(3);
    return ans;
}

SEXP RgibbsTwoSampleAR(SEXP y, SEXP N, SEXP x, SEXP priorScale,
                       SEXP thetaShape1, SEXP thetaShape2, SEXP intervalLo,
                       SEXP intervalHi, SEXP iterations, SEXP lowerTail,
                       SEXP proposalSd, SEXP missIdx, SEXP nMiss,
                       SEXP progressEvery, SEXP progressFn, SEXP rho)
{
    return levelEntry(0, y, N, nullptr, x, priorScale, thetaShape1, thetaShape2,
                      intervalLo, intervalHi, iterations, lowerTail, proposalSd,
                      missIdx, nMiss, progressEvery, progressFn, rho);
}

SEXP RgibbsTwoSampleAR_times(SEXP y, SEXP N, SEXP times, SEXP x,
                             SEXP priorScale, SEXP thetaShape1,
                             SEXP thetaShape2, SEXP intervalLo,
                             SEXP intervalHi, SEXP iterations, SEXP lowerTail,
                             SEXP proposalSd, SEXP missIdx, SEXP nMiss,
                             SEXP progressEvery, SEXP progressFn, SEXP rho)
{
    return levelEntry(0, y, N, times, x, priorScale, thetaShape1, thetaShape2,
                      intervalLo, intervalHi, iterations, lowerTail, proposalSd,
                      missIdx, nMiss, progressEvery, progressFn, rho);
}

SEXP RgibbsTwoSampleAR_sweeps(SEXP y, SEXP N, SEXP x, SEXP priorScale, SEXP thetaShape1,
                              SEXP thetaShape2, SEXP intervalLo, SEXP intervalHi,
                              SEXP iterations, SEXP lowerTail, SEXP proposalSd,
                              SEXP missIdx, SEXP nMiss, SEXP progressEvery,
                              SEXP progressFn, SEXP rho)
{
    return levelEntry(1, y, N, nullptr, x, priorScale, thetaShape1, thetaShape2,
                      intervalLo, intervalHi, iterations, lowerTail, proposalSd,
                      missIdx, nMiss, progressEvery, progressFn, rho);
}

SEXP RgibbsTwoSampleAR_times_sweeps(SEXP y, SEXP N, SEXP times, SEXP x, SEXP priorScale,
                                    SEXP thetaShape1, SEXP thetaShape2, SEXP intervalLo,
                                    SEXP intervalHi, SEXP iterations, SEXP lowerTail,
                                    SEXP proposalSd, SEXP missIdx, SEXP nMiss,
                                    SEXP progressEvery, SEXP progressFn, SEXP rho)
{
    return levelEntry(1, y, N, times, x, priorScale, thetaShape1, thetaShape2,
                      intervalLo, intervalHi, iterations, lowerTail, proposalSd,
                      missIdx, nMiss, progressEvery, progressFn, rho);
}
