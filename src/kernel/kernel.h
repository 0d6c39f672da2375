// kernel.h: the numerical kernel and host frame of Quenby.
//
// Everything the model folders (notrend/, trend/, trendml/) share lives
// behind this header: how an R argument is read and checked, the loop frame
// with its interrupt check and progress callback, log-space sums, the dense
// symmetric-matrix algebra on BLAS and LAPACK, multivariate normal draws, the
// AR(1) matrix forms, the banded AR(1) precision on which the samplers and
// the marginal likelihoods run in linear time, and the two steps both
// samplers take in the same way (the Metropolis move on theta and the
// conditional draw of missing values).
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
// The banded AR(1) precision (kernel/band.cpp)
// ---------------------------------------------------------------------------
// The precision of N AR(1) errors, whether equally spaced or at increasing
// time points t_0 < t_1 < ..., is tridiagonal. It is kept in its innovation
// form P = A' diag(w) A, A unit lower bidiagonal with (A v)_k = v_k -
// f_k v_{k-1} (f_0 = 0): the errors as a Markov chain e_k = f_k e_{k-1} + u_k
// with Var(u_k) = 1 / w_k. Quadratic forms are then sums of weighted squared
// innovations, which do not cancel as theta -> 1 (expanding d and e would),
// and log det P = sum_k log w_k.
//   equal spacing:   f_k = theta, w_0 = 1 - theta^2, w_k = 1 (P = ar1Precision);
//   increasing times, gaps g_k = t_k - t_{k-1} > 0: phi_k = theta^g_k,
//                    f_k = phi_k, w_0 = 1 - theta^2,
//                    w_k = (1 - theta^2) / (1 - phi_k^2)
//   (the inverse of the lag covariance theta^|t_i - t_j| / (1 - theta^2)).
// The entries: P(i, i) = w_i + f_{i+1}^2 w_{i+1} (the last: w_{N-1}),
// P(i, i+1) = -f_{i+1} w_{i+1}.

// Plain data. f and w are null for equal spacing (nothing to store).
struct AR1Band {
    int N;
    double theta;
    const double *f;   // N, f[0] unused; null: equal spacing
    const double *w;   // N; null: equal spacing
};

// The equally spaced band for theta (no storage).
AR1Band ar1BandEqual(int N, double theta);

// Writes gaps[k] = lagMatrix(k, k-1) (gaps[0] = 0) and returns 1 when the
// strict lower triangle of lagMatrix (N x N) comes from strictly increasing
// time points: every gap > 0 and lagMatrix(i, j) = gaps[j+1] + ... + gaps[i]
// for all i > j (sums in 64 bits); 0 otherwise. Reads only the strict lower
// triangle; O(N^2) once per call.
int ar1IncreasingTimes(const int *lagMatrix, int N, int *gaps);

// The band of the increasing time points with gaps[1..N-1] for theta, its
// f and w written into the caller's f and w (N each); *logDet = log det P.
AR1Band ar1BandGaps(int N, const int *gaps, double theta, double *f, double *w,
                    double *logDet);

// P(i, i) and P(i, i+1) (0 <= i < N - 1 for the latter).
double bandDiag(const AR1Band *P, int i);
double bandOff(const AR1Band *P, int i);

// G = Z'PZ for the m columns of Z (N x m), both triangles of the m x m G;
// work holds N * m doubles. O(m^2 N).
void bandGram(const AR1Band *P, const double *Z, int m, double *G, double *work);

// The conditional draw of the missing observations under the error
// precision P / sig2 (N = P->N; missIdx, meanMiss, imputed as for
// conditionalDrawMissing): the missing positions given the observed ones
// have precision P_mm / sig2, tridiagonal over runs of adjacent missing
// positions, and mean meanMiss - P_mm^-1 P_mo r, where P_mo r involves only
// the residuals of the observed neighbours: residBefore[k] and residAfter[k]
// are those at missIdx[k] - 1 and missIdx[k] + 1 (read only where that
// position exists and is observed). With P_mm = R R', R upper bidiagonal
// factorised from the last row up, sqrt(sig2) R'^-1 is the lower Cholesky
// factor of the conditional covariance sig2 P_mm^-1, so the draw mean +
// sqrt(sig2) w with R' w = z is the one rmvGaussianC makes from the same
// nMiss standard normals (drawn in index order). O(nMiss); work holds
// 3 * nMiss doubles. Raises "Nonzero info from dpotrf: Sigma matrix is not
// positive-definite" before drawing when the conditional covariance is not
// positive definite (a non-positive or non-finite pivot, sig2 not positive
// and finite, or |theta| >= 1).
void bandConditionalDrawMissing(const AR1Band *P, const double *meanMiss,
                                const double *residBefore,
                                const double *residAfter, double sig2,
                                int nMiss, const int *missIdx, double *imputed,
                                double *work);

// Cross moments of u and v (N each) that give u'P(theta)v for the equally
// spaced precision and every theta in O(1):
//   u'P v = (1 - theta)^2 c0 + theta c1 + theta (1 - theta) c2,
//   c0 = sum u_i v_i, c1 = sum_i (u_{i+1} - u_i)(v_{i+1} - v_i),
//   c2 = u_0 v_0 + u_{N-1} v_{N-1}.
// Written in this basis rather than in powers of theta because for u = v
// all three terms are non-negative on [0, 1]: nothing cancels near theta = 1.
struct AR1Moments {
    double c0, c1, c2;
};
AR1Moments ar1Moments(const double *u, const double *v, int N);
double ar1MomentForm(const AR1Moments *m, double theta);

// The cross moments a sampler's sweep needs of its series y (N) with the
// fixed columns Z (N x m) of its mean and with itself, for a y that changes
// between sweeps only at the missing positions (the imputations). With them
// every form of a sweep is O(m^2) for any N: Z'PZ, Z'P r and r'Pr of the
// residual r = y - Z b for any coefficients b, r'Pr expanded in b.
// y enters centred at the mean of its observed entries, as y - centre with
// the coefficients b shifted to match, so that the expansion of r'Pr does
// not cancel a large level of y (nor the placeholders) against itself. The
// terms of each moment that involve no missing position are summed once; the
// few that do are re-summed from the current y after each imputation, so no
// rounding accumulates over the sweeps.
struct AR1Series {
    int N, m, nMiss;
    const double *Z;      // N x m; must outlive the series
    const int *missIdx;   // nMiss ascending positions; must outlive it too
    double centre;        // mean of the observed entries of y
    AR1Moments *ZZ;       // m x m, both triangles
    AR1Moments *Zy, yy;   // of Z and of y - centre with y - centre, current
    AR1Moments *Zy0, yy0; // their terms that involve no missing position
};

// Takes the moments of y, Z and missIdx (checked) from R_alloc. O(m^2 N).
AR1Series ar1SeriesBegin(const double *y, const double *Z, int m, int N,
                         const int *missIdx, int nMiss);

// Brings Zy and yy up to date after y changed at the missing positions.
// O(m nMiss).
void ar1SeriesImpute(AR1Series *S, const double *y);

// At theta: G = Z'P(theta)Z (m x m, both triangles) and zy = Z'P(theta)
// (y - centre) (m).
void ar1SeriesForms(const AR1Series *S, double theta, double *G, double *zy);

// Z'P r (m) for r = (y - centre) - Z b, from the forms G and zy at theta.
void ar1SeriesCross(const AR1Series *S, const double *G, const double *zy,
                    const double *b, double *out);

// The cross moments of r = (y - centre) - Z b with itself (for r'P(theta)r
// at any theta, ar1MomentForm, and the Metropolis step on theta). O(m^2).
AR1Moments ar1SeriesResidual(const AR1Series *S, const double *b);

// The precision form of the marginal likelihoods: the Gram matrix Z'W(theta)Z
// of fixed columns Z (N x m) under the error precision W (without sig2) of
// the observation times, and log det W, per value of theta.
//   useLagMatrix = 0: equal spacing; the cross moments of Z are taken once,
//     so each theta costs O(m^2);
//   lagMatrix from increasing time points: the band from the gaps, O(m^2 N);
//   any other lagMatrix: the lag covariance theta^lag / (1 - theta^2) is
//     factorised once per theta (L L', dpotrf) and W applied through
//     triangular solves; O(N^3 / 3).
enum { AR1_EQUAL = 0, AR1_GAPS = 1, AR1_DENSE = 2 };
struct AR1Form {
    int kind, N, m;
    const double *Z;
    const int *lagMatrix;
    AR1Moments *M;      // AR1_EQUAL: m x m cross moments of the columns
    int *gaps;          // AR1_GAPS
    double *f, *w;      // AR1_GAPS
    double *L;          // AR1_DENSE: N x N
    double *work;       // AR1_GAPS, AR1_DENSE: N x m
};

// Chooses the form (useLagMatrix 0: equal; otherwise by ar1IncreasingTimes)
// and takes its storage from R_alloc. Z and lagMatrix must outlive the form.
AR1Form ar1FormBegin(int N, int useLagMatrix, const int *lagMatrix,
                     const double *Z, int m);

// G (m x m, both triangles) = Z'W(theta)Z; returns log det W (log(1 -
// theta^2) for equal spacing). A lag covariance that is not positive definite
// gives NaN in G and the log-determinant.
double ar1FormGram(AR1Form *F, double theta, double *G);

// ---------------------------------------------------------------------------
// Steps both samplers take in the same way
// ---------------------------------------------------------------------------

// Sample mean (each y(i)/N added in index order) and variance
// sum (y(i) - mean)^2 / (N - 1) of all N entries of y (two passes, so that a
// large common offset does not cancel the variance away).
void startingMoments(const double *y, int N, double *mean, double *var);

// Log full conditional of theta from the residual r under the stationary
// AR(1) error: 0.5 log(1 - theta^2) - (0.5 / sig2) r'P r plus the log kernel
// of the Beta(shape1, shape2) prior, with r'P r from the cross moments rr of
// r with itself (ar1Moments), so that a Metropolis step, whose residual is
// fixed, evaluates it in O(1).
double ar1ThetaLogPost(double theta, const AR1Moments *rr, double sig2,
                       double shape1, double shape2);

// One random-walk Metropolis step on theta in [0, 1]: draws d ~ N(0, sd);
// a proposal p = d + theta outside [0, 1] is rejected without a uniform draw;
// otherwise u ~ U(0, 1) is drawn and p accepted unless log u > logPost(p) -
// logPost(theta) (equality and NaN accept). logPost(p) is evaluated first.
typedef double (*ThetaLogPost)(double theta, const void *context);
double metropolisTheta(double theta, double proposalSd, ThetaLogPost logPost,
                       const void *context);

// metropolisTheta with ar1ThetaLogPost for the residual whose cross moments
// with itself are rr: the residual does not depend on theta, so both
// evaluations of the step are O(1).
double ar1ThetaStep(double theta, double proposalSd, const AR1Moments *rr,
                    double sig2, double shape1, double shape2);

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
// When progressEvery != 0: progressFn must be a function, rho an environment.
void checkProgress(SEXP progressFn, SEXP rho, int progressEvery);

#endif
