// scale.h: the integral over the error scale at fixed standardised effects
// (quadrature/scale.cpp), directly and from a table per nu.
#ifndef QUENBY_SCALE_H
#define QUENBY_SCALE_H

#include "rules.h"

// The integral over the error scale at fixed standardised effects
// (scale.cpp): log of int_0^inf tau^(nu-1) exp(-(C tau^2 - 2 L tau +
// Q) / 2) dtau less log(Gamma(nu / 2) 2^(nu / 2 - 1)), so that L = Q = 0
// gives -(nu / 2) log C. C = y'Ry, L = d'X'Ry, Q = d'X'RXd (Q >= L^2 / C).
// For a whole nu (up to 10^5) by a recurrence, to about 1e-14 relative;
// otherwise by the double-exponential rule to relTol. Its error bound in
// *logErr, the integrand evaluations added to *evaluations (unless null);
// -Inf for C <= 0.
double logScaleIntegral(double nu, double C, double L, double Q, double relTol,
                        double *logErr, int *evaluations);

// With nu / sigma^2 ~ chi^2_nu / Q (the posterior of the error scale at
// fixed prior variances): E[S] for S = chi_nu / sqrt(nu), in *ES, and
// E[sigma] / sqrt(Q), in *ESig (+Inf for nu <= 1).
void scaleMeans(double nu, double *ES, double *ESig);

// The same by Laplace's method in log tau (no quadrature): for locating
// peaks over theta, where the shape matters and not the last digits.
double logScaleLaplace(double nu, double C, double L, double Q);

// K_nu(lambda) = log int_0^inf v^(nu-1) exp(-(v - lambda)^2 / 2) dv for one
// nu and many lambda: quintic Hermite interpolation (K, K', K'' at grid
// points of step h) in cells filled on first use, each checked against the
// direct value at its midpoint (to 1e-11) before it is trusted; a cell that
// fails, and any lambda off the grid, is computed directly. Storage from
// R_alloc.
struct ScaleTable {
    double nu, h, invH, logConst;
    int n, half;           // grid points lambda_k = (k - half) h, k < n
    double *f;             // K, h K', h^2 K'' per point (NaN: not yet)
    double *coef;          // per checked cell, the quintic's 6 coefficients in t
    unsigned char *cell;   // 0 unchecked, 1 interpolated, 2 direct
    int direct;            // direct evaluations made
};
ScaleTable scaleTableBegin(double nu);
double scaleTableLog(ScaleTable *T, double lambda);

// .Call("RlogScaleIntegral", nu, C, L, Q, relTol) -> logScaleIntegral at the
// pairs (L[i], Q[i]).
extern "C" QUENBY_API SEXP RlogScaleIntegral(SEXP nu, SEXP C, SEXP L, SEXP Q, SEXP relTol);
// .Call("RlogScaleTable", nu, lambda) -> cbind(from the table, direct), for
// checking the table.
extern "C" QUENBY_API SEXP RlogScaleTable(SEXP nu, SEXP lambda);

#endif
