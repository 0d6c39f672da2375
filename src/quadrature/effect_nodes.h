// effect_nodes.h: the posterior summaries of the effects in raw units and by
// the series' marginal sd (quadrature/effect_nodes.cpp), on the tensor grid of
// theta's logit and the log prior variances that R/effects.R drives.
#ifndef QUENBY_EFFECT_NODES_H
#define QUENBY_EFFECT_NODES_H

#include "kernel.h"

extern "C" {

// .Call("RquadEffectNodes", y, units, flat, tested, t, jt, u, ju, shape, scales)
// y: N values (standardised) at the strictly increasing time points `units`;
// flat: N x nf matrix (nf = 1 or 2) of the columns with flat priors; tested:
// N x k matrix (k = 1 or 2) of the columns with the effects' priors; t: the
// nodes of s = logit(theta), jt their log Jacobians; u: a list of k vectors
// of nodes of log g_j (g_j the prior variance of effect j), ju the list of
// their log Jacobians; shape: theta's Beta shapes; scales: the k Cauchy
// scales. With nu = N - nf, the forms A, b, C of [tested y] after the flat
// columns are projected out in the AR(1) precision P(theta), K = A +
// diag(1 / g), m = K^-1 b and S = C - b'm, writes at every node of the
// tensor grid (t fastest, then u_1, then u_2):
//   log_w  log of the node's unnormalised posterior weight: the priors of
//          theta (in s) and of log g_j, the Jacobians, and
//          det(P)^(1/2) det(F'PF)^(-1/2) det(I + diag(g) A)^(-1/2) S^(-nu/2);
//   m, kinv  (n x k) m and the diagonal of K^-1;
//   S, theta2  S and theta^2;
//   flat  (n x nf) the flat coefficients' conditional posterior means, those
//          of y on the flat columns less the tested columns' at m.
// O(N) once for the forms (kernel's cross moments), then O(1) per theta
// node and per grid node.
SEXP RquadEffectNodes(SEXP y, SEXP units, SEXP flat, SEXP tested, SEXP t, SEXP jt,
                      SEXP u, SEXP ju, SEXP shape, SEXP scales);

// .Call("RquadEffectQuantiles", kind, w, loc, scale, factor, rule_x, rule_w,
//       df, p, start, step, tol)
// The p-quantiles (from `start`, Newton's steps inside the bracket the CDF
// values set, stepping out by `step` while it is open and no step longer
// than 8 `step`s there, to a step below tol)
// of a mixture with weights w (summing to 1) of
//   kind 0: factor_i (loc_i W + scale_i Z), Z ~ N(0, 1), W = sqrt(2 X) with X
//           at the points rule_x (weights rule_w) of a rule for Gamma(nu / 2)
//           (a standardised effect given theta and g: c W + Z sqrt(kinv));
//           components below 1e-18 of the mass are left out;
//   kind 1: loc_i + scale_i T, T Student t with df degrees of freedom (a raw
//           effect given theta and g);
//   kind 2: sigma with 1 / sigma^2 ~ Gamma(df, rate loc_i) (scale, factor
//           and the rule unused).
SEXP RquadEffectQuantiles(SEXP kind, SEXP w, SEXP loc, SEXP scale, SEXP factor, SEXP ruleX,
                          SEXP ruleW, SEXP df, SEXP p, SEXP start, SEXP step, SEXP tol);

} // extern "C"

#endif
