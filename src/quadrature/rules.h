// rules.h: the integration rules for vector integrands in log space.
// Gauss-Kronrod (quadrature/gauss_kronrod.cpp): quadAdaptive. The
// double-exponential rule (quadrature/double_exponential.cpp), named by its
// map: quadDESinhSinh (the real line, tails down to a power), quadDESinh
// (exponential tails: theta's logistic coordinate; sinh-sinh where a tail is
// slower), quadDEExp (linear to the left, exponential to the right: the log
// of a prior variance, centred by a scan). Each may freeze components that
// have met their tolerance (QuadFreeze); quadDEExp also sums riders, components
// given as ratios to component 0.
#ifndef QUENBY_RULES_H
#define QUENBY_RULES_H

#include "budget.h"
#include "logistic.h"

// A vector integrand in log space: at x, for each of its nc components,
// logf[c] = log |f_c(x)| and sgn[c] = +1, -1 or 0 (for f_c(x) = 0).
typedef void (*QuadIntegrand)(double x, void *ctx, double *logf, double *sgn);

// A log upper bound of a scan's function (its component 0) at every point of
// [x, inf), +Inf where there is none: past the prior's mode, say, a marginal
// likelihood with its residual at the smallest it can reach.
typedef double (*QuadCeiling)(double x, void *ctx);

// Freezing: a rule may stop summing a component that has met its tolerance
// at a level; the component keeps that level's value and error estimate, and
// the integrand, reading `summed`, may leave it out (sign 0). `rule` says
// when:
//  QUAD_FREEZE_REST: once every controlled component but component 0 has
//    met its tolerance while component 0 has not, every component but 0 at
//    once (quadFirstAlone then holds: an integrand may compute component 0
//    alone; the companions of a marginal likelihood, wanted to 1e-5, need
//    one halving less than it at 1e-6);
//  QUAD_FREEZE_EACH: each controlled component c (c < nControl) as soon as
//    it has met its tolerance, with its one companion, its error bound, at
//    nControl + c (components that are integrals of their own).
// summed: nc flags, the caller's storage, 1 for a component still summed;
// the rule sets them all to 1 when it starts and when it returns.
enum QuadFreezeRule { QUAD_FREEZE_REST, QUAD_FREEZE_EACH };
struct QuadFreeze {
    QuadFreezeRule rule;
    unsigned char *summed;
};

// Under QUAD_FREEZE_REST, whether the rule sums component 0 alone.
inline bool quadFirstAlone(const unsigned char *summed) { return !summed[1]; }

// Results per component, in log space: log |integral|, its sign and the log
// of the error estimate: the sum over the panels of QUADPACK's estimate
// (|Kronrod - Gauss| scaled by the integrand's spread over the panel), which
// for smooth integrands is far above the error of the Kronrod values
// returned.
struct QuadResult {
    double *logValue, *sign, *logError;  // nc each, the caller's storage
    int evaluations, panels, converged;
};

// Globally adaptive 15-point Gauss-Kronrod integration of the nc components
// over the panels between consecutive breaks (nBreaks ascending points). The
// panel whose error is the largest share of a controlled component's allowed
// error (relTol[c] times its integral for the components c = 0 .. nControl-1,
// or e^logAbsErr where that is larger: an error the caller can neglect) is
// bisected until every controlled component meets its tolerance or
// maxPanels panels exist
// (converged = 0). Each component is summed relative to its own running
// maximum, so components of very different size (a probability of 1e-300
// beside one of 1) are each integrated to relative accuracy. A component is
// sgn[c] e^logf[c], and sgn[c] may be any non-negative factor within a few
// hundred of 1 in log (an integrand in log space then spares a logarithm of
// a Jacobian). Scratch from R_alloc, released before return; f may call
// quadAdaptive itself. The error estimate of a panel that misses a narrow
// part of the mass can be as small as its value: with an absolute floor the
// breaks must resolve every such part (refinement relative to the integral
// would find it).
void quadAdaptive(QuadIntegrand f, void *ctx, int nc, int nControl,
                  const double *relTol, double logAbsErr, int maxPanels,
                  const double *breaks, int nBreaks, QuadResult *out);

// The integral over the real line of the nc components by the trapezoidal
// rule in t for x = centre + scale sinh(pi/2 sinh t) (double-exponential
// quadrature): the terms fall double exponentially in t, so the sum is
// truncated where they are below e^-10 of the finest controlled tolerance
// of the largest (e^-50 at the least; what it leaves out enters the error
// estimates), and each halving of
// the step roughly doubles the number of correct digits. The step is halved
// from 1/2 (at least once) until the error estimate of every controlled
// component is at most relTol[c] of itself, or maxLevel halvings were made
// (converged = 0). The estimate, with e1 and e2 the changes over the last one
// and two halvings, is 10 e1^2 / e2 (the digits doubling: Bailey's estimate
// with a safety factor), between 1e-2 e1 (1e-1 e1 after the second halving)
// and e1; after the first halving, e1, which meets a tolerance only while no
// controlled component changed by over 100 times it. centre and scale should
// be the peak and width of the integrand.
// panels holds the number of halvings. freeze: null, or which components
// the rule may stop summing (QuadFreeze).
void quadDESinhSinh(QuadIntegrand f, void *ctx, int nc, int nControl,
            const double *relTol, double centre, double scale, int maxLevel,
            QuadResult *out, const QuadFreeze *freeze);

// The estimate a double-exponential rule makes after its second halving,
// with e1 and e2 the changes over the last one and two halvings:
//  QUAD_SECOND_RATIO: 10 e1^2 / e2, no less than 1e-1 e1 (the rules'
//    default: a second halving has been seen to gain under a digit after a
//    first of three or four, a coarse sum lucky in its cancellation or a
//    rule over w stalling on a shoulder);
//  QUAD_SECOND_GEOMETRIC: e1^2 / e2, no less than 1e-2 e1: the error of a
//    sum whose digits grow by no more than over the last halving (exact for
//    geometric convergence, above the error where the gains grow, as the
//    double-exponential sums' do). For the rules over theta of the trend
//    models, smooth single peaks about the centre and scale of their own
//    search: at N = 1e3 to 1e5 the main pass's changes are 2e-2, 1.6e-4 and
//    2e-9 over three halvings (e1^2 / e2 = 1.3e-6 after the second, 600
//    times the change the third shows), a slope's remote probability's
//    3.6e-2, 1.1e-3 and 1.9e-5 (3.5e-5, twice it).
enum QuadSecond { QUAD_SECOND_RATIO, QUAD_SECOND_GEOMETRIC };

// quadDESinhSinh over theta's logistic coordinate s, whose integrand falls
// exponentially in both tails (e^(shape1 s) and e^(-shape2 s) from the Beta
// prior) unless the likelihood holds a tail up: the map x = centre + scale
// sinh(t) from a step of 1 (the estimate as for quadDESinhSinh, 1e-2 e1 at least,
// available one halving earlier), and where its terms have not fallen below
// the truncation's level at |t| = 6 (a tail slower than the map's reach: shapes far below 1,
// a likelihood that stays up as theta nears 1) quadDESinhSinh's sinh-sinh map.
void quadDESinh(QuadIntegrand f, void *ctx, int nc, int nControl, const double *relTol,
                double centre, double scale, int maxLevel, QuadResult *out,
                const QuadFreeze *freeze);
// quadDESinh with the estimate after the second halving chosen (quadDESinh:
// QUAD_SECOND_RATIO).
void quadDESinhWith(QuadIntegrand f, void *ctx, int nc, int nControl, const double *relTol,
                    double centre, double scale, int maxLevel, QuadResult *out,
                    const QuadFreeze *freeze, QuadSecond second);

// quadDESinhSinh over the log of a prior variance (or any coordinate whose integrand
// is negligible below `from`, falls double exponentially below its peak and
// at least exponentially above it), with the map x = centre + scale (e^t - 1
// + t) (linear to the left, exponential to the right; the estimate as for
// quadDESinhSinh, the first step 5.1 / log(2 / tol) for the finest controlled
// tolerance, 1/2 at the most): the peak of component 0 from a scan in
// steps of 2 upwards from `from` to where it has fallen e^-46 past its
// maximum, or to where `ceiling` (may be null) says nothing further right
// can rise above it; the width from the second difference there (clamped to
// [0.5, 4]). *scanned: the evaluations of the scan. The scan evaluates
// `scan` (with scanCtx; component 0 only), a cheap stand-in for an f that is
// itself an integral, or f when null; `ceiling` takes scanCtx too. Where
// the scan's maximum is below `negligible` + 20 (the integral cannot matter
// to the caller, whose integrands may be cut at `negligible`) one halving is
// made, without error control, and elsewhere an error estimate below
// e^(negligible + 20) meets the tolerance whatever its relative size; where
// the integrand is -Inf everywhere, the result is zero.
// The components from nLog on (nLog = nc: none) are riders of component 0:
// f writes in logf[c] (c >= nLog) the ratio f_c / f_0 itself, not its log (0
// where it has none), and each is summed as f_0's term times that ratio, on
// f_0's reference. For companions such as posterior moments, whose ratios to
// the marginal likelihood are plain products: no logarithm in f and no
// exponential per rider and node.
// freeze as for quadDESinhSinh (unused where the integral cannot matter).
void quadDEExp(QuadIntegrand f, void *ctx, int nc, int nLog, int nControl,
               const double *relTol, double from, QuadResult *out, int *scanned,
               QuadIntegrand scan, void *scanCtx, QuadCeiling ceiling, double negligible,
               const QuadFreeze *freeze);

// An integrand's components at a point where it has no mass: the nLog
// components in log space at -Inf with sign 0, the riders (quadDEExp's)
// from nLog to n at the ratio 0.
void quadZero(double *logf, double *sgn, int n, int nLog);

// A rule's n results as the terms of an integrand over another variable:
// log values and signs in logf[0 .. n-1] and sgn, log error bounds at
// logf[errorAt ..] (sign 1 where finite).
void quadResultTerms(const QuadResult *r, int n, double *logf, double *sgn, int errorAt);

#endif
