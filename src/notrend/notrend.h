// notrend.h: the model without trend,
//   y = mu0 + x * delta + e,   e stationary AR(1) (autocorrelation theta,
//   innovation variance sig2),
// with a flat prior on mu0, density 1/sig2 on sig2, delta | sig2, g ~
// N(0, g sig2), g ~ inverse-gamma(1/2, priorScale^2 / 2) (so delta/sqrt(sig2)
// is Cauchy with scale priorScale) and theta ~ Beta(thetaShape1, thetaShape2).
//
// Files: theta.cpp (log full conditional of theta and its Metropolis step),
// impute.cpp (conditional draw of the missing observations), gibbs.cpp (the
// posterior sampler and its .Call entry), mc.cpp (Monte Carlo marginal
// likelihood for arbitrary time points and its .Call entry).
//
// Routines that draw random numbers must run inside the GetRNGstate /
// PutRNGstate bracket of the routine that owns the loop (gibbsTwoSampleAR,
// MCTwoSampleAR); only those two take the bracket.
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

#endif
