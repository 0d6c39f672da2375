// args.h: argument reading and checks at the .Call boundary (kernel/args.cpp).
#ifndef QUENBY_ARGS_H
#define QUENBY_ARGS_H

#include "host.h"

// Each raises an R error naming the argument before anything is allocated or
// drawn. Messages quote what was given and what was needed.

// Rf_asInteger(x); an NA is an error.
int argInt(SEXP x, const char *name);
// Rf_asReal(x); only a raw vector (which Rf_asReal cannot coerce) is an
// error, other values are unchecked (NaN propagates as the model allows).
double argReal(SEXP x, const char *name);
// First element of a double vector (not coerced); the type and a length of at
// least 1 are checked.
double argRealFirst(SEXP x, const char *name);
// REAL(x) / INTEGER(x) after a type check.
double *argRealArray(SEXP x, const char *name);
int *argIntArray(SEXP x, const char *name);

// `name` = value must be >= min: "`N` = 1, needs at least 2 (why)".
void checkAtLeast(int value, const char *name, int min, const char *why);
// x must have at least need elements; the reason is a printf format such as
// "N = %d", giving "`y` has 10 elements, N = 40 needs 40".
void checkLength(SEXP x, const char *name, R_xlen_t need, const char *why, ...)
    __attribute__((format(printf, 4, 5)));
// Every one of n values must be finite.
void checkFinite(const double *v, R_xlen_t n, const char *name);
// Two or more observed values of y (positions not in missIdx, which must
// already be checked) must not all be equal: the error variance of a constant series is
// 0, and the samplers would return NaN chains or stop on a singular
// covariance.
void checkNotConstant(const double *y, int N, const int *missIdx, int nMiss,
                      const char *name);
// missIdx: nMiss strictly ascending positions in 0 .. N-1, leaving at least
// one observed position when nMiss > 0.
void checkMissIdx(const int *missIdx, int nMiss, int N, const char *name);
// The series of a Gibbs sampler: y (N doubles, every entry finite, since the
// starting values use the placeholders at missing positions too, and not a
// constant series) and its missing positions (nMiss >= 0, as checkMissIdx).
void checkSampledSeries(SEXP y, int N, SEXP missIdx, int nMiss);
// Strictly increasing finite time points (n of them).
void checkIncreasingTimes(const double *t, R_xlen_t n, const char *name);
// A positive finite number.
void checkPositive(double value, const char *name);

// The relative tolerance of an integration: between 1e-14 and 0.1.
void checkRelTol(double tol);
// When progressEvery != 0: progressFn must be a function, rho an environment.
void checkProgress(SEXP progressFn, SEXP rho, int progressEvery);

#endif
