// notrend.h: the model without trend,
//   y = mu0 + x * delta + e,   e stationary AR(1) (autocorrelation theta,
//   innovation variance sig2),
// with a flat prior on mu0, density 1/sig2 on sig2, delta | sig2, g ~
// N(0, g sig2), g ~ inverse-gamma(1/2, priorScale^2 / 2) (so delta/sqrt(sig2)
// is Cauchy with scale priorScale) and theta ~ Beta(thetaShape1, thetaShape2).
//
// Files: theta.cpp (thetaLogLikeAR and sampThetaAR, the plain theta step on
// a dense residual), impute.cpp (sampleMiss, the plain imputation from the
// covariance, and sampleMissBand, the sampler's), gibbs.cpp (the posterior
// sampler, equally spaced and at time points, and its .Call entries),
// chains.cpp (the averages over its chains that the front end reads), mc.cpp
// (Monte Carlo marginal likelihood for arbitrary time points and its .Call
// entry) and mcdraws.cpp (every Monte Carlo term of both models from the same
// draws). The model's deterministic integration, and log p(y | d) for a
// common effect of several cases, are in quadrature/ (level_model.h).
//
// The sampler's sweep takes the kernel's steps (ar1ThetaStep, or its
// counterpart at time points, and bandConditionalDrawMissing through
// sampleMissBand) on the cross moments of its series; thetaLogLikeAR,
// sampThetaAR and sampleMiss are part of the C interface (kernel.h) and not
// called by it.
//
// Routines that draw random numbers must run inside the GetRNGstate /
// PutRNGstate bracket of the routine that owns the loop (gibbsTwoSampleAR,
// gibbsTwoSampleAR_times, MCTwoSampleAR); only those take the bracket.
#ifndef QUENBY_NOTREND_H
#define QUENBY_NOTREND_H

#include "kernel.h"

extern "C" {

// Log of the unnormalised full conditional density of theta:
//   0.5 log(1 - theta^2) - (0.5 / sig2) r' P r
//     + (thetaShape1 - 1) log(theta) + (thetaShape2 - 1) log(1 - theta),
// r = (y - mu0) - x * delta, P the AR(1) precision of N >= 2 equally spaced
// observations. Constants that cancel in a Metropolis ratio are left out.
// g is accepted for a uniform argument list and not used. Writes nothing.
QUENBY_API double thetaLogLikeAR(double theta, double mu0, double delta,
                                 double sig2, double g, const double *y, int N,
                                 const double *x, double thetaShape1,
                                 double thetaShape2);

// One random-walk Metropolis step from the current theta with a
// N(0, proposalSd) proposal; returns the new theta. A proposal outside [0, 1]
// is rejected without a uniform draw; otherwise one uniform u is drawn and the
// proposal p accepted unless log u > logPost(p) - logPost(theta) (equality and
// NaN accept). Draws: one normal, then one uniform when p is in [0, 1].
QUENBY_API double sampThetaAR(double theta, double mu0, double delta,
                              double sig2, double g, const double *y, int N,
                              const double *x, double thetaShape1,
                              double thetaShape2, double proposalSd);

// One draw of the nMiss missing observations from their conditional normal
// distribution given the observed ones, under mean mu0 + x * delta and error
// covariance sig2 * ar1Covariance (N x N, N = nObs + nMiss). missIdx holds
// the strictly ascending 0-based missing positions; y is read only at the
// observed positions. Needs nMiss >= 1 and nObs >= 1. Writes imputed
// (nMiss, entry k for position missIdx[k]); draws nMiss standard normals.
// Raises "Nonzero info from dpotrf: Sigma matrix is not positive-definite"
// when the conditional covariance is not positive definite.
QUENBY_API void sampleMiss(const double *y, double mu0, double delta,
                           const double *x, double sig2,
                           const double *ar1Covariance, int nObs, int nMiss,
                           const int *missIdx, double *imputed);

// Gibbs sampler of the posterior, `iterations` sweeps from mu0 = mean(y),
// sig2 = var(y) (all N entries of y, placeholders included), delta = 0,
// g = 1, theta = 0. Each sweep: impute the missing values (written into y at
// missIdx), draw mu0, delta, sig2, g, take one Metropolis step on theta.
// Writes
//   chains (7 * iterations): quantity b of sweep i at b * iterations + i, with
//     b = 0 mu0, 1 delta, 2 log density at 0 of delta/sqrt(sig2) given the
//     rest, 3 sig2, 4 g, 5 theta, 6 its probability of lying in
//     [intervalLo, intervalHi] (the plain difference of the two distribution
//     function values, negative when intervalLo > intervalHi);
//   *oneSidedLogProb: log of the mean over sweeps of the conditional
//     probability that delta/sqrt(sig2) lies below 0 (lowerTail != 0) or
//     above 0 (lowerTail = 0). With iterations = 0 it is NaN (the mean of
//     nothing) and chains is empty;
//   y at the positions in missIdx: the values imputed in the last sweep.
// Draws per sweep: nMiss normals (imputation), normals for mu0 and delta,
// gammas for sig2 and g, the Metropolis step. N >= 2; progress through
// progressFn(k) in rho every progressEvery sweeps (0: never). The call
// costs O(N) once, then O(1 + nMiss) per sweep (the cross moments of the
// series, ar1Series); the scratch is O(N + iterations).
QUENBY_API void gibbsTwoSampleAR(double *y, int N, const double *x,
                                 double priorScale, double thetaShape1,
                                 double thetaShape2, double intervalLo,
                                 double intervalHi, int iterations,
                                 int lowerTail, double proposalSd,
                                 double *chains, double *oneSidedLogProb,
                                 int progressEvery, const int *missIdx,
                                 int nMiss, SEXP progressFn, SEXP rho);

// .Call entry:
//   .Call("RgibbsTwoSampleAR", y, N, x, priorScale, thetaShape1, thetaShape2,
//         intervalLo, intervalHi, iterations, lowerTail, proposalSd, missIdx,
//         nMiss, progressEvery, progressFn, rho)
// y, x: double vectors of at least N; missIdx: integer vector of at least
// nMiss 0-based positions; intervalLo, intervalHi: double vectors (first
// element used). Returns list(chains, oneSidedLogProb) with chains a 7 x
// iterations real matrix stored block by block as above. Writes the imputed
// values into the caller's y. Bad arguments raise an R error before anything
// is allocated or drawn.
QUENBY_API SEXP RgibbsTwoSampleAR(SEXP y, SEXP N, SEXP x, SEXP priorScale,
                                  SEXP thetaShape1, SEXP thetaShape2,
                                  SEXP intervalLo, SEXP intervalHi,
                                  SEXP iterations, SEXP lowerTail,
                                  SEXP proposalSd, SEXP missIdx, SEXP nMiss,
                                  SEXP progressEvery, SEXP progressFn,
                                  SEXP rho);

// gibbsTwoSampleAR for observations at the strictly increasing time points
// times (N doubles, any real spacing): the AR(1) runs per time unit, with
// coefficient theta^gap between neighbouring observations, so the sampler
// has the posterior of imputing every point of a finer grid without
// imputing them; only the user's missing values (missIdx, at time points)
// are imputed. The same sweep, chains and draws per sweep; the cost is
// O(N log N) once, then O(distinct gaps + nMiss) per sweep.
QUENBY_API void gibbsTwoSampleAR_times(double *y, int N, const double *times,
                                       const double *x, double priorScale,
                                       double thetaShape1, double thetaShape2,
                                       double intervalLo, double intervalHi,
                                       int iterations, int lowerTail,
                                       double proposalSd, double *chains,
                                       double *oneSidedLogProb,
                                       int progressEvery, const int *missIdx,
                                       int nMiss, SEXP progressFn, SEXP rho);

// .Call entry: RgibbsLevelSummaries(runs, warmup, iterations, centre, scale,
// scale2, batches) -> list(draws, accept, logBatch, logChain, logMean, share,
// pInBatch, pInMean, pInChain, pInRange): over the kept sweeps of the level
// sampler's chains, the chains in the data's units, the acceptance rates of
// theta, the batch, chain and overall averages of the conditional densities
// of the effect at 0 (from their logs) and of the interval probabilities,
// and the range of the latter, each as R's max, exp, mean, rowsum, colMeans
// and range give it (see chains.cpp).
QUENBY_API SEXP RgibbsLevelSummaries(SEXP runs, SEXP warmup, SEXP iterations,
                                     SEXP centre, SEXP scale, SEXP scale2,
                                     SEXP batches);

// .Call entry: RsweepLogAverages(values, warmup, iterations, batches) ->
// list(logBatch, logChain, logMean, share): for per-sweep values given by
// their logs (a list of K chains of warmup + iterations each), over the kept
// sweeps the log means of the batches (b x K, batches as in
// RgibbsLevelSummaries, each on its own largest value), of each chain and
// of all, and the largest value's share of the sum (0 when every value is
// 0).
QUENBY_API SEXP RsweepLogAverages(SEXP values, SEXP warmup, SEXP iterations, SEXP batches);

// .Call entries: RgibbsTwoSampleAR and RgibbsTwoSampleAR_times, the same
// sweeps from the same draws, with a third element: each sweep's log
// one-sided probability (iterations), whose mean over all sweeps is the
// second.
QUENBY_API SEXP RgibbsTwoSampleAR_sweeps(SEXP y, SEXP N, SEXP x, SEXP priorScale,
                                         SEXP thetaShape1, SEXP thetaShape2,
                                         SEXP intervalLo, SEXP intervalHi,
                                         SEXP iterations, SEXP lowerTail,
                                         SEXP proposalSd, SEXP missIdx, SEXP nMiss,
                                         SEXP progressEvery, SEXP progressFn, SEXP rho);
QUENBY_API SEXP RgibbsTwoSampleAR_times_sweeps(SEXP y, SEXP N, SEXP times, SEXP x,
                                               SEXP priorScale, SEXP thetaShape1,
                                               SEXP thetaShape2, SEXP intervalLo,
                                               SEXP intervalHi, SEXP iterations,
                                               SEXP lowerTail, SEXP proposalSd,
                                               SEXP missIdx, SEXP nMiss,
                                               SEXP progressEvery, SEXP progressFn,
                                               SEXP rho);

// .Call entry: RgibbsTwoSampleAR's arguments with the time points after N:
//   .Call("RgibbsTwoSampleAR_times", y, N, times, x, priorScale, ...)
// times: a double vector of at least N finite, strictly increasing values.
// Returns what RgibbsTwoSampleAR returns.
QUENBY_API SEXP RgibbsTwoSampleAR_times(SEXP y, SEXP N, SEXP times, SEXP x,
                                        SEXP priorScale, SEXP thetaShape1,
                                        SEXP thetaShape2, SEXP intervalLo,
                                        SEXP intervalHi, SEXP iterations,
                                        SEXP lowerTail, SEXP proposalSd,
                                        SEXP missIdx, SEXP nMiss,
                                        SEXP progressEvery, SEXP progressFn,
                                        SEXP rho);

// Monte Carlo estimate of the log marginal likelihood of y for observations
// at the time distances lagMatrix (N x N ints, strict lower triangle read):
// theta ~ Beta(thetaShape1, thetaShape2) and g from its prior are drawn
// (gamma, then beta, per draw), mu0, delta and sig2 integrated out in closed
// form, and the conditional likelihoods averaged in log space. The constant
// -log Gamma((N - 1) / 2) + ((N - 1) / 2) log(pi) is left out. x = 0 gives
// the model without the effect. iterations = 0 returns NaN. Writes nothing.
// Time points in increasing order (lagMatrix(i, j) = t_i - t_j for i > j)
// cost O(N) per draw on the tridiagonal precision; any other lagMatrix one
// Cholesky factorisation of the lag covariance per draw.
QUENBY_API double MCTwoSampleAR(const double *y, int N, const int *lagMatrix,
                                const double *x, double priorScale,
                                double thetaShape1, double thetaShape2,
                                int iterations);

// .Call entry:
//   .Call("RMCTwoSampleAR", y, N, lagMatrix, x, priorScale, thetaShape1,
//         thetaShape2, iterations)
// y, x: double vectors of at least N; lagMatrix: integer vector of at least
// N * N. Returns the estimate as a length-1 real vector.
QUENBY_API SEXP RMCTwoSampleAR(SEXP y, SEXP N, SEXP lagMatrix, SEXP x,
                               SEXP priorScale, SEXP thetaShape1,
                               SEXP thetaShape2, SEXP iterations);

} // extern "C"
// r(i) = (y(i) - mu0) - x(i) * delta for i = 0 .. N-1.
void noTrendResiduals(const double *y, const double *x, int N, double mu0,
                      double delta, double *r);

// sampleMiss under the error precision P / sig2 instead of the covariance
// (the same draw from the same deviates) in O(nMiss): the sampler's
// imputation. work holds 6 * nMiss doubles. Same errors as sampleMiss.
void sampleMissBand(const double *y, double mu0, double delta, const double *x,
                    double sig2, const AR1Band *P, int nMiss,
                    const int *missIdx, double *imputed, double *work);

// The columns (1, x - mean x, y - mean y) of the Monte Carlo forms (N x 3,
// from R_alloc).
double *mcColumns(const double *y, const double *x, int N);

// Log of one Monte Carlo term at (g, theta) from the Gram entries of
// (1, x, y) under the precision at theta (q1 = 1'Q1, b = 1'Qx, d1 = 1'Qy,
// c = x'Qx, dx = x'Qy, e = y'Qy) and its log-determinant. b = c = dx = 0
// gives the model without the effect, bit for bit as for x = 0.
double mcDrawLog(double q1, double b, double d1, double c, double dx,
                 double e, double logDetQ, double g, int N);

extern "C" {

// Every Monte Carlo term of MCTwoSampleAR for both models from the same
// draws: draw k takes g, then theta (as MCTwoSampleAR), and writes the log
// terms of the model with the effect to effect[k] and without it to none[k].
// The random stream, and so every value, is that of `iterations` calls of
// MCTwoSampleAR with one draw each, run once with x and once (from the same
// seed) with x = 0; the time points are examined once. progressFn(k) in rho
// every progressEvery draws (0: never).
QUENBY_API void MCTwoSampleAR_draws(const double *y, int N,
                                    const int *lagMatrix, const double *x,
                                    double priorScale, double thetaShape1,
                                    double thetaShape2, int iterations,
                                    double *effect, double *none,
                                    int progressEvery, SEXP progressFn,
                                    SEXP rho);

// .Call entry:
//   .Call("RMCTwoSampleAR_draws", y, N, lagMatrix, x, priorScale,
//         thetaShape1, thetaShape2, iterations, progressEvery, progressFn, rho)
// with RMCTwoSampleAR's arguments and checks. Returns a 2 x iterations real
// matrix: row 1 the terms with the effect, row 2 without.
QUENBY_API SEXP RMCTwoSampleAR_draws(SEXP y, SEXP N, SEXP lagMatrix, SEXP x,
                                     SEXP priorScale, SEXP thetaShape1,
                                     SEXP thetaShape2, SEXP iterations,
                                     SEXP progressEvery, SEXP progressFn,
                                     SEXP rho);

} // extern "C"

#endif
