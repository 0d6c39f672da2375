// host.h: what every source of the library includes first: R's headers with
// R_NO_REMAP (Rf_ names only), BLAS and LAPACK with FCONE for character
// arguments, QUENBY_API (C linkage and default visibility mark the routines of
// the C interface for other packages' compiled code) and scratch from R_alloc.
//
// Conventions of the library
// - Matrices are column-major double arrays: (i, j) at i + j * rows.
// - Scratch comes from R_alloc and is released with vmaxget/vmaxset inside
//   the routine that takes it, so loops of many sweeps do not grow the heap.
//   The n x n copies of quadform and rmvGaussianC come from R_chk_calloc and
//   are freed before the routine returns or raises an error.
// - No C++ object with a destructor is alive across a call into R that can
//   raise an error or an interrupt.
#ifndef QUENBY_HOST_H
#define QUENBY_HOST_H

#define R_NO_REMAP
#define STRICT_R_HEADERS
#define USE_FC_LEN_T
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <R_ext/Utils.h>
#include <cmath>
#ifndef FCONE
#define FCONE
#endif

#define QUENBY_API __attribute__((visibility("default")))

// Scratch of n doubles from R_alloc (released with the caller's vmax mark or
// at the end of the .Call).
double *scratch(size_t n);
int *scratchInt(size_t n);
// n doubles: buf (the caller's own, of cap doubles) when it is large enough,
// otherwise scratch(n). For the small work arrays of the integration rules,
// which are taken hundreds of thousands of times per call and would cost
// more on R's heap than the rules' arithmetic.
inline double *scratchSmall(double *buf, size_t cap, size_t n)
{
    return n <= cap ? buf : scratch(n);
}

#endif
