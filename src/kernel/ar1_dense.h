// ar1_dense.h: the AR(1) matrix forms as dense N x N arrays (kernel/ar1.cpp;
// column-major, both triangles filled): the precision at equal spacing, the
// covariance, and the precision at arbitrary lags. Exported with C linkage so
// that compiled test code and users' own compiled code can build the same
// matrices the models use.
#ifndef QUENBY_AR1_DENSE_H
#define QUENBY_AR1_DENSE_H

#include "host.h"

extern "C" {

// Tridiagonal inverse correlation of equally spaced observations: 1 at (0, 0)
// and (N-1, N-1), theta^2 + 1 on the rest of the diagonal, -theta beside it.
// ar1PrecisionFill zero-fills all N*N entries first; ar1PrecisionBand only
// rewrites the band (for callers that zero-filled once). N >= 2.
QUENBY_API void ar1PrecisionFill(double *P, int N, double theta);
QUENBY_API void ar1PrecisionBand(double *P, int N, double theta);

// theta^|i-j| / (1 - theta^2) for every (i, j).
QUENBY_API void ar1CovarianceFill(double *S, int N, double theta);

// Precision of observations at arbitrary time points: builds the lag
// covariance theta^lag(i,j) / (1 - theta^2) from the strict lower triangle of
// lagMatrix, inverts it in place with InvMatrixUpper (status not examined)
// and mirrors the upper triangle into the lower one.
QUENBY_API void ar1LagPrecision(double *S, int N, const int *lagMatrix, double theta);

} // extern "C"

#endif
