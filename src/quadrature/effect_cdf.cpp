// The posterior CDF of a standardised effect: P(Z + lambda S <= c) for
// Z ~ N(0, 1) and S = chi_nu / sqrt(nu) independent (pieces.h).
#include "quadrature.h"
#include <cmath>

// P(Z + lambda S <= c) from the noncentral t: the upper tail at lambda of a
// t with nu degrees of freedom and noncentrality c. Called with a
// non-negative first argument only (mirroring Z for lambda < 0), where pnt
// neither flips tails nor warns.
static double belowFromNoncentralT(double c, double lambda, double nu)
{
    return lambda >= 0.0 ? Rf_pnt(lambda, nu, c, 0, 0)
                         : 1.0 - Rf_pnt(-lambda, nu, -c, 0, 0);
}

double logEffectCdfNormal(double c, double lambda, double nu, int upper)
{
    // Z + lambda S as a normal variable with the mean and variance of S to
    // order 1 / nu.
    const double m = lambda * (1.0 - 0.25 / nu), sdv = std::sqrt(1.0 + lambda * lambda * 0.5 / nu);
    return Rf_pnorm5(c, m, sdv, upper ? 0 : 1, 1);
}

void logIntervalProbs(double lo, double hi, double sd, double lambda, double nu,
                      double *logIn, double *logOut)
{
    const double cl = lo / sd, ch = hi / sd;
    // P(<= lo) and P(<= hi) from the noncentral t where it is exact.
    const bool exact = nu <= 4e5 && (cl == R_NegInf || std::fabs(cl) <= 37.0) &&
                       (ch == R_PosInf || std::fabs(ch) <= 37.0);
    if (exact) {
        const double below = cl == R_NegInf ? 0.0 : belowFromNoncentralT(cl, lambda, nu);
        const double belowHi = ch == R_PosInf ? 1.0 : belowFromNoncentralT(ch, lambda, nu);
        const double in = belowHi - below, out = below + (1.0 - belowHi);
        *logIn = std::log(in > 0.0 ? in : 0.0);
        *logOut = std::log(out > 0.0 ? out : 0.0);
        return;
    }
    // Outside pnt's exact range: the normal form.
    const double below = cl == R_NegInf ? 0.0 : std::exp(logEffectCdfNormal(cl, lambda, nu, 0));
    const double above = ch == R_PosInf ? 0.0 : std::exp(logEffectCdfNormal(ch, lambda, nu, 1));
    const double in = 1.0 - below - above;
    *logIn = std::log(in > 0.0 ? in : 0.0);
    *logOut = std::log(below + above);
}
