// layout.h: the time check of a series and its phase changes
// (quadrature/layout.cpp).
#ifndef QUENBY_LAYOUT_H
#define QUENBY_LAYOUT_H

#include "kernel.h"

extern "C" {

// .Call("RseriesTimes", time, phase)
// time: N doubles; phase: N integers. list(status, ends): status 0 when the
// time points are finite and strictly increasing, 1 when one is NA or not
// finite, 2 when finite but not strictly increasing; ends the positions k
// (from 1) where phase[k + 1] differs from phase[k], as which(diff(phase) !=
// 0) gives them.
SEXP RseriesTimes(SEXP time, SEXP phase);

} // extern "C"

#endif
