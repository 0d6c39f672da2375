// trendml.h: log marginal likelihoods of the model with trend.
//
// The model is y = Xflat a + Xtested b + e with e ~ N(0, sig2 W^-1), W the
// unscaled AR(1) precision, a flat prior on the two coefficients a of Xflat,
// the density 1/sig2 on sig2 and, for each tested coefficient present,
// b[k] ~ N(0, g_k sig2) (g1 with column 0 of Xtested, g3 with column 1).
// a, b and sig2 are integrated out analytically. Every value leaves out the
// term -((N-2)/2) log(pi), which is common to all models compared here.
//
// Three routines serve R: MCmargLogLikeAR_trendR (closed form at fixed
// theta, g1, g3), MCAR_trend (Monte Carlo over the priors of theta, g1, g3)
// and MCnullMargLogLikeAR_trend (no tested coefficient, plus the log prior
// density of theta). All need N >= 3 and 0 <= theta < 1 (theta is not
// checked; theta^2 >= 1 gives non-finite values).
#ifndef QUENBY_TRENDML_H
#define QUENBY_TRENDML_H

#include "kernel.h"

extern "C" {

// Closed-form log marginal likelihoods at fixed theta, g1 and g3, written to
// output[0..2]: [0] full model (beta[1] and beta[3]), [1] beta[1] only,
// [2] beta[3] only. useLagMatrix 0: equally spaced observations (lagMatrix
// not read); > 0: time distances from the strict lower triangle of
// lagMatrix (N x N). y has N values, Xflat and Xtested are N x 2. The four
// prior hyperparameters are accepted and not used. Draws nothing, touches no
// R object; its scratch (O(N), or one N x N matrix for a lag matrix that does
// not come from increasing time points) is released before it returns.
QUENBY_API void MCmargLogLikeAR_trend(double theta, int useLagMatrix,
                                      const int *lagMatrix, double g1, double g3,
                                      const double *y, int N,
                                      double thetaShape1, double thetaShape2,
                                      double priorScale1, double priorScale3,
                                      const double *Xflat, const double *Xtested,
                                      double *output);

// .Call("MCmargLogLikeAR_trendR", theta, useLagMatrix, lagMatrix, g1, g3, y,
//       N, thetaShape1, thetaShape2, priorScale1, priorScale3, Xflat, Xtested)
// -> double(3), the outputs of MCmargLogLikeAR_trend. Real scalars are the
// first element of a double vector (not coerced).
QUENBY_API SEXP MCmargLogLikeAR_trendR(SEXP theta, SEXP useLagMatrix,
                                       SEXP lagMatrix, SEXP g1, SEXP g3, SEXP y,
                                       SEXP N, SEXP thetaShape1, SEXP thetaShape2,
                                       SEXP priorScale1, SEXP priorScale3,
                                       SEXP Xflat, SEXP Xtested);

// .Call("MCAR_trend", y, N, useLagMatrix, lagMatrix, thetaShape1,
//       thetaShape2, priorScale1, priorScale3, Xflat, Xtested, iterations,
//       progressEvery, progressFn, rho)
// -> list(estimates = double(3), perDraw = 3 x iterations matrix), unnamed.
// Draw i takes 1/g1 ~ Gamma(0.5, scale 2/priorScale1), 1/g3 ~ Gamma(0.5,
// scale 2/priorScale3) (the scales as passed, not squared), theta ~
// Beta(thetaShape1, thetaShape2), in this order, and stores the three values
// of MCmargLogLikeAR_trend in column i. estimates[k] is the log of the mean
// of exp(row k), accumulated in log space so that values near -1000 do not
// underflow. Progress is reported before the draws of an iteration.
// iterations = 0 is accepted: no draw, GetRNGstate and PutRNGstate still
// called once each, estimates NaN (the mean of nothing) and a 3 x 0 matrix.
// A negative iterations is an error.
QUENBY_API SEXP MCAR_trend(SEXP y, SEXP N, SEXP useLagMatrix, SEXP lagMatrix,
                           SEXP thetaShape1, SEXP thetaShape2,
                           SEXP priorScale1, SEXP priorScale3, SEXP Xflat,
                           SEXP Xtested, SEXP iterations, SEXP progressEvery,
                           SEXP progressFn, SEXP rho);

// .Call("MCnullMargLogLikeAR_trend", theta, useLagMatrix, lagMatrix, y, N,
//       thetaShape1, thetaShape2, Xflat)
// -> double(1): log marginal likelihood of y = Xflat a + e at theta plus
// dbeta(theta, thetaShape1, thetaShape2, log = TRUE) (-Inf outside [0, 1]).
QUENBY_API SEXP MCnullMargLogLikeAR_trend(SEXP theta, SEXP useLagMatrix,
                                          SEXP lagMatrix, SEXP y, SEXP N,
                                          SEXP thetaShape1, SEXP thetaShape2,
                                          SEXP Xflat);

// .Call entry: the trend models' marginal likelihoods and the posterior of
// the two effects by deterministic integration over theta, g1 and g3
// (trendml/quad_trend.cpp):
//   .Call("RquadTwoSampleAR_trend", y, times, X, priorScale, thetaShape1,
//         thetaShape2, interval, intervalSlope, relTol, effectPoints,
//         slopePoints, sigmaPoints, thetaPoints, probabilities)
// y: the N >= 5 observed values; times: their strictly increasing time
// points (AR(1) per unit of time, theta^gap between neighbours); X: N x 4,
// columns (1, level contrast, time, slope contrast) as for the samplers;
// priorScale: the Cauchy scales of the standardised level and slope
// changes; the intervals of the two effects; relTol; points for the CDFs of
// the two effects and of sigma and for the density of theta (full model);
// probabilities: FALSE leaves out the posterior probabilities (NaN in
// [[3]]), most of the work, when only the Bayes factors of the effects
// against none are wanted.
// Returns a list:
//   [[1]] log marginal likelihoods: full, level only, slope only, null
//         (up to a common constant);
//   [[2]] their relative error bounds;
//   [[3]] log posterior probabilities (full model) of d_level inside and
//         outside its interval, > 0, < 0, then the same for d_slope, then
//         their 8 relative error bounds;
//   [[4]] E d_level, E d_level^2, E d_slope, E d_slope^2, E theta,
//         E theta^2, E sigma, E sigma^2;
//   [[5]]..[[8]] the CDF values and densities at the points;
//   [[9]] integrand evaluations, converged (1/0), direct evaluations of
//         the error-scale integral (off its table).
// Draws nothing.
QUENBY_API SEXP RquadTwoSampleAR_trend(SEXP y, SEXP times, SEXP X, SEXP priorScale,
                                       SEXP thetaShape1, SEXP thetaShape2,
                                       SEXP interval, SEXP intervalSlope,
                                       SEXP relTol, SEXP effectPoints,
                                       SEXP slopePoints, SEXP sigmaPoints,
                                       SEXP thetaPoints, SEXP probabilities);

// .Call entries of the common effects over several cases
// (trendml/common_trend.cpp). Every case has its own intercept, pre-phase
// slope (flat), sigma (density 1/sigma) and theta (Beta), and shares the
// standardised level change d_level = beta1 / sigma and slope change d_slope
// = beta3 / sigma.
//
//   .Call("RquadCommonLikelihoodAR_trend", y, times, X, effects, thetaShape1,
//         thetaShape2, relTol)
// One case (y, times, X as for RquadTwoSampleAR_trend): log p(y | d_level,
// d_slope) at the pairs in effects (d_level, d_slope, d_level, ...), with
// the constant of RquadTwoSampleAR_trend's null model. Returns list(log
// values, their relative error bounds, c(evaluations, converged)).
QUENBY_API SEXP RquadCommonLikelihoodAR_trend(SEXP y, SEXP times, SEXP X, SEXP effects,
                                              SEXP thetaShape1, SEXP thetaShape2,
                                              SEXP relTol);

//   .Call("RquadCommonEffectAR_trend", ys, times, Xs, priorScale,
//         thetaShape1, thetaShape2, relTol)
// ys, times, Xs: lists with one element per case; priorScale: the Cauchy
// scales of the common d_level and d_slope. Returns a list:
//   [[1]] log marginal likelihoods over that without effects (prod_k p(y_k |
//         0, 0)): both common effects, d_level only (d_slope = 0), d_slope
//         only (d_level = 0);
//   [[2]] their relative error bounds;
//   [[3]] posterior E d_level, E d_level^2, E d_slope, E d_slope^2,
//         E d_level d_slope (both effects);
//   [[4]], [[5]] points of d_level and the log marginal posterior density
//         there; [[6]], [[7]] the same for d_slope;
//   [[8]] the posterior mode (d_level, d_slope) and the sds of the normal
//         approximation there;
//   [[9]] log p(y_k | 0, 0) per case;
//   [[10]] evaluations of the product over the cases, converged (1/0),
//         evaluations of the cases' theta integrands.
// Draws nothing.
QUENBY_API SEXP RquadCommonEffectAR_trend(SEXP ys, SEXP times, SEXP Xs, SEXP priorScale,
                                          SEXP thetaShape1, SEXP thetaShape2,
                                          SEXP relTol);

} // extern "C"

// ---------------------------------------------------------------------------
// Steps shared by the closed form and the null model (internal)
// ---------------------------------------------------------------------------

// The data of one call, prepared once: Z (N x m) holds an orthogonal basis
// of the Xflat columns (q0 = column 0, q1 = column 1 less its projection on
// q0), then the two Xtested columns (m = 5; absent for the null model,
// m = 3) and y, each with its least-squares fit on Xflat taken off; form is
// the AR(1) precision form of the time points (AR1Form). None of these
// changes a value in exact arithmetic; they remove the cancellation of a
// large offset. Plain data (R_alloc storage, released with the caller's
// vmax mark).
struct TrendML {
    int N, m;
    double *Z;
    AR1Form form;
};

// Prepares D for the series y (N), Xflat and Xtested (N x 2 each; Xtested
// null for the null model) and the matrix form selected by useLagMatrix and
// lagMatrix (as for MCmargLogLikeAR_trend). O(N), plus O(N^2) to read a
// lag matrix.
void trendMLBegin(TrendML *D, const double *y, int N, const double *Xflat,
                  const double *Xtested, int useLagMatrix,
                  const int *lagMatrix);

// The three values of MCmargLogLikeAR_trend at theta, g1 and g3 into
// output[0..2] (D prepared with Xtested): from the 5 x 5 Gram matrix of Z,
// O(1) for equal spacing, O(N) for increasing time points.
void trendMLValues(TrendML *D, double theta, double g1, double g3,
                   double *output);

// The null model's log marginal likelihood at theta, without the prior
// density of theta (D prepared without Xtested).
double trendMLNull(TrendML *D, double theta);

// sum_i u(i) v(i).
double dot(const double *u, const double *v, int N);

// v - (q'v / q'q) q over N values, in place (nothing for q = 0).
void projectOut(double *v, const double *q, int N);

// The trend design X (N x 4: ones, level, time, slope columns) and y as the
// integrations over theta take them: the band form of the flat columns,
// the tested columns and y (with the fits taken off; kernel's AR1Runs over
// 5 columns) and the OLS coefficients of y on the tested columns. Errors
// (collinear columns, y on the design's lines) start with label.
struct TrendColumns {
    AR1Runs runs;
    double c1, c3;
};
TrendColumns trendColumnsBegin(const double *y, const double *times, const double *X, int N,
                               const char *label);

// Integrates out the flat-prior coefficients: eliminates the first two
// columns of the Gram matrix G (m x m, m <= 5), leaving in S ((m-2) x (m-2))
// the Gram matrix of the remaining columns under R, and returns lp = log det
// of (Xflat'W Xflat)^-1.
double integrateFlat(const double *G, int m, double *S);

// (N - 2) / 2, the exponent of Q and the argument of the Gamma function.
inline double halfResidualDf(int N)
{
    return (double) (N - 2) * 0.5;
}

// Checks shared by the three entry points, after their arguments are read:
// useLagMatrix >= 0, N >= 3, y with N values, Xflat (and Xtested unless it is
// a null pointer) with 2N values, lagMatrix with N*N values when
// useLagMatrix > 0.
void checkTrendData(int N, int useLagMatrix, SEXP lagMatrix, SEXP y,
                    SEXP Xflat, SEXP Xtested);

#endif
