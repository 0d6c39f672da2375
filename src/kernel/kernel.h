// kernel.h: the numerical kernel and host frame of Quenby.
//
// Everything the model folders (notrend/, trend/, trendml/) share lives
// behind this header: how an R argument is read and checked, the loop frame
// with its interrupt check and progress callback, log-space sums, the dense
// symmetric-matrix algebra on BLAS and LAPACK, multivariate normal draws, the
// AR(1) matrix forms and the two steps both samplers take in the same way
// (the Metropolis move on theta and the conditional draw of missing values).
//
// Conventions
// - Matrices are column-major double arrays: (i, j) at i + j * rows.
// - Routines whose names the package exports (the plain routines R users may
//   call from their own compiled code) have C linkage and default
//   visibility; everything else is internal to the library.
// - Scratch comes from R_alloc and is released with vmaxget/vmaxset inside
//   the routine that takes it, so loops of many sweeps do not grow the heap.
//   The n x n copies of quadform and rmvGaussianC come from R_chk_calloc and
//   are freed before the routine returns or raises an error.
// - No C++ object with a destructor is alive across a call into R that can
//   raise an error or an interrupt.
#ifndef QUENBY_KERNEL_H
#define QUENBY_KERNEL_H

#define R_NO_REMAP
#define STRICT_R_HEADERS
#define USE_FC_LEN_T
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <R_ext/Utils.h>
#ifndef FCONE
#define FCONE
#endif

#define QUENBY_API __attribute__((visibility("default")))

extern "C" {

// ---------------------------------------------------------------------------
// Log-space arithmetic
// ---------------------------------------------------------------------------

// log(1 + x). Raises "Attempt to compute log(1+x) on x<=-1!" for x <= -1.
// For |x| <= 0.375 a rational approximation of 2 atanh(x / (2 + x)) is used;
// the operations are evaluated in a fixed order so results agree bit for bit.
QUENBY_API double LogOnePlusX(double x);

// log(1 + exp(x)), with x returned as is above ln 2^52 and LogOnePlusX(exp(x))
// at and below ln 0.25.
QUENBY_API double LogOnePlusExpX(double x);

// log(sum_k exp(logValues[k])), accumulated in index order with the running
// value as reference point (no shift by the maximum). n = 0: -Inf, the log of
// an empty sum; no element is read.
QUENBY_API double logSumExpLogs(const double *logValues, int n);

// logSumExpLogs(logValues, n) - log(n). n = 0: NaN (the mean of nothing is
// undefined); no element is read.
QUENBY_API double logMeanExpLogs(const double *logValues, int n);

// .Call entry: RLogMeanExpLogs(values, count) -> double(1).
QUENBY_API SEXP RLogMeanExpLogs(SEXP values, SEXP count);

// ---------------------------------------------------------------------------
// Dense matrix kernel
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Small helpers of the kernel (internal linkage to the library)
// ---------------------------------------------------------------------------

// Copies the upper triangle of A (n x n) into its strict lower triangle:
// A(j, i) = A(i, j) for every i < j.
void mirrorUpper(double *A, int n);

// Scratch of n doubles from R_alloc (released with the caller's vmax mark or
// at the end of the .Call).
double *scratch(size_t n);
int *scratchInt(size_t n);

// ---------------------------------------------------------------------------
// AR(1) matrix forms (N x N, column-major, both triangles filled)
// ---------------------------------------------------------------------------
// Exported with C linkage so that compiled test code and users' own compiled
// code can build the same matrices the models use.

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

// ---------------------------------------------------------------------------
// Steps both samplers take in the same way
// ---------------------------------------------------------------------------

// Sample mean (each y(i)/N added in index order) and variance
// (sum y^2 - (mean * N) * mean) / (N - 1) of all N entries of y.
void startingMoments(const double *y, int N, double *mean, double *var);

// Log full conditional of theta from the residual r under the stationary
// AR(1) error: 0.5 log(1 - theta^2) - (0.5 / sig2) r'P r plus the log kernel
// of the Beta(shape1, shape2) prior. P (N x N) is scratch the routine fills.
double ar1ThetaLogPost(double theta, const double *r, int N, double sig2,
                       double shape1, double shape2, double *P);

// One random-walk Metropolis step on theta in [0, 1]: draws d ~ N(0, sd);
// a proposal p = d + theta outside [0, 1] is rejected without a uniform draw;
// otherwise u ~ U(0, 1) is drawn and p accepted unless log u > logPost(p) -
// logPost(theta) (equality and NaN accept). logPost(p) is evaluated first.
typedef double (*ThetaLogPost)(double theta, const void *context);
double metropolisTheta(double theta, double proposalSd, ThetaLogPost logPost,
                       const void *context);

// The conditional draw of the missing observations, given the observed
// residuals resid (nObs, ascending positions) and the missing means meanMiss
// (nMiss, in missIdx order), under the error covariance sig2 * cov (cov
// N x N, N = nObs + nMiss): partitions sig2 * cov into its four blocks,
// conditions through the LU inverse of the observed block and draws with
// rmvGaussianC. Writes the draw into imputed (nMiss). Draws nMiss normals.
void conditionalDrawMissing(const double *resid, const double *meanMiss,
                            const double *cov, double sig2, int nObs, int nMiss,
                            const int *missIdx, double *imputed);

// y[missIdx[k]] = imputed[k] for every k.
void writeImputed(double *y, int N, const int *missIdx, int nMiss,
                  const double *imputed);

// ---------------------------------------------------------------------------
// Loop frame and progress callback
// ---------------------------------------------------------------------------

// The progress call progressFn(counter), built once per call. Plain data: no
// destructor, safe to keep across calls into R.
struct ProgressFrame {
    SEXP call;       // Rf_lang2(progressFn, R_NilValue), protected
    SEXP counter;    // INTSXP of length 1, protected
    int *count;      // INTEGER(counter)
    int every;       // progressEvery; negative acts like its absolute value
    SEXP rho;        // environment of the call
};

// Builds and protects the progress call and its counter (two protections
// the caller releases), whatever progressEvery is.
ProgressFrame progressBegin(SEXP progressFn, SEXP rho, int progressEvery);

// The frame of iteration i (from 0): R_CheckUserInterrupt, then, when
// progressEvery != 0 and i + 1 is a multiple of it, progressFn(i + 1) is
// evaluated in rho and its value discarded.
void progressTick(const ProgressFrame *frame, int i);

// ---------------------------------------------------------------------------
// Argument reading and checks at the .Call boundary
// ---------------------------------------------------------------------------
// Each raises an R error naming the argument before anything is allocated or
// drawn. Messages quote what was given and what was needed.

// Rf_asInteger(x); an NA is an error.
int argInt(SEXP x, const char *name);
// Rf_asReal(x), unchecked (NaN propagates as the model allows).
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
// missIdx: nMiss strictly ascending positions in 0 .. N-1, leaving at least
// one observed position when nMiss > 0.
void checkMissIdx(const int *missIdx, int nMiss, int N, const char *name);
// When progressEvery != 0: progressFn must be a function, rho an environment.
void checkProgress(SEXP progressFn, SEXP rho, int progressEvery);

#endif
