// prepare.h: a two-phase series read, checked and summarised at the front
// end, and laid out as the integrations and samplers take it
// (kernel/prepare.cpp). One call per step, O(N), no scratch beyond O(1):
// the values are read in place and every output vector is allocated once.
#ifndef QUENBY_PREPARE_H
#define QUENBY_PREPARE_H

#include "host.h"

// The moments of a series' observed values by phase, in the units of
// v = y * 2^-exponent less `shift`, the first observed v: an offset far
// larger than the spread then leaves the deviations exact (Sterbenz) and
// the means small, so that neither costs digits. Values of a size between
// PLAIN_SIZE_MIN and PLAIN_SIZE_MAX are taken as they are (exponent 0:
// every deviation above the checks' resolution, 1e-13 of the size, and
// every square and sum of 2^31 squares is then a normal double); others are
// first scaled by the power of two that takes max |y| into [0.5, 1), which
// is exact, so that no sum or square overflows or underflows for any finite
// y. Phase 0 is the baseline, any other phase value the treatment. Means
// and sums of squared deviations come from two passes over the values (the
// means, then the deviations with the corrected two-pass formula of Chan,
// Golub and LeVeque, 1983).
struct PhaseMoments {
    R_xlen_t n[2];   // observed values per phase
    double mean[2];  // their means, of v - shift
    double ss[2];    // their sums of squared deviations about the means
    double shift;    // the first observed v
    int exponent;    // the scaling: 0, or max |y| = m 2^exponent, m in [0.5, 1)
};

const double PLAIN_SIZE_MIN = 0x1p-400, PLAIN_SIZE_MAX = 0x1p400;

// The first of the two passes, where a caller reads the values anyway: per
// phase the count of observed values and the sum of y - shift, shift the
// first observed y (unscaled).
struct FirstSums {
    R_xlen_t n[2];
    double sum[2];
    double shift;
};

// Of the values y[i] that are not NA, each in phase phase[i] != 0; size =
// max |y| over them, finite and above 0. first: the first pass's sums
// (NULL: this routine takes them), used when the values are taken as they
// are.
PhaseMoments phaseMoments(const double *y, const int *phase, R_xlen_t N, double size,
                          const FirstSums *first);

extern "C" {

// .Call("RseriesPrepare", y1, y2, phase, copy, moments)
// The values of a series as the front end checks them, in one pass that
// also writes them and takes phaseMoments' first sums (and a second over
// the written values for the moments). y1, y2: numeric vectors (double, integer or
// logical; NA marks a missing value). Two parts (phase NULL): the series is
// y1 then y2, phase 0 for y1's values and 1 for y2's. One part (y2 NULL):
// the series is y1 with `phase`, an integer vector of one phase per value.
// copy (TRUE or FALSE): whether y1 itself may not serve as the series'
// values (it is no plain double vector); two parts always write a new one.
// Returns list(y, phase, nan, infinite, observed, missing, size, range,
// residual, centre, scale):
//   y, phase  the series (doubles) and its phases (integers, 0 baseline);
//   nan       c(first NaN position in y1, in y2), from 1; 0 where none (NA
//             is no NaN);
//   infinite  c(any infinite value in y1, in y2);
//   observed, missing  the counts of values not NA and NA, per phase
//             (baseline, treatment);
//   size, range  max |y| and max y - min y over the observed values (0 and
//             -Inf when none);
//   residual  the norm of the residuals of y / size about its phase means;
//   centre, scale  the mean and the sd (denominator n - 1) of the observed
//             values (phaseMoments), by which the layouts standardise them.
// The last three are NA where they are undefined: NaN or infinite values,
// size 0, or (scale) fewer than 2 observed values; and without `moments`
// (FALSE: the checks and counts alone, one pass).
SEXP RseriesPrepare(SEXP y1, SEXP y2, SEXP phase, SEXP copy, SEXP moments);

// .Call("RseriesLayout", y, units, phase, observed_only)
// y: N values (NA missing), units: their N time points, phase: N integers.
// The values standardised (y - centre) / scale by the mean and sd of the
// observed ones (computed as phaseMoments scales them; at least 2 observed
// values, not all 0), with their phases, their time points (rounded when
// every one is within 1e-8 of a whole number, relative beyond 1) and the
// phase contrasts x (-1/2 in phase 0, 1/2 else): of the observed values only
// (observed_only TRUE; the integrations) or of every value, NA kept (the
// Gibbs samplers). list(y, phase, units, centre, scale, x, equally_spaced):
// equally_spaced TRUE when the time points given back are whole and 1
// apart. The given phase and units vectors are given back themselves where
// the output equals them.
SEXP RseriesLayout(SEXP y, SEXP units, SEXP phase, SEXP observed_only);

// .Call("RseriesLineResidual", y, phase, units)
// The norm of the residuals of y / max |y| (observed values, NA missing)
// about its least-squares line in `units` within each phase (the trend
// model's fit at its design [1, x, t, x t]), for its degenerate-data check.
// At least 2 observed values per phase at distinct time points.
SEXP RseriesLineResidual(SEXP y, SEXP phase, SEXP units);

// .Call("RtrendDesign", phase, units, boundary)
// The trend model's design at N time points: the N x 4 matrix [1, x, t, x t]
// with the phase contrast x (-1/2 in phase 0, 1/2 else) and t = units -
// boundary, the time from the phase change; column 0 is all ones (the
// samplers add its coefficient without reading it).
SEXP RtrendDesign(SEXP phase, SEXP units, SEXP boundary);

// .Call("RvalueCodes", x, max_kinds)
// The distinct values of x (an integer, logical, double or character vector
// without NA; a factor by its codes) in the order of their first appearance,
// when there are at most max_kinds of them: list(code, first), code the
// 0-based index of each element's value among them (integers), first the
// 1-based position of each one's first appearance. NULL when there are more
// (the caller hashes). Doubles are equal as by ==, strings when they are the
// same cached string (the same text in two encodings counts twice: the
// caller merges distinct values whose labels are equal).
SEXP RvalueCodes(SEXP x, SEXP maxKinds);

} // extern "C"

#endif
