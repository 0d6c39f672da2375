// priordraw.h: the draw of theta from its Beta prior in the Monte Carlo
// averages over the priors (notrend/mc.cpp, notrend/mcdraws.cpp,
// trendml/mcar.cpp).
#ifndef QUENBY_PRIORDRAW_H
#define QUENBY_PRIORDRAW_H

#include "host.h"
#include <cmath>

// theta ~ Beta(shape1, shape2) by Rf_rbeta (the same random numbers, the
// same draws), except that a draw rounded to exactly 1 is returned as the
// largest double below 1, 1 - 2^-53 (thetaAtLimit, which the closed-form
// entries apply to a theta of 1 as well). A prior whose second shape is small
// puts much of its mass within 1e-16 of 1 (Beta(1, 0.05): about a sixth),
// where Rf_rbeta returns 1 itself; the stationary AR(1) forms are 0 / 0 at
// theta = 1 (the variance of the first error is infinite), while the
// likelihood with the level integrated out is continuous up to 1 and at
// 1 - 2^-53 agrees with its limit there to rounding. Must run inside
// GetRNGstate / PutRNGstate.
inline double thetaAtLimit(double theta)
{
    return theta == 1.0 ? std::nextafter(1.0, 0.0) : theta;
}
inline double priorThetaDraw(double shape1, double shape2)
{
    return thetaAtLimit(Rf_rbeta(shape1, shape2));
}

#endif
