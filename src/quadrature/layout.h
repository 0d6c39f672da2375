// layout.h: the series as the integrations take it, in one pass over the
// values (quadrature/layout.cpp).
#ifndef QUENBY_LAYOUT_H
#define QUENBY_LAYOUT_H

#include "kernel.h"

extern "C" {

// .Call("RquadLayout", y, units, phase)
// y: N values, NA for a missing one; units: their N time points; phase: N
// integers (0 the baseline). The observed values standardised as
// standardise() in R/series.R writes them (m0 = max |y|, z = y / m0 - mean(y
// / m0), divided by sd(z); sums in long double as R's mean() and sum()), with
// their phases and time points (rounded when every one is within 1e-8 of a
// whole number, relative beyond 1) and the phase contrasts x (-1/2 in phase
// 0, 1/2 else): list(y, phase, units, centre, scale, x).
SEXP RquadLayout(SEXP y, SEXP units, SEXP phase);

// .Call("RseriesVariation", y, phase)
// Over the observed values of y (N, NA missing) with their phases (N
// integers): c(size = max |y|, range = max - min, residual = the norm of the
// residuals of y / size about its two phase means, observed = their number).
SEXP RseriesVariation(SEXP y, SEXP phase);

// .Call("RseriesTimes", time, phase)
// time: N doubles; phase: N integers. list(status, ends): status 0 when the
// time points are finite and strictly increasing, 1 when one is NA or not
// finite, 2 when finite but not strictly increasing; ends the positions k
// (from 1) where phase[k + 1] differs from phase[k], as which(diff(phase) !=
// 0) gives them.
SEXP RseriesTimes(SEXP time, SEXP phase);

} // extern "C"

#endif
