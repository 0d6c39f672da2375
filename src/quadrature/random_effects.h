// random_effects.h: the inner integrals of the random-effects level model
// over several cases (quadrature/random_effects.cpp), read from the cases'
// tables of log p(y_i | d) that R/random_effects.R builds.
#ifndef QUENBY_RANDOM_EFFECTS_H
#define QUENBY_RANDOM_EFFECTS_H

#include "kernel.h"

extern "C" {

// .Call("RrandomEffectsInner", values, centre, width, reach, slopes, mu,
//       tau, step, span, moments)
// values: G x k matrix (G >= 4), case i's log likelihood ratio l_i at G
// equally spaced points of [centre_i - reach width_i, centre_i + reach
// width_i]; slopes: k x 2 matrix, l_i's slopes at the two ends, beyond which
// l_i continues as the parabola of that slope and curvature -1 / width_i^2.
// mu, tau: the M outer nodes (tau >= 0; a non-finite tau carries nothing).
// For each node and case, the log of the integral over d of exp(l_i(d))
// times the N(mu, tau^2) density, by the trapezoidal rule of step `step` in
// v on [-span, span] for d = c + w sinh(v), c and w the mean and sd of the
// product of N(centre_i, width_i^2) and N(mu, tau^2), written in the
// standardised deviation (d - mu) / tau so that it tends to l_i(mu) as
// tau -> 0 (l_i is read by local cubic interpolation). Returns, with
// moments = 0, the M sums over the cases; with moments = 1, a list of three
// M x k matrices: the log integrals, and the conditional means and second
// moments of d_i.
SEXP RrandomEffectsInner(SEXP values, SEXP centre, SEXP width, SEXP reach, SEXP slopes,
                         SEXP mu, SEXP tau, SEXP step, SEXP span, SEXP moments);

// log p(y | d) of one case of the level model at each standardised effect
// in `effects`, as RquadCommonEffectAR computes it (the same constant, mu0,
// sigma and theta integrated out), all effects on one double-exponential
// rule over theta's logistic coordinate centred at theta's peak for the
// middle effect: the AR(1) forms at a node of theta are taken once for all
// effects, and each effect is controlled to relTol apart (frozen once it
// meets it). For the many effects of a case's table.
//   .Call("RquadCommonEffectTable", y, times, x, effects, thetaShape1,
//         thetaShape2, relTol)
// Returns list(log p(y | d), their relative error bounds, c(evaluations,
// converged)).
SEXP RquadCommonEffectTable(SEXP y, SEXP times, SEXP x, SEXP effects, SEXP thetaShape1,
                            SEXP thetaShape2, SEXP relTol);

} // extern "C"

#endif
