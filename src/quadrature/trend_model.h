// trend_model.h: the trend model's integrations (quadrature/trend.cpp: the
// marginal likelihoods, probabilities and summaries of one case;
// quadrature/trend_common.cpp: the common effects of several cases) and their
// .Call entries.
#ifndef QUENBY_TREND_MODEL_H
#define QUENBY_TREND_MODEL_H

#include "kernel.h"
#include "trendml/trendml.h"

extern "C" {

// .Call entry: the trend models' marginal likelihoods and the posterior of
// the two effects by deterministic integration over theta, g1 and g3
// (quadrature/trend.cpp):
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
// (quadrature/trend_common.cpp). Every case has its own intercept, pre-phase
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

#endif
