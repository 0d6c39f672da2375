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

#endif
