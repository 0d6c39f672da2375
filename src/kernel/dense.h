// dense.h: the dense symmetric-matrix kernel on BLAS and LAPACK
// (kernel/dense.cpp): inverse, determinant, quadratic forms, multivariate
// normal draws; part of the C interface. The samplers and integrations do
// not use it; it serves the plain routines and the tests.
#ifndef QUENBY_DENSE_H
#define QUENBY_DENSE_H

#include "host.h"

extern "C" {

// The smaller of a and b (a when equal).
QUENBY_API int minc(int a, int b);

// A (n x n) is replaced by its inverse through an LU factorisation
// (dgetrf/dgetri); the LAPACK statuses are ignored. Reads and writes all of A.
QUENBY_API void inverse(double *A, int n);

// Determinant (giveLog = 0) or log-determinant (giveLog != 0) of the leading
// n x n block of A (leading dimension lda) through the Cholesky factor of its
// upper triangle. A is not changed. On a failed factorisation it prints
// "Cholesky decomposition in matrixDet() returned nonzero info %d.\n" and
// returns the sum over the diagonal the factorisation left.
QUENBY_API double matrixDet(const double *A, int n, int lda, int giveLog);

// v' A v as |U v|^2 with A = U'U (upper triangle of A only). The factorisation
// status is not examined, so a semi-definite A whose last pivot vanishes still
// gives the quadratic form up to rounding.
QUENBY_API double quadform(const double *v, const double *A, int n, int incv, int lda);

// v' A v by the plain product A v; all of A is read.
QUENBY_API double quadform2(const double *v, const double *A, int n, int incv, int lda);

// outMat (p x p) = alpha B' A B for B (n x p) and A (n x n). If invert != 0,
// outMat is then replaced by its inverse (InvMatrixUpper) and its upper
// triangle mirrored into the lower one, leaving it exactly symmetric.
QUENBY_API void quadformMatrix(const double *B, const double *A, int n, int p,
                               double *outMat, double alpha, int invert);

// Upper triangle of A (n x n) replaced by the upper triangle of A^-1 through
// dpotrf/dpotri on "U"; the strict lower triangle is left as it was. Returns
// the status of dpotrf.
QUENBY_API int InvMatrixUpper(double *A, int n);

// One draw from N(mu, Sigma) written over mu (lower triangle of Sigma only).
// Raises "Nonzero info from dpotrf: Sigma matrix is not positive-definite"
// before drawing anything when Sigma is not positive definite. Draws n
// standard normals in index order; must run inside GetRNGstate/PutRNGstate.
QUENBY_API void rmvGaussianC(double *mu, const double *Sigma, int n);

// Diagnostic printers: a matrix row by row, a vector on one line.
QUENBY_API void debugPrintMatrix(const double *A, int nrow, int ncol);
QUENBY_API void debugPrintVector(const double *v, int n);

} // extern "C"

// Copies the upper triangle of A (n x n) into its strict lower triangle:
// A(j, i) = A(i, j) for every i < j.
void mirrorUpper(double *A, int n);

#endif
