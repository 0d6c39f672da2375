// trend.h: posterior sampling of the model with trend,
//
//   y = X beta + e,  e stationary AR(1) with autocorrelation theta and
//   innovation variance sig2,
//
// with an N x 4 design X whose column 0 is all ones, flat priors on beta[0]
// and beta[2], beta[j] | sig2, gj ~ N(0, sig2 gj) and gj ~ InvGamma(1/2,
// priorScalej^2 / 2) for the tested coefficients j = 1, 3, p(sig2) ~ 1/sig2
// and theta ~ Beta(thetaShape1, thetaShape2).
//
// Files: theta_trend.cpp (thetaLogLikeAR_trend and sampThetaAR_trend, the
// plain theta step on a dense residual), impute_trend.cpp (sampleMisstrend,
// the plain imputation from the covariance, and sampleMisstrendBand, the
// sampler's), coef4.cpp (the sampler's joint draw of beta), summaries.cpp
// (the per-sweep effect summaries of beta[1] and beta[3]), gibbs_trend.cpp
// (the sampler, equally spaced and at time points, and its .Call entries).
//
// The sampler's sweep takes the kernel's steps (ar1ThetaStep, or its
// counterpart at time points, and bandConditionalDrawMissing through
// sampleMisstrendBand) on the cross moments of its series;
// thetaLogLikeAR_trend, sampThetaAR_trend and sampleMisstrend are part of
// the C interface (kernel.h) and not called by it.
#ifndef QUENBY_TREND_H
#define QUENBY_TREND_H

#include "kernel.h"

extern "C" {

// Log full conditional density of theta, without its constant: with
// r = y - X beta (X is N x nCoef, column-major),
//   0.5 log(1 - theta^2) - (0.5 / sig2) r' P r
//     + (thetaShape1 - 1) log theta + (thetaShape2 - 1) log(1 - theta),
// P the tridiagonal AR(1) precision for theta. N >= 2. Writes nothing.
QUENBY_API double thetaLogLikeAR_trend(double theta, const double *beta,
                                       const double *X, double sig2,
                                       const double *y, int N, int nCoef,
                                       double thetaShape1, double thetaShape2);

// One random-walk Metropolis step on theta with the density above: draws
// one normal N(0, proposalSd) and, only when the candidate lies in [0, 1],
// one uniform. Returns the candidate (accepted) or theta (rejected). Must run
// inside the caller's GetRNGstate / PutRNGstate. Writes nothing.
QUENBY_API double sampThetaAR_trend(double theta, const double *beta,
                                    const double *X, double sig2,
                                    const double *y, int N, int nCoef,
                                    double thetaShape1, double thetaShape2,
                                    double proposalSd);

// One joint draw of the nMiss missing observations from their normal
// distribution given the observed ones, under the mean
// beta0 + beta1 X1 + beta2 X2 + beta3 X3 (X1..X3: columns 1..3 of the design,
// N each; column 0 is taken as all ones) and the covariance sig2 * ar1Cov
// (N x N, N = nObs + nMiss). missIdx: nMiss strictly ascending 0-based
// positions; nObs >= 1, nMiss >= 1. Writes only imputed (nMiss, in missIdx
// order). Draws nMiss standard normals.
QUENBY_API void sampleMisstrend(const double *y, double beta0, double beta1,
                                double beta2, double beta3, const double *X1,
                                const double *X2, const double *X3, double sig2,
                                const double *ar1Cov, int nObs, int nMiss,
                                const int *missIdx, double *imputed);

// The Gibbs sampler: `iterations` sweeps of imputation, joint beta draw,
// effect summaries, sig2, g1, g3 and the theta step. Writes
//   chains           (nCoef + 4) x iterations: column t holds beta[0..nCoef-1],
//                    sig2, g1, g3, theta at the end of sweep t;
//   effectSummaries  5 doubles (see trendSummarySweep);
//   oneSidedLogProb  2 doubles: log mean one-sided probability of d1, d3;
//   y                the missing positions, with the last sweep's draws.
// With iterations < 1 no sweep runs and effectSummaries and oneSidedLogProb
// are all NaN (summaries over no sweeps are undefined). nCoef must be 4.
// The call costs O(N) once, then O(1 + nMiss) per sweep (the cross moments
// of the series, ar1Series); the scratch is O(N).
QUENBY_API void gibbsTwoSampleAR_trend(
    double *y, int N, const double *X, int nCoef, double priorScale1,
    double priorScale3, double thetaShape1, double thetaShape2,
    double intervalLo1, double intervalHi1, double intervalLo3,
    double intervalHi3, int iterations, int lowerTail1, int lowerTail3,
    double proposalSd, double *chains, double *oneSidedLogProb,
    double *effectSummaries, int progressEvery, const int *missIdx, int nMiss,
    SEXP progressFn, SEXP rho);

// gibbsTwoSampleAR_trend at the strictly increasing time points times (N
// doubles): the AR(1) with coefficient theta^gap between neighbouring
// observations, as gibbsTwoSampleAR_times; only missIdx is imputed.
QUENBY_API void gibbsTwoSampleAR_trend_times(
    double *y, int N, const double *times, const double *X, int nCoef,
    double priorScale1, double priorScale3, double thetaShape1,
    double thetaShape2, double intervalLo1, double intervalHi1,
    double intervalLo3, double intervalHi3, int iterations, int lowerTail1,
    int lowerTail3, double proposalSd, double *chains, double *oneSidedLogProb,
    double *effectSummaries, int progressEvery, const int *missIdx, int nMiss,
    SEXP progressFn, SEXP rho);

// .Call entry: RgibbsTwoSampleAR_trend(y, N, X, nCoef, priorScale1,
// priorScale3, thetaShape1, thetaShape2, intervalLo1, intervalHi1,
// intervalLo3, intervalHi3, iterations, lowerTail1, lowerTail3, proposalSd,
// missIdx, nMiss, progressEvery, progressFn, rho) -> list(chains,
// effectSummaries (1 x 5), oneSidedLogProb (2)). y is written in place.
QUENBY_API SEXP RgibbsTwoSampleAR_trend(
    SEXP y, SEXP N, SEXP X, SEXP nCoef, SEXP priorScale1, SEXP priorScale3,
    SEXP thetaShape1, SEXP thetaShape2, SEXP intervalLo1, SEXP intervalHi1,
    SEXP intervalLo3, SEXP intervalHi3, SEXP iterations, SEXP lowerTail1,
    SEXP lowerTail3, SEXP proposalSd, SEXP missIdx, SEXP nMiss,
    SEXP progressEvery, SEXP progressFn, SEXP rho);

// One draw of the four coefficients from N(V b + shift, V), V = J^-1, for
// the symmetric positive definite 4 x 4 J (lower triangle read): the draw of
// InvMatrixUpper on J, mean V b + shift and rmvGaussianC on V, from the same
// four standard normals in index order, without LAPACK calls or allocation.
// Writes beta (4). Raises rmvGaussianC's error, before drawing, when J or V
// is not positive definite. Must run inside GetRNGstate / PutRNGstate.
QUENBY_API void rmvGaussianPrecision4(const double *J, const double *b,
                                      const double *shift, double *beta);

// .Call entry: RgibbsTwoSampleAR_trend's arguments with the time points
// (double, at least N, finite, strictly increasing) after N; its result.
QUENBY_API SEXP RgibbsTwoSampleAR_trend_times(
    SEXP y, SEXP N, SEXP times, SEXP X, SEXP nCoef, SEXP priorScale1,
    SEXP priorScale3, SEXP thetaShape1, SEXP thetaShape2, SEXP intervalLo1,
    SEXP intervalHi1, SEXP intervalLo3, SEXP intervalHi3, SEXP iterations,
    SEXP lowerTail1, SEXP lowerTail3, SEXP proposalSd, SEXP missIdx,
    SEXP nMiss, SEXP progressEvery, SEXP progressFn, SEXP rho);

// .Call entries: RgibbsTwoSampleAR_trend and RgibbsTwoSampleAR_trend_times,
// the same sweeps from the same draws, whose list has a fourth element: the
// sweeps' own summaries (TREND_SWEEP_VALUES x iterations, as
// trendSummarySweep's `sweep`), so that a caller can leave out a warm-up,
// take batches and see whether a few sweeps carry an average.
QUENBY_API SEXP RgibbsTwoSampleAR_trend_sweeps(
    SEXP y, SEXP N, SEXP X, SEXP nCoef, SEXP priorScale1, SEXP priorScale3,
    SEXP thetaShape1, SEXP thetaShape2, SEXP intervalLo1, SEXP intervalHi1,
    SEXP intervalLo3, SEXP intervalHi3, SEXP iterations, SEXP lowerTail1,
    SEXP lowerTail3, SEXP proposalSd, SEXP missIdx, SEXP nMiss,
    SEXP progressEvery, SEXP progressFn, SEXP rho);
QUENBY_API SEXP RgibbsTwoSampleAR_trend_times_sweeps(
    SEXP y, SEXP N, SEXP times, SEXP X, SEXP nCoef, SEXP priorScale1,
    SEXP priorScale3, SEXP thetaShape1, SEXP thetaShape2, SEXP intervalLo1,
    SEXP intervalHi1, SEXP intervalLo3, SEXP intervalHi3, SEXP iterations,
    SEXP lowerTail1, SEXP lowerTail3, SEXP proposalSd, SEXP missIdx,
    SEXP nMiss, SEXP progressEvery, SEXP progressFn, SEXP rho);

} // extern "C"

// sampleMisstrend under the error precision P / sig2 instead of the
// covariance (the same draw from the same deviates) in O(nMiss), for the
// mean X beta (X: N x 4, column 0 taken as all ones): the sampler's
// imputation. work holds 6 * nMiss doubles. Same errors as sampleMisstrend.
void sampleMisstrendBand(const double *y, const double *beta, const double *X,
                         double sig2, const AR1Band *P, int nMiss,
                         const int *missIdx, double *imputed, double *work);

// ---------------------------------------------------------------------------
// Effect summaries (internal to the library)
// ---------------------------------------------------------------------------

// Scratch and per-sweep records of the summaries, taken once per call.
// Plain data, no destructor.
struct TrendSummaryWork {
    LogSum joint;      // densities of (d1, d3) at (0, 0)
    LogSum density3;   // densities of d3 at 0
    LogSum density1;   // densities of d1 at 0
    LogSum oneSided1;  // one-sided probabilities of d1
    LogSum oneSided3;  // one-sided probabilities of d3
};

// Nothing summed yet (no scratch).
TrendSummaryWork trendSummaryBegin();

// The summaries of sweep t, from the conditional posteriors of the
// standardised d1 = beta[1] / sqrt(sig2) and d3 = beta[3] / sqrt(sig2) given
// the sweep's new beta with XPr = X'P r (4) for its residual r = y - X beta,
// and the sweep's starting sig2, g1, g3 and precision P with XPX = X'PX
// (4 x 4). O(1). Sets (t = 0) or adds to the log sums of work: the joint
// density of (d1, d3) at (0, 0), the densities of d3 and of d1 at 0 and the
// one-sided probabilities (d <= 0 for a nonzero tail flag, d > 0
// otherwise) of d1 and d3; and sets (t = 0) or accumulates into
//   effectSummaries[3]  sum of P(intervalLo1 < d1 < intervalHi1)
//   effectSummaries[4]  sum of P(intervalLo3 < d3 < intervalHi3).
// sweep (null, or TREND_SWEEP_VALUES doubles): the sweep's own values, all
// logs: the joint density at (0, 0), the densities of d3 and of d1 at 0,
// P(d1 inside its interval), P(d1 outside), the same two of d3, and the
// one-sided probabilities of d1 and d3 (each probability from the tails
// away from the mean, so a far tail keeps its digits).
// The pass of beta[3] runs before that of beta[1]. Draws nothing.
enum { TREND_SWEEP_VALUES = 9 };
void trendSummarySweep(TrendSummaryWork *work, int t, const double *XPr,
                       const double *beta, double sig2, double g1, double g3,
                       const double *XPX, double intervalLo1,
                       double intervalHi1, double intervalLo3,
                       double intervalHi3, int lowerTail1, int lowerTail3,
                       double *effectSummaries, double *sweep);

// After the last sweep: effectSummaries[0], [1], [2] = the log sums of the
// joint density, of the density of d3 and of d1, and oneSidedLogProb[0] and
// [1] = the log means of the one-sided probabilities of d1 and d3. With
// iterations < 1 both and all five effectSummaries are set to NaN.
void trendSummaryFinish(const TrendSummaryWork *work, int iterations,
                        double *effectSummaries, double *oneSidedLogProb);

#endif
