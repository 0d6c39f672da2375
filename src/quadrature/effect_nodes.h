// effect_nodes.h: the posterior summaries of the effects in raw units and by
// the series' marginal sd, on the tensor grid of theta's logit and the log
// prior variances of the tested effects:
//   effect_nodes.cpp      the normal-inverse-gamma forms at a node
//                         (RquadEffectNodes returns them node by node);
//   effect_mixture.cpp    quantiles of mixtures of the nodes' conditional
//                         posteriors (RquadEffectQuantiles);
//   effect_summaries.cpp  summary()'s integration: the grid refined to its
//                         tolerance, the moments, the quantiles and theta's
//                         marginal density in one call (RquadEffectSummaries).
//
// The model, written in the prior variances g of the tested effects: given
// theta and g the posterior of the coefficients and sigma is
// normal-inverse-gamma,
//   beta_T | sigma, theta, g, y ~ N(m, sigma^2 K^-1),  K = A + diag(1 / g),
//   sigma^2 | theta, g, y ~ IG(nu / 2, S / 2),        nu = N - nf,
// with A, b, C the forms of the tested columns and of y after the nf flat
// columns are projected out in the AR(1) precision P(theta), m = K^-1 b and
// S = C - b'K^-1 b. The weight of a node (theta, g) is the priors' density
// (theta's Beta in s = logit(theta), each g's inverse-gamma(1/2, r^2 / 2) in
// u = log g) times
//   det(P)^(1/2) det(F'PF)^(-1/2) det(I + diag(g) A)^(-1/2) S^(-nu / 2).
#ifndef QUENBY_EFFECT_NODES_H
#define QUENBY_EFFECT_NODES_H

#include "kernel.h"
#include "ar1_runs.h"

// The series and its columns [flat tested y] as the nodes take them.
struct EffectSeries {
    int N, nf, k, m;        // m = nf + k + 1 columns
    double nu;              // N - nf
    double shape[2];        // theta's Beta shapes
    double scale[2];        // the tested effects' Cauchy scales
    const double *flat;     // N x nf
    AR1Runs runs;           // the AR(1) cross moments of the columns
};

// Reads and checks the arguments y, units, flat, tested, shape and scales
// (as RquadEffectNodes documents them) and takes the columns' AR(1) cross
// moments once: O(N). Scratch from R_alloc.
EffectSeries effectSeriesBegin(SEXP y, SEXP units, SEXP flat, SEXP tested, SEXP shape,
                               SEXP scales);

// The forms at one node of s = logit(theta), after the flat columns are
// projected out.
struct ThetaForms {
    double base;       // log prior of theta in s + log det terms + the node's jt
    double theta2;
    double schur[9];   // (k + 1) x (k + 1): [A b; b' C], column-major
    double coef[6];    // nf x (k + 1): the other columns on the flat ones
};

// The forms at s with the log Jacobian jt of s's map: O(1) for equally
// spaced data (ar1_runs.h).
void thetaForms(const EffectSeries *E, double s, double jt, ThetaForms *f);

// The log prior density of u = log g for the effect of scale r, with the log
// Jacobian ju of u's map, and g = e^u.
inline double logVariancePrior(double u, double ju, double r, double *g)
{
    *g = std::exp(u);
    return ju - u / 2.0 - r * r / (2.0 * *g);
}

// The conditional posterior at the node (theta, g): the log weight (logPrior
// the prior variances' log prior with their Jacobians), m, the diagonal of
// K^-1 and S.
struct EffectNode {
    double logw, m[2], kinv[2], S;
};
void effectNode(const EffectSeries *E, const ThetaForms *f, const double *g, double logPrior,
                EffectNode *out);

// The flat coefficients' conditional posterior means at the node: those of y
// on the flat columns less the tested columns' at m (nf values).
void flatMeans(const EffectSeries *E, const ThetaForms *f, const double *m, double *out);

// A mixture of the nodes' conditional posteriors of one quantity, as
// components:
//   kind 0 (normal): N(a / c, 1 / (b c)^2): CDF Phi((v c - a) b);
//   kind 1 (t): a + T / b, T Student t with df degrees of freedom;
//   kind 2 (sigma): sigma with 1 / sigma^2 ~ Gamma(df, rate a);
//   kind 3 (chi): CDF P(W <= (v c - a) b) for b > 0, P(W >= (v c - a) b) for
//           b < 0, W a chi variable with df degrees of freedom.
// w the components' weights (summing to 1 or less).
// `even` (may be null): per component, bit a set when its node's index
// along axis a of the grid is even: the node belongs to the subgrid of twice
// the step along a.
// `also` (may be null): more components, of their own kind, summed with
// these.
struct EffectMixture {
    int kind, n;
    const double *w, *a, *b, *c;
    double df;
    const unsigned char *even;
    const EffectMixture *also;
};

// The least weight a mixture keeps: the components below it together hold at
// most eps of the total of w (n weights; 0 when none can go). O(n).
double mixtureKeepFrom(const double *w, R_xlen_t n, double eps);

// Gauss rules for the chi distribution with nu degrees of freedom (W =
// sqrt(2 X), X ~ Gamma(nu / 2); the scale of sqrt(S) / sigma given theta and
// g): CHI_RULES rules of CHI_RULE_SIZES points, written one after another
// into x (the points of W) and w (weights summing to 1); returns their total
// number of points. The conditional CDF of a standardised effect,
// E_W Phi((v - c W) / s), with kappa = |c| sd(W) / s: the rule of n points
// errs by about (kappa^2 / 2)^n in the measured worst case over nu = 3 to
// 98 at the 97.5% point (4 points: 3e-11 at kappa 0.1; 8: 4e-13 at 0.3;
// 16: 4e-10 at 1), so each node takes the first rule whose kappa bound
// CHI_RULE_KAPPA it is within (chiRuleFor), the last beyond.
// Beyond kappa = CHI_RULE_KAPPA_MAX the rules in W converge slowly (the
// integrand is a step on W's scale) and the node integrates over Z instead:
// P(c W + s Z <= v) = E_Z P(W <= (v - s Z) / c) (>= for c < 0), by the
// NORMAL_RULE_SIZE-point Gauss rule for N(0, 1) (normalRule), the chi's CDF
// exact: measured to 1e-13 from kappa 1 at nu >= 18, 1e-5 at nu = 3.
const int CHI_RULES = 6;
const int CHI_RULE_MAX = 24;
const int CHI_RULE_SIZES[CHI_RULES] = {4, 6, 8, 12, 16, 24};
const double CHI_RULE_KAPPA[CHI_RULES - 1] = {0.1, 0.2, 0.3, 0.5, 0.7};
const double CHI_RULE_KAPPA_MAX = 1.0;
const int NORMAL_RULE_SIZE = 24;
int chiRules(double nu, double *x, double *w);
int chiRuleFor(double kappa);
void normalRule(int n, double *x, double *w);

// The p-quantile of the mixture: Halley's steps from
// `start`, kept inside the bracket the CDF values set (stepping out by
// `step` while it is open, no step longer than 8 `step`s there), until a
// Halley step is below tol. With M->even, gap[a] (a < 3) receives the
// difference from the mixture's CDF of the CDF on the subgrid of twice the
// step along axis a, at the last point evaluated: it bounds the grid's
// error there.
double mixtureQuantile(const EffectMixture *M, double p, double start, double step, double tol,
                       double *gap);

extern "C" {

// .Call("RquadEffectNodes", y, units, flat, tested, t, jt, u, ju, shape, scales)
// y: N values (standardised) at the strictly increasing time points `units`;
// flat: N x nf matrix (nf = 1 or 2) of the columns with flat priors; tested:
// N x k matrix (k = 1 or 2) of the columns with the effects' priors; t: the
// nodes of s = logit(theta), jt their log Jacobians; u: a list of k vectors
// of nodes of log g_j (g_j the prior variance of effect j), ju the list of
// their log Jacobians; shape: theta's Beta shapes; scales: the k Cauchy
// scales. Writes at every node of the tensor grid (t fastest, then u_1,
// then u_2):
//   log_w  log of the node's unnormalised posterior weight (see above, with
//          the Jacobians);
//   m, kinv  (n x k) m and the diagonal of K^-1;
//   S, theta2  S and theta^2;
//   flat  (n x nf) the flat coefficients' conditional posterior means.
// O(N) once for the forms (kernel's cross moments), then O(1) per theta
// node and per grid node.
SEXP RquadEffectNodes(SEXP y, SEXP units, SEXP flat, SEXP tested, SEXP t, SEXP jt,
                      SEXP u, SEXP ju, SEXP shape, SEXP scales);

// .Call("RquadEffectQuantiles", kind, w, loc, scale, factor, rule_x, rule_w,
//       df, p, start, step, tol)
// The p-quantiles (mixtureQuantile) of a mixture with weights w (summing to
// 1) of
//   kind 0: factor_i (loc_i W + scale_i Z), Z ~ N(0, 1), W = sqrt(2 X) with X
//           at the points rule_x (weights rule_w) of a rule for Gamma(nu / 2)
//           (a standardised effect given theta and g: c W + Z sqrt(kinv));
//   kind 1: loc_i + scale_i T, T Student t with df degrees of freedom (a raw
//           effect given theta and g);
//   kind 2: sigma with 1 / sigma^2 ~ Gamma(df, rate loc_i) (scale, factor
//           and the rule unused).
// Components whose total weight is below 1e-13 are left out.
SEXP RquadEffectQuantiles(SEXP kind, SEXP w, SEXP loc, SEXP scale, SEXP factor, SEXP ruleX,
                          SEXP ruleW, SEXP df, SEXP p, SEXP start, SEXP step, SEXP tol);

// .Call("RquadEffectSummaries", y, units, flat, tested, axes, shape, scales,
//       tol, tol_q, theta_refine, posterior)
// y, units, flat, tested, shape, scales as for RquadEffectNodes; axes: a
// (k + 1) x 4 matrix, one row per axis (s, then u_1 .. u_k): the centre c,
// width w and range [lo, hi] of the axis, whose nodes are a = c + w sinh(v)
// at equal steps of v; tol, tol_q: the tolerances of the
// moments and of the quantiles' grid (below); theta_refine: the factor by
// which theta's density grid is finer than the quantiles' in s; posterior:
// whether to compute what summary()'s posterior table needs (the
// standardised effects' and sigma's quantiles, theta's density).
//
// The trapezoidal rule in v over the box where the weights are above e^-40
// of their largest on a grid of step 1/2, the steps halved until the
// estimated error of the posterior means and sds of the raw and marginal-sd
// effects is below tol of their sds: on a grid of step h along an axis, the
// changes d1 from its subgrid of step 2h and d2 from 2h to 4h give the
// error estimate d1^2 / d2 (d1 when d1 >= d2; the error falls exponentially
// with the step, the first change bounds the error of the coarser grid) with
// d1 below 100 tol. The quantiles' grid takes each axis's coarsest of h, 2h
// and 4h whose changes are below tol_q, halved along an axis while the CDF
// at a quantile on its subgrid of twice the step is off by more than 1e-3
// (QUANTILE_SUBGRID_TOL). Returns a list:
//   moments  (k x 6) raw_mean, raw_sd, marg_mean, marg_sd, d_mean, d_sd;
//   flat     the flat coefficients' posterior means (nf);
//   sigma    sigma's posterior mean and sd on the grid;
//   change   the largest estimated error (of the sds); converged: below tol;
//   steps, steps_q  the steps of v per axis, of the moments and quantiles;
//   quantiles  (3k x 2) the 2.5% and 97.5% quantiles of the raw, marginal-sd
//              and standardised effect of each effect in turn (the last
//              NA unless posterior);
//   sigma_q  sigma's (NA unless posterior);
//   theta_s, theta_w  (posterior) the nodes of s and theta's posterior
//              density in s there, up to a constant.
SEXP RquadEffectSummaries(SEXP y, SEXP units, SEXP flat, SEXP tested, SEXP axes, SEXP shape,
                          SEXP scales, SEXP tol, SEXP tolQ, SEXP thetaRefine, SEXP posterior);

} // extern "C"

#endif
