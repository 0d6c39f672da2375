// checks.h: range checks of the .Call entry points' arguments, beyond the
// type and length checks of kernel.h (argInt, argRealArray, checkLength,
// checkFinite, checkPositive, ...). Each raises an R error naming the
// argument and saying what was given and what was needed, before the entry
// point allocates or draws anything.
#ifndef QUENBY_CHECKS_H
#define QUENBY_CHECKS_H

#include "args.h"

// An autocorrelation of a stationary AR(1), or 1 (where the closed forms
// take their limit): -1 < theta <= 1 (NaN is not). The priors' support is
// [0, 1]; the closed forms hold for negative theta as well.
void checkTheta(double theta, const char *name);

// The sd of the Metropolis proposal for theta: finite and at least 0 (0
// keeps theta at its start; a negative or NaN sd made every chain value NaN).
void checkProposalSd(double sd, const char *name);

// The two shapes of theta's Beta prior: positive finite numbers.
void checkThetaShapes(double shape1, double shape2, const char *name1,
                      const char *name2);

// A tail flag: 0 or 1.
void checkFlag(int value, const char *name);

// Interval bounds: numbers, not NaN (infinite bounds are half-lines; bounds
// in the wrong order give the negative "probability" hi - lo of their
// cumulative probabilities, as documented for the samplers' summaries).
void checkIntervalBounds(double lo, double hi, const char *loName, const char *hiName);

// The time distances read from lagMatrix (N x N, length checked): each
// entry of the strict lower triangle a distance of at least 1 between two
// observations (NA is not).
void checkLagMatrix(const int *lagMatrix, int N, const char *name);

// No element of v (n of them) is NaN or NA; infinite values may be.
void checkNotNaN(const double *v, R_xlen_t n, const char *name);

#endif
