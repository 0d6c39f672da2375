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
// The C interface
// The routines marked QUENBY_API have C linkage and default visibility: they
// are the library's interface for other packages' compiled code (and for the
// tests' shim). Here: the log-space sums, the dense kernel (inverse,
// determinant, quadratic forms, InvMatrixUpper, rmvGaussianC) and the dense
// AR(1) forms; in notrend.h and trend.h each model's plain steps on dense
// residuals (theta's log full conditional and Metropolis step, the
// imputation from the covariance), its sampler and its .Call entries; in
// trendml.h the marginal likelihoods. The samplers call none of the dense
// routines nor the plain steps: they run on the banded precision and the
// cross moments of their series (band.cpp, gaps.cpp, series.h) and take the
// steps below (ar1ThetaStep, bandConditionalDrawMissing). The plain routines
// keep their documented behaviour for the callers outside and serve the
// tests as the reference the samplers are checked against. Everything
// without QUENBY_API is internal to the library.
//
// Conventions
// - Matrices are column-major double arrays: (i, j) at i + j * rows.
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
#include <cmath>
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
// n doubles: buf (the caller's own, of cap doubles) when it is large enough,
// otherwise scratch(n). For the small work arrays of the integration rules,
// which are taken hundreds of thousands of times per call and would cost
// more on R's heap than the rules' arithmetic.
inline double *scratchSmall(double *buf, size_t cap, size_t n)
{
    return n <= cap ? buf : scratch(n);
}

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

// The same for real-valued gaps[1..N-1] > 0 (time points; theta >= 0 when
// a gap is not whole): for whole-numbered gaps the band of ar1BandGaps.
AR1Band ar1BandRealGaps(int N, const double *gaps, double theta, double *f,
                        double *w, double *logDet);

// phi = theta^g and rho = 1 - phi^2 of one gap g > 0; logTheta = log(theta)
// for theta > 0 (unused otherwise).
void ar1GapFactors(double theta, double logTheta, double g, double *phi,
                   double *rho);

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

// N flags from R_alloc, 1 at the positions in missIdx; and the mean of y
// over the others (the centre of a sampler's series).
int *missingFlags(const int *missIdx, int nMiss, int N);
double observedMean(const double *y, const int *miss, int N, int nMiss);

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
// The same for any series with m columns: out = zy - G b.
void ar1FormsCross(int m, const double *G, const double *zy, const double *b,
                   double *out);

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
// Deterministic integration (kernel/quad.cpp)
// ---------------------------------------------------------------------------

// A point of the logistic coordinate s of theta in (0, 1): theta = 1 / (1 +
// e^-s), its complement 1 - theta and both logs, each computed without
// rounding 1 - theta through theta (so theta within 1e-16 of 1 keeps its
// digits).
struct LogisticPoint {
    double theta, comp, logTheta, logComp;
};
LogisticPoint logisticPoint(double s);

// log of the Beta(shape1, shape2) density of theta times dtheta/ds: the
// prior of theta in the logistic coordinate, finite for every shape.
double logBetaPriorLogistic(const LogisticPoint *p, double shape1, double shape2);

// log density of w = log(g / r^2) for g ~ InvGamma(1/2, r^2 / 2) (the same for
// every prior scale r); the second form takes e^w from a caller that has it
// (for g = r^2 e^w).
inline double logInvGammaPriorLogExp(double w, double ew)
{
    return -0.5 * std::log(2.0 * M_PI) - 0.5 * w - 0.5 / ew;
}
inline double logInvGammaPriorLog(double w) { return logInvGammaPriorLogExp(w, std::exp(w)); }

// A vector integrand in log space: at x, for each of its nc components,
// logf[c] = log |f_c(x)| and sgn[c] = +1, -1 or 0 (for f_c(x) = 0).
typedef void (*QuadIntegrand)(double x, void *ctx, double *logf, double *sgn);

// A log upper bound of a scan's function (its component 0) at every point of
// [x, inf), +Inf where there is none: past the prior's mode, say, a marginal
// likelihood with its residual at the smallest it can reach.
typedef double (*QuadCeiling)(double x, void *ctx);

// Results per component, in log space: log |integral|, its sign and the log
// of the error estimate: the sum over the panels of QUADPACK's estimate
// (|Kronrod - Gauss| scaled by the integrand's spread over the panel), which
// for smooth integrands is far above the error of the Kronrod values
// returned.
struct QuadResult {
    double *logValue, *sign, *logError;  // nc each, the caller's storage
    int evaluations, panels, converged;
};

// Globally adaptive 15-point Gauss-Kronrod integration of the nc components
// over the panels between consecutive breaks (nBreaks ascending points). The
// panel whose error is the largest share of a controlled component's allowed
// error (relTol[c] times its integral for the components c = 0 .. nControl-1,
// or e^logAbsErr where that is larger: an error the caller can neglect) is
// bisected until every controlled component meets its tolerance or
// maxPanels panels exist
// (converged = 0). Each component is summed relative to its own running
// maximum, so components of very different size (a probability of 1e-300
// beside one of 1) are each integrated to relative accuracy. A component is
// sgn[c] e^logf[c], and sgn[c] may be any non-negative factor within a few
// hundred of 1 in log (an integrand in log space then spares a logarithm of
// a Jacobian). Scratch from R_alloc, released before return; f may call
// quadAdaptive itself. The error estimate of a panel that misses a narrow
// part of the mass can be as small as its value: with an absolute floor the
// breaks must resolve every such part (refinement relative to the integral
// would find it).
void quadAdaptive(QuadIntegrand f, void *ctx, int nc, int nControl,
                  const double *relTol, double logAbsErr, int maxPanels,
                  const double *breaks, int nBreaks, QuadResult *out);

// The range of the logistic coordinate s = log(theta / (1 - theta)) searched
// for the peak of an integrand over theta.
#define QUAD_S_LO (-40.0)
#define QUAD_S_HI 36.0

// Peak of h (a log integrand over s) on [QUAD_S_LO, QUAD_S_HI] by a grid of
// step 1 and golden section around its best point, its scale 1 /
// sqrt(-h'') from second differences (at most 4) and h there.
void logisticPeak(double (*h)(double, void *), void *ctx, double *peak,
                  double *scale, double *value);
// The same from a grid of step 2 and a golden section down to 1e-2, about
// half the evaluations: for an h that is itself costly (an integral) and
// whose peak only centres a double-exponential rule, which tolerates a
// centre off by a fraction of its scale.
void logisticPeakCoarse(double (*h)(double, void *), void *ctx, double *peak,
                        double *scale, double *value);

// A log mass over s that `mass` gives at each s (its log value and the log
// error bound of its computation there; -Inf where there is none), integrated
// by quadDE with nodes placed by its own peak: for a probability whose mass
// over theta lies apart from the marginal likelihood's. Writes the log
// integral, its sign and its log error bound (the rule's plus the integrated
// bounds). Its peak from steps out from `start` (the marginal likelihood's
// peak), 2 and doubling up to 16 once past the best, until the mass has
// fallen e^-20 below the best seen, and the parabola through the best point
// and its neighbours at distance 1, then Newton's steps from second
// differences at the scale found (a step that lands lower halved back) until
// the peak moves by under a quarter of it. The rule is quadDELogistic's, or,
// where the search found one tail over three times as long as the other,
// the exponential map of the rules over w (turned round for a long left
// tail). quadRemote passes `mass` a log floor: an error below e^logFloor in
// the mass at s is negligible; and `search`, 1 during the search for the
// peak, which needs the mass to a few digits only (its floor e^-30 of the
// largest mass seen, -Inf before the first). Returns 1 when the rule met
// relTol.
typedef void (*QuadMass)(double s, void *ctx, double logFloor, int search, double *logValue,
                         double *logBound);
// The log floor of the error at each node of a rule over theta whose
// integral is wanted to relTol of itself, from the integrand's log value
// logPeak at its peak: the integral's error budget is relTol of about that
// value times the peak's width (a few tenths in s); e^-8 of that value at
// each of the rule's nodes (whose weights add up to at most a hundred or so
// units of s) spends a tenth of it at the most.
inline double logNodeFloor(double logPeak, double relTol)
{
    return logPeak + std::log(relTol) - 8.0;
}
// A probability's mass is remote (for quadRemote) when its conditional value
// at the marginal likelihood's mode is below e^-20 of the total there.
inline int isRemote(double logMass, double logTotal) { return !(logMass - logTotal >= -20.0); }
int quadRemote(QuadMass mass, void *ctx, double relTol, double start, double *logValue,
               double *sign, double *logBound);

// The integral over the real line of the nc components by the trapezoidal
// rule in t for x = centre + scale sinh(pi/2 sinh t) (double-exponential
// quadrature): the terms fall double exponentially in t, so the sum is
// truncated where they are below e^-10 of the finest controlled tolerance
// of the largest (e^-50 at the least; what it leaves out enters the error
// estimates), and each halving of
// the step roughly doubles the number of correct digits. The step is halved
// from 1/2 (at least once) until the error estimate of every controlled
// component is at most relTol[c] of itself, or maxLevel halvings were made
// (converged = 0). The estimate, with e1 and e2 the changes over the last one
// and two halvings, is 10 e1^2 / e2 (the digits doubling: Bailey's estimate
// with a safety factor), between 1e-2 e1 (1e-1 e1 after the second halving)
// and e1; after the first halving, e1, which meets a tolerance only while no
// controlled component changed by over 100 times it. centre and scale should
// be the peak and width of the integrand.
// panels holds the number of halvings.
// lazy (may be null): once every controlled component but the first has met
// its tolerance while the first has not, those components keep that level's
// values and error estimates, only component 0 is summed from then on, and
// *lazy is 1 until the rule returns (0 otherwise): an integrand that reads it
// may then compute component 0 alone (the companions of a marginal
// likelihood, wanted to 1e-5, need one halving less than it at 1e-6).
void quadDE(QuadIntegrand f, void *ctx, int nc, int nControl,
            const double *relTol, double centre, double scale, int maxLevel,
            QuadResult *out, int *lazy);

// quadDE over theta's logistic coordinate s, whose integrand falls
// exponentially in both tails (e^(shape1 s) and e^(-shape2 s) from the Beta
// prior) unless the likelihood holds a tail up: the map x = centre + scale
// sinh(t) from a step of 1 (the estimate as for quadDE, 1e-2 e1 at least,
// available one halving earlier), and where its terms have not fallen below
// the truncation's level at |t| = 6 (a tail slower than the map's reach: shapes far below 1,
// a likelihood that stays up as theta nears 1) quadDE's sinh-sinh map.
void quadDELogistic(QuadIntegrand f, void *ctx, int nc, int nControl, const double *relTol,
                    double centre, double scale, int maxLevel, QuadResult *out, int *lazy);

// quadDELogistic for components that are integrals of their own, each
// controlled component c (c < nControl) with at most one companion, its
// error bound, at nControl + c: a controlled component that meets its
// tolerance at a level keeps that level's value and estimate, and so does
// its companion; only the others are summed from then on. each: nControl
// flags the rule sets, 1 for a component still summed, 0 for one kept (an
// integrand that reads them may leave kept components out, sign 0); all 1
// again when the rule returns.
void quadDELogisticEach(QuadIntegrand f, void *ctx, int nc, int nControl,
                        const double *relTol, double centre, double scale, int maxLevel,
                        QuadResult *out, unsigned char *each);

// quadDE over the log of a prior variance (or any coordinate whose integrand
// is negligible below `from`, falls double exponentially below its peak and
// at least exponentially above it), with the map x = centre + scale (e^t - 1
// + t) (linear to the left, exponential to the right; the estimate as for
// quadDE, the first step 5.1 / log(2 / tol) for the finest controlled
// tolerance, 1/2 at the most): the peak of component 0 from a scan in
// steps of 2 upwards from `from` to where it has fallen e^-46 past its
// maximum, or to where `ceiling` (may be null) says nothing further right
// can rise above it; the width from the second difference there (clamped to
// [0.5, 4]). *scanned: the evaluations of the scan. The scan evaluates
// `scan` (with scanCtx; component 0 only), a cheap stand-in for an f that is
// itself an integral, or f when null; `ceiling` takes scanCtx too. Where
// the scan's maximum is below `negligible` + 20 (the integral cannot matter
// to the caller, whose integrands may be cut at `negligible`) one halving is
// made, without error control, and elsewhere an error estimate below
// e^(negligible + 20) meets the tolerance whatever its relative size; where
// the integrand is -Inf everywhere, the result is zero.
// lazy as for quadDE.
void quadDEScan(QuadIntegrand f, void *ctx, int nc, int nControl,
                const double *relTol, double from, QuadResult *out, int *scanned,
                QuadIntegrand scan, void *scanCtx, QuadCeiling ceiling, double negligible,
                int *lazy);
// An integrand's components at a point where it has no mass: the nLog
// components in log space at -Inf with sign 0, the riders (quadDEScanRiders)
// from nLog to n at the ratio 0.
void quadZero(double *logf, double *sgn, int n, int nLog);

// A rule's n results as the terms of an integrand over another variable:
// log values and signs in logf[0 .. n-1] and sgn, log error bounds at
// logf[errorAt ..] (sign 1 where finite).
void quadResultTerms(const QuadResult *r, int n, double *logf, double *sgn, int errorAt);

// quadDEScan for an integrand whose components from nLog on are riders of
// component 0: f writes in logf[c] (c >= nLog) the ratio f_c / f_0 itself,
// not its log (0 where it has none), and each is summed as f_0's term times
// that ratio, on f_0's reference. For companions such as posterior moments,
// whose ratios to the marginal likelihood are plain products: no logarithm
// in f and no exponential per rider and node.
void quadDEScanRiders(QuadIntegrand f, void *ctx, int nc, int nLog, int nControl,
                      const double *relTol, double from, QuadResult *out, int *scanned,
                      QuadIntegrand scan, void *scanCtx, QuadCeiling ceiling,
                      double negligible, int *lazy);

// quadDEScan with each instead of lazy, as for quadDELogisticEach (each
// controlled component c with its error bound at nControl + c); each must
// hold nControl ones when called (a rule that cannot matter, or has no
// mass, leaves it so).
void quadDEScanEach(QuadIntegrand f, void *ctx, int nc, int nControl, const double *relTol,
                    double from, QuadResult *out, int *scanned, QuadIntegrand scan,
                    void *scanCtx, QuadCeiling ceiling, double negligible, unsigned char *each);

// The integral over the error scale at fixed standardised effects
// (kernel/scale.cpp): log of int_0^inf tau^(nu-1) exp(-(C tau^2 - 2 L tau +
// Q) / 2) dtau less log(Gamma(nu / 2) 2^(nu / 2 - 1)), so that L = Q = 0
// gives -(nu / 2) log C. C = y'Ry, L = d'X'Ry, Q = d'X'RXd (Q >= L^2 / C).
// For a whole nu (up to 10^5) by a recurrence, to about 1e-14 relative;
// otherwise by the double-exponential rule to relTol. Its error bound in
// *logErr, the integrand evaluations added to *evaluations (unless null);
// -Inf for C <= 0.
double logScaleIntegral(double nu, double C, double L, double Q, double relTol,
                        double *logErr, int *evaluations);

// With nu / sigma^2 ~ chi^2_nu / Q (the posterior of the error scale at
// fixed prior variances): E[S] for S = chi_nu / sqrt(nu), in *ES, and
// E[sigma] / sqrt(Q), in *ESig (+Inf for nu <= 1).
void scaleMeans(double nu, double *ES, double *ESig);

// The same by Laplace's method in log tau (no quadrature): for locating
// peaks over theta, where the shape matters and not the last digits.
double logScaleLaplace(double nu, double C, double L, double Q);

// K_nu(lambda) = log int_0^inf v^(nu-1) exp(-(v - lambda)^2 / 2) dv for one
// nu and many lambda: quintic Hermite interpolation (K, K', K'' at grid
// points of step h) in cells filled on first use, each checked against the
// direct value at its midpoint (to 1e-11) before it is trusted; a cell that
// fails, and any lambda off the grid, is computed directly. Storage from
// R_alloc.
struct ScaleTable {
    double nu, h, invH, logConst;
    int n, half;           // grid points lambda_k = (k - half) h, k < n
    double *f;             // K, h K', h^2 K'' per point (NaN: not yet)
    double *coef;          // per checked cell, the quintic's 6 coefficients in t
    unsigned char *cell;   // 0 unchecked, 1 interpolated, 2 direct
    int direct;            // direct evaluations made
};
ScaleTable scaleTableBegin(double nu);
double scaleTableLog(ScaleTable *T, double lambda);

// The posterior masses, at fixed values of everything else, of the four
// pieces (-inf, b0], (b0, b1], (b1, b2], (b2, inf) of a standardised effect
// d's line, b0 <= b1 <= b2 the points lo, 0 and hi, under a Cauchy(0, r)
// prior, for a likelihood whose integral over sigma is, at fixed d,
//   logBase - (nu / 2) log C - d^2 A C_A / (2 C) + K_nu(d B / sqrt(C)) - K_nu(0)
// with C = C_A + B^2 / A (nu = T->nu): each to relative accuracy relTol by
// adaptive Gauss-Kronrod in a sinh map about the standardised least-squares
// effect (or in log |d| when the prior is far narrower than the likelihood).
// member[c][k]: piece k belongs to probability c (inside, outside, d > 0,
// d < 0); tol[k]: the relative accuracy piece k is wanted to; off[k]: piece
// k is not integrated (its mass written as 0), being had otherwise
// (piecesWithBulk) or not needed (effectPiecesFor); logFloor: an error
// below e^logFloor in a piece's mass is negligible to the caller (-Inf
// from effectPiecesBegin: none is).
struct EffectPieces {
    double r, relTol, brk[3], tol[4], logFloor;
    int member[4][4], off[4];
};
void effectPiecesBegin(EffectPieces *E, double r, double lo, double hi, double relTol);
// The relative accuracy of the posterior probabilities (and the other
// companions of the marginal likelihood) when the marginal likelihood is
// wanted to relTol: ten times coarser, no coarser than 1e-5, and never finer
// than relTol (1e-5 at the default 1e-6; 1e-8 at 1e-9; relTol itself from
// 1e-5 up).
double probabilityTol(double relTol);
// E with the pieces of probability c alone (the others off).
EffectPieces effectPiecesFor(const EffectPieces *E, int c);
// The piece holding the bulk of an effect's mass (the largest at the mode),
// had at each point as the pieces' total less the others: k (-1: none),
// E with it off, E with it alone.
struct BulkPiece {
    int k;
    EffectPieces without, alone;
};
// The largest of the four log masses logP of E's pieces (none where all are
// -Inf).
BulkPiece bulkPieceBegin(const EffectPieces *E, const double *logP);
// The relative accuracy of a piece wanted coarsely: no piece is wanted less
// accurately, and one wanted this coarsely, unless that is the
// probabilities' own tolerance (rel_tol from 1e-3 up), gets no extra panels
// at a far end.
const double COARSE_PIECE = 1e-3;
// From the log masses logP of E's pieces at the marginal likelihood's mode:
// remote[c] = 1 for each probability c whose mass there is remote (isRemote)
// against the pieces' total.
void effectPiecesRemote(const EffectPieces *E, const double *logP, int *remote);
// E for a pass in which the probabilities that are not remote (remote[c]
// = 0) are wanted to E->relTol, from the pieces' log masses logP at the
// mode: each piece to what the smallest such probability it belongs to
// needs of it there, with a hundredfold margin, and no coarser than 1e-3
// (its share may grow away from the mode); a piece in none of them to
// 1e-3. A piece wanted that coarsely gets no extra panels at a piece end
// far from the peak (effectPieces). Its logFloor, at each node of a rule
// over theta, logNodeFloor of the smallest such probability (-Inf where
// every probability is remote).
EffectPieces effectPiecesByShare(const EffectPieces *E, const double *logP, const int *remote);
// Integrates the pieces of E (a copy of the effect's pieces with some off)
// at the caller's point: log masses in logP, log error bounds in logE.
typedef void (*PiecesRule)(const EffectPieces *E, void *ctx, double *logP, double *logE);
// The four pieces of E at the caller's point, whose total is known by
// another rule (log mass logTotal, log bound logTotalErr): the others by
// `rule`, the bulk piece as the total less them, its bound theirs and the
// total's added; where that bound is above E->relTol of the piece and above
// e^(E->logFloor) (far from the mode, where the total's own rule may stop on
// an absolute floor) the bulk piece by `rule` too. B from bulkPieceBegin(E).
void piecesWithBulk(PiecesRule rule, void *ctx, const EffectPieces *E, const BulkPiece *B,
                    double logTotal, double logTotalErr, double *logP, double *logE);
// Writes the pieces' log masses to logP and their log error bounds to logE,
// adds the integrand evaluations to *evaluations (unless null); returns 1
// when each piece met its tolerance E->tol[k].
int effectPieces(ScaleTable *T, const EffectPieces *E, double logBase, double A, double B,
                 double CA, double *logP, double *logE, int *evaluations);
// The integrand over d of effectPieces at the standardised least-squares
// effect (its centre), or where the centre lies in a piece that is off, at
// the nearer end of the nearest piece on either side that is not: a cheap
// stand-in for the integrated pieces' total when locating their mass over
// another variable (and finding that it cannot matter).
double effectPieceCentre(ScaleTable *T, const EffectPieces *E, double logBase, double A,
                         double B, double CA);
// Probabilities from masses that come in complementary pairs (2 nPairs
// log masses and their log error bounds): each mass over its pair's sum,
// in logProb, with the relative error bounds of both in relErr.
void logPairProbabilities(const double *logMass, const double *logBound, int nPairs,
                          double *logProb, double *relErr);
// The four probabilities' log masses (logV) and error bounds (logB) as sums
// of pieces.
void effectPieceSums(const EffectPieces *E, const double *logP, const double *logE,
                     double *logV, double *logB);

// .Call("RlogScaleIntegral", nu, C, L, Q, relTol) -> logScaleIntegral at the
// pairs (L[i], Q[i]).
extern "C" QUENBY_API SEXP RlogScaleIntegral(SEXP nu, SEXP C, SEXP L, SEXP Q, SEXP relTol);
// .Call("RlogScaleTable", nu, lambda) -> cbind(from the table, direct), for
// checking the table.
extern "C" QUENBY_API SEXP RlogScaleTable(SEXP nu, SEXP lambda);

// log |a + b| for a = sa e^la and b = sb e^lb (signs -1, 0, +1); its sign in
// *sign.
double logAddSigned(double la, double sa, double lb, double sb, double *sign);

// log P(Z + lambda S <= c) (upper = 0) or log P(Z + lambda S > c) (upper = 1)
// for independent Z ~ N(0, 1) and S = chi_nu / sqrt(nu) (the posterior CDF of
// a standardised effect given the prior variances; c and lambda scaled by the
// effect's conditional sd), with Z + lambda S taken as normal (the mean and
// variance of S to order 1/nu): about 1e-3 absolute for nu >= 20, for where
// that is enough (posterior quantiles and densities to plot).
double logEffectCdfNormal(double c, double lambda, double nu, int upper);

// log P(lo < d <= hi) and log P(d outside (lo, hi]) for d = sd (Z + lambda S)
// as above: from the noncentral t, to about 1e-12 absolute (the posterior
// CDF points; the probabilities the Bayes factors need come from
// effectPieces, each to relative accuracy), and outside its exact range (a
// bound beyond 37 sd) from the normal form.
void logIntervalProbs(double lo, double hi, double sd, double lambda, double nu,
                      double *logIn, double *logOut);

// The error precision W(theta) of observations at increasing time points
// t_0 < ... < t_{N-1} in cross-moment form: the pairs one time unit apart
// enter through moments of the columns taken once (as AR1Moments, with the
// unit-gap differences in c1 and the ends of the runs of unit gaps in c2),
// the other gaps ("links", theta^gap between their end points) one by one.
// For u = Z[, a], v = Z[, b]:
//   u'W v = (1 - theta)^2 c0 + theta c1 + theta (1 - theta) c2
//           - (1 - theta) starts + sum_links w_l (u_s - phi_l u_e)(v_s - phi_l v_e),
// phi_l = theta^gap_l, w_l = (1 - theta^2) / (1 - phi_l^2), u_s and u_e the
// values after and before the link, `starts` the sum of u v at the points
// after a link. Each theta costs O(m^2 (1 + links)): O(1) for equally spaced
// data with a few missing values, O(N) for fully irregular times.
struct AR1Runs {
    int N, m, nLinks;
    AR1Moments *M;       // m x m
    double *starts;      // m x m
    double *gap;         // nLinks, ascending (the links in the order of their
                         // gaps: theta's powers once per distinct gap)
    double *atStart, *atEnd;  // nLinks x m, link-major
};

// From the time points (N, strictly increasing; gaps of exactly 1 are unit
// gaps) and the columns Z (N x m, m <= 8). Storage from R_alloc. O(m^2 N).
AR1Runs ar1RunsBegin(const double *times, int N, const double *Z, int m);

// G = Z'W(theta)Z (m x m, both triangles) at the logistic point t; returns
// log det W.
double ar1RunsGram(const AR1Runs *R, const LogisticPoint *t, double *G);

// ---------------------------------------------------------------------------
// Steps both samplers take in the same way
// ---------------------------------------------------------------------------

// Sample mean (each y(i)/N added in index order) and variance
// sum (y(i) - mean)^2 / (N - 1) of all N entries of y (two passes, so that a
// large common offset does not cancel the variance away).
void startingMoments(const double *y, int N, double *mean, double *var);

// a + (shape1 - 1) log theta + (shape2 - 1) log(1 - theta), the log kernel
// of the Beta prior of theta added in that order. Inside (0, 1) a term of
// shape 1 is an exact zero (-0) that changes no sum: it is left out there,
// with its log (the uniform prior then costs no log at all).
inline double addBetaLogKernel(double a, double theta, double shape1, double shape2)
{
    const bool inside = theta > 0.0 && theta < 1.0;
    if (!(inside && shape1 == 1.0))
        a = a + (shape1 - 1.0) * std::log(theta);
    if (!(inside && shape2 == 1.0))
        a = a + (shape2 - 1.0) * std::log(1.0 - theta);
    return a;
}

// A log-space sum built one term at a time, as a sampler accumulates its
// per-sweep summaries: the largest log so far and the sum of the terms
// relative to it, so that a term costs one exponential (logSumExpLogs takes
// an exponential and a logarithm per term). The two agree to rounding.
// Plain data.
struct LogSum {
    double top;   // the largest log added
    double sum;   // sum of exp(log - top), >= 1
};

// The sum of the one term exp(v).
inline LogSum logSumOf(double v)
{
    LogSum s = {v, 1.0};
    return s;
}

// Adds exp(v): -Inf adds nothing, NaN makes the sum NaN.
inline void logSumAdd(LogSum *s, double v)
{
    if (v > s->top) {
        s->sum = s->sum * std::exp(s->top - v) + 1.0;
        s->top = v;
    } else if (v != R_NegInf) {
        s->sum += std::exp(v - s->top);
    }
}

// The log of the sum.
inline double logSumValue(const LogSum *s) { return s->top + std::log(s->sum); }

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

// The dense conditional draw behind sampleMiss and sampleMisstrend (the
// samplers draw with bandConditionalDrawMissing instead), given the observed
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
// Strictly increasing finite time points (n of them).
void checkIncreasingTimes(const double *t, R_xlen_t n, const char *name);
// A positive finite number.
void checkPositive(double value, const char *name);

// The relative tolerance of an integration: between 1e-14 and 0.1.
void checkRelTol(double tol);
// When progressEvery != 0: progressFn must be a function, rho an environment.
void checkProgress(SEXP progressFn, SEXP rho, int progressEvery);

#endif
