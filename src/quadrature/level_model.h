// level_model.h: the level model's integrations (quadrature/level.cpp: its
// marginal likelihoods, probabilities and summaries; quadrature/level_common.cpp:
// log p(y | d) for the common effect of several cases) and their .Call entries.
#ifndef QUENBY_LEVEL_MODEL_H
#define QUENBY_LEVEL_MODEL_H

#include "kernel.h"

extern "C" {

// .Call entry: the model's marginal likelihoods and posterior by
// deterministic integration over theta and g (quadrature/level.cpp):
//   .Call("RquadTwoSampleAR", y, times, x, priorScale, thetaShape1,
//         thetaShape2, interval, relTol, effectPoints, sigmaPoints,
//         thetaPoints)
// y, x: the N >= 3 observed values and their effect covariate; times: their
// strictly increasing time points (the AR(1) runs per unit of time, with
// theta^gap between neighbours, so missing values are simply left out);
// interval: the interval of the standardised effect; relTol: the requested
// relative accuracy of every integral; the last three: points at which the
// posterior CDFs of the standardised effect and of sigma and the posterior
// density of theta are wanted (under the model with effect). Returns a list:
//   [[1]] log marginal likelihoods (effect, none), up to a common constant;
//   [[2]] their relative error bounds;
//   [[3]] log posterior probabilities of d inside and outside the interval,
//         of d > 0 and of d < 0, then their relative error bounds (8);
//   [[4]] E d, E d^2, E theta, E theta^2, E sigma, E sigma^2;
//   [[5]], [[6]], [[7]] the CDF values and densities at the points;
//   [[8]] integrand evaluations, converged (1/0), outer panels.
// Draws nothing.
QUENBY_API SEXP RquadTwoSampleAR(SEXP y, SEXP times, SEXP x, SEXP priorScale,
                                 SEXP thetaShape1, SEXP thetaShape2,
                                 SEXP interval, SEXP relTol, SEXP effectPoints,
                                 SEXP sigmaPoints, SEXP thetaPoints);

// The effect model's log marginal likelihood of RquadTwoSampleAR for each
// prior scale in priorScales (the moments at the time points taken once,
// every scale on the same nodes over theta and g, each controlled to
// relTol), and the model without effect once:
//   .Call("RquadTwoSampleAR_scales", y, times, x, priorScales, thetaShape1,
//         thetaShape2, relTol)
// returns list(logMl (one per scale), relError (their bounds),
// c(log p(y | 0), its bound), c(evaluations, converged)).
QUENBY_API SEXP RquadTwoSampleAR_scales(SEXP y, SEXP times, SEXP x, SEXP priorScales,
                                        SEXP thetaShape1, SEXP thetaShape2, SEXP relTol);

// log p(y | d) of the level model (observations y at increasing times,
// effect covariate x) at each standardised effect d in `effects`, mu0,
// sigma and theta integrated out (DE quadrature over theta and 1 / sigma to
// relTol). The constant is RquadTwoSampleAR's: log p(y | 0) equals its log
// marginal likelihood of the model without effect. Returns a list: [[1]]
// log p(y | d), [[2]] their relative error bounds, [[3]] integrand
// evaluations and converged (1/0).
QUENBY_API SEXP RquadCommonEffectAR(SEXP y, SEXP times, SEXP x, SEXP effects,
                                    SEXP thetaShape1, SEXP thetaShape2,
                                    SEXP relTol);

} // extern "C"

// The level model's data for its integrations (quadrature/level.cpp): the
// precision form at the time points of the columns (1, x - mean, y - OLS fit
// on (1, x)) and the OLS slope. Raises an R error for a constant x or a y
// without variation around the fit. Storage from R_alloc.
struct LevelData {
    AR1Runs runs;
    double bOls;
};
LevelData levelDataBegin(const double *y, const double *x, const double *times, int N);

// The checks of a level-model series for the integrations: N >= 3 values yv
// (finite), time points tv (as many, strictly increasing) and the phase
// contrast xv (as many, finite); times and x are the R vectors behind tv, xv.
void checkLevelSeries(SEXP times, SEXP x, const double *yv, const double *tv,
                      const double *xv, int N);

// The arguments of a case's log p(y | d) at effects d (the common-effect
// entries: y, times, x, effects, thetaShape1, thetaShape2, relTol), read and
// checked in one order: the series, at least minEffects effects, finite
// effects, the Beta shapes (whose prior constant it sets), relTol. Also the
// case's data and the inner rules' tolerance, a hundredth of relTol (no
// less than 1e-14).
struct CommonEffectArgs {
    const double *d;
    int nD;
    double shape1, shape2, tol, innerTol, nu;
    LevelData data;
};
CommonEffectArgs readCommonEffectArgs(SEXP y, SEXP times, SEXP x, SEXP effects,
                                      SEXP thetaShape1, SEXP thetaShape2, SEXP relTol,
                                      int minEffects);

// At the logistic point s of theta, with the intercept integrated out: A =
// x'W1x, B = x'W1y, CA = y'W1y - B^2 / A (>= 0) and logBase = log det(W) / 2 -
// log(1'W1) / 2 plus the log prior of theta in s (-Inf beyond s = 700).
struct LevelForms {
    double logBase, A, B, CA;
};
LevelForms levelForms(const LevelData *D, double s, double shape1, double shape2);

#endif
