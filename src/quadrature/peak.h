// peak.h: the peak and scale search over theta's logistic coordinate
// (quadrature/peak.cpp) and the integration of a mass whose peak lies apart
// from the marginal likelihood's (quadrature/remote.cpp).
#ifndef QUENBY_PEAK_H
#define QUENBY_PEAK_H

#include "rules.h"
#include "cutoffs.h"

// The range of the logistic coordinate s = log(theta / (1 - theta)) searched
// for the peak of an integrand over theta.
#define QUAD_S_LO (-40.0)
#define QUAD_S_HI 36.0

// The range the peak searches take, [QUAD_S_LO, QUAD_S_HI] widened to the
// Beta prior's mode +- QUAD_S_PRIOR_REACH (thetaPriorBegin sets it per call;
// a prior whose mode lies beyond theta = 1 - 1e-16 holds the posterior
// there).
struct QuadSearchRange {
    double lo, hi;
};
extern QuadSearchRange quadSearch;
// In s about the prior's mode: the Beta prior in s falls at least like e^-|u|
// with the smaller shape (1 at a shape of 1), e^-20 at 20 units.
const double QUAD_S_PRIOR_REACH = 20.0;

// 1 where the integrand over s is taken as 0: NaN, and beyond QUAD_S_FORMS
// unless the prior's mode lies within QUAD_S_PRIOR_REACH of it (there the
// integrand is e^(-shape2 s) of the rest, with 1 - theta below 1e-304).
inline int thetaOutOfReach(double s)
{
    return std::isnan(s) || (!(s < QUAD_S_FORMS) && quadSearch.hi <= QUAD_S_FORMS);
}

// Peak of h (a log integrand over s) on [quadSearch.lo, quadSearch.hi] by a grid of
// step 1 and golden section around its best point, its scale 1 /
// sqrt(-h'') from second differences (at most 4) and h there.
void logisticPeak(double (*h)(double, void *), void *ctx, double *peak,
                  double *scale, double *value);
// The same from a grid of step 2 and a golden section down to 1e-2, about
// half the evaluations: for an h that is itself costly (an integral) and
// whose peak only centres a double-exponential rule, which tolerates a
// centre off by a fraction of its scale.
void logisticPeakCoarse(double (*h)(double, void *), void *ctx, double *peak,
                        double *scale, double *value);

// The peak and scale of h about the best point sBest (value best) of a
// search in steps of `step`: golden section around it down to a bracket of
// `width`, the scale from the second difference.
void peakRefine(double (*h)(double, void *), void *ctx, double sBest, double best,
                double step, double width, double *peak, double *scale, double *value);

// A log mass over s that `mass` gives at each s (its log value and the log
// error bound of its computation there; -Inf where there is none), integrated
// by quadDESinhSinh with nodes placed by its own peak: for a probability whose mass
// over theta lies apart from the marginal likelihood's. Writes the log
// integral, its sign and its log error bound (the rule's plus the integrated
// bounds). Its peak from steps out from `start` (the marginal likelihood's
// peak), 2 and doubling up to 16 once past the best, until the mass has
// fallen e^-20 below the best seen, and the parabola through the best point
// and its neighbours at distance 1, then Newton's steps from second
// differences at the scale found (a step that lands lower halved back) until
// the peak moves by under a quarter of it. The rule is quadDESinh's, or,
// where the search found one tail over three times as long as the other,
// the exponential map of the rules over w (turned round for a long left
// tail). quadRemote passes `mass` a log floor: an error below e^logFloor in
// the mass at s is negligible; and `search`, 1 during the search for the
// peak, which needs the mass to a few digits only (its floor e^-30 of the
// largest mass seen, -Inf before the first). Returns 1 when the rule met
// relTol.
typedef void (*QuadMass)(double s, void *ctx, double logFloor, int search, double *logValue,
                         double *logBound);
// The log floor of the error at each node of a rule over theta whose
// integral is wanted to relTol of itself, from the integrand's log value
// logPeak at its peak: the integral's error budget is relTol of about that
// value times the peak's width (a few tenths in s); e^-8 of that value at
// each of the rule's nodes (whose weights add up to at most a hundred or so
// units of s) spends a tenth of it at the most.
inline double logNodeFloor(double logPeak, double relTol)
{
    return logPeak + std::log(relTol) - 8.0;
}
// A probability's mass is remote (for quadRemote) when its conditional value
// at the marginal likelihood's mode is below e^-20 of the total there.
inline int isRemote(double logMass, double logTotal)
{
    return !(logMass - logTotal >= -QUAD_REMOTE_SHARE);
}
int quadRemote(QuadMass mass, void *ctx, double relTol, double start, double *logValue,
               double *sign, double *logBound);
// quadRemote with the estimate of its rule after the second halving chosen
// (QuadSecond) and its search (quadRemote: QUAD_SECOND_RATIO and
// QUAD_REMOTE_REACH, as described above). QUAD_REMOTE_FALL, the trend
// models' search: a tail is also long where the mass falls over three times
// slower on its side than on the other (by under e^-40 over the walk), and a
// Newton's step that lands within e^-1e-3 of where it started ends the
// search (halving it back only refines a centre already within a small
// fraction of the scale).
enum QuadRemoteSearch { QUAD_REMOTE_REACH, QUAD_REMOTE_FALL };
int quadRemoteWith(QuadMass mass, void *ctx, double relTol, double start, double *logValue,
                   double *sign, double *logBound, QuadSecond second,
                   QuadRemoteSearch search);

#endif
