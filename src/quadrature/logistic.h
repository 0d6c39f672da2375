// logistic.h: the coordinates the integrations run in
// (quadrature/logistic.cpp): theta's logistic coordinate s with its Beta prior,
// the log of a prior variance with its inverse-gamma prior, and signed sums in
// log space.
#ifndef QUENBY_LOGISTIC_H
#define QUENBY_LOGISTIC_H

#include "host.h"

// A point of the logistic coordinate s of theta in (0, 1): theta = 1 / (1 +
// e^-s), its complement 1 - theta and both logs, each computed without
// rounding 1 - theta through theta (so theta within 1e-16 of 1 keeps its
// digits).
struct LogisticPoint {
    double theta, comp, logTheta, logComp;
};
LogisticPoint logisticPoint(double s);

// log of the Beta(shape1, shape2) density of theta times dtheta/ds: the
// prior of theta in the logistic coordinate, finite for every shape.
double logBetaPriorLogistic(const LogisticPoint *p, double shape1, double shape2);

// log density of w = log(g / r^2) for g ~ InvGamma(1/2, r^2 / 2) (the same for
// every prior scale r); the second form takes e^w from a caller that has it
// (for g = r^2 e^w).
inline double logInvGammaPriorLogExp(double w, double ew)
{
    return -0.5 * std::log(2.0 * M_PI) - 0.5 * w - 0.5 / ew;
}
inline double logInvGammaPriorLog(double w) { return logInvGammaPriorLogExp(w, std::exp(w)); }

// log |a + b| for a = sa e^la and b = sb e^lb (signs -1, 0, +1); its sign in
// *sign.
double logAddSigned(double la, double sa, double lb, double sb, double *sign);

// Beyond s = 700, 1 - theta = e^-s nears the underflow (e^-745): the AR(1)
// forms are taken at s = 700, where theta is 1 to 1e-304 and they have
// reached their limit; the prior of theta is still taken at s.
const double QUAD_S_FORMS = 700.0;

// The Beta(shape1, shape2) prior of theta in s: its mode log(shape1 /
// shape2) and its sd sqrt(trigamma(shape1) + trigamma(shape2)).
double betaLogisticMode(double shape1, double shape2);
double betaLogisticSd(double shape1, double shape2);

// Below this prior sd in s (both shapes above about 2e8) theta is pinned: the
// prior's log density, of size 1/sd^2 at a unit of s, loses the digits of its
// own peak (1e-8 of it at this sd) and the rules over s could not place nodes
// inside a peak that narrow beside s's own rounding.
const double QUAD_MIN_PRIOR_SD = 1e-4;

// The start of a .Call that integrates over theta: raises an R error naming
// the shapes when their prior pins theta (sd in s below QUAD_MIN_PRIOR_SD),
// sets the peak searches' range (peak.h) to take in the prior's mode
// wherever it lies (shapes far apart put it beyond theta = 1 - 1e-16, say)
// and starts the evaluation budget (budget.h).
void thetaPriorBegin(double shape1, double shape2);

#endif
