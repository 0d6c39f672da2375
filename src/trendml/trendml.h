// trendml.h: log marginal likelihoods of the model with trend.
//
// The model is y = Xflat a + Xtested b + e with e ~ N(0, sig2 W^-1), W the
// unscaled AR(1) precision, a flat prior on the two coefficients a of Xflat,
// the density 1/sig2 on sig2 and, for each tested coefficient present,
// b[k] ~ N(0, g_k sig2) (g1 with column 0 of Xtested, g3 with column 1).
// a, b and sig2 are integrated out analytically. Every value leaves out the
// term -((N-2)/2) log(pi), which is common to all models compared here.
//
// Files: marglik.cpp (MCmargLogLikeAR_trend, the closed form at fixed
// theta, g1, g3, and its .Call entry MCmargLogLikeAR_trendR; the shared
// steps below), mcar.cpp (MCAR_trend, Monte Carlo over the priors of theta,
// g1, g3) and null.cpp (MCnullMargLogLikeAR_trend, no tested coefficient,
// plus the log prior density of theta). These three serve R; all need N >= 3
// and 0 <= theta < 1 (theta is not checked; theta^2 >= 1 gives non-finite
// values). The deterministic integration of the same models, and their
// common effects over several cases, are in quadrature/ (trend_model.h),
// which uses the shared steps declared here (integrateFlat, projectOut, dot).
#ifndef QUENBY_TRENDML_H
#define QUENBY_TRENDML_H

#include "kernel.h"

extern "C" {

// Closed-form log marginal likelihoods at fixed theta, g1 and g3, written to
// output[0..2]: [0] full model (beta[1] and beta[3]), [1] beta[1] only,
// [2] beta[3] only. useLagMatrix 0: equally spaced observations (lagMatrix
// not read); > 0: time distances from the strict lower triangle of
// lagMatrix (N x N). y has N values, Xflat and Xtested are N x 2. The four
// prior hyperparameters are accepted and not used. Draws nothing, touches no
// R object; its scratch (O(N), or one N x N matrix for a lag matrix that does
// not come from increasing time points) is released before it returns.
QUENBY_API void MCmargLogLikeAR_trend(double theta, int useLagMatrix,
                                      const int *lagMatrix, double g1, double g3,
                                      const double *y, int N,
                                      double thetaShape1, double thetaShape2,
                                      double priorScale1, double priorScale3,
                                      const double *Xflat, const double *Xtested,
                                      double *output);

// .Call("MCmargLogLikeAR_trendR", theta, useLagMatrix, lagMatrix, g1, g3, y,
//       N, thetaShape1, thetaShape2, priorScale1, priorScale3, Xflat, Xtested)
// -> double(3), the outputs of MCmargLogLikeAR_trend. Real scalars are the
// first element of a double vector (not coerced).
QUENBY_API SEXP MCmargLogLikeAR_trendR(SEXP theta, SEXP useLagMatrix,
                                       SEXP lagMatrix, SEXP g1, SEXP g3, SEXP y,
                                       SEXP N, SEXP thetaShape1, SEXP thetaShape2,
                                       SEXP priorScale1, SEXP priorScale3,
                                       SEXP Xflat, SEXP Xtested);

// .Call("MCAR_trend", y, N, useLagMatrix, lagMatrix, thetaShape1,
//       thetaShape2, priorScale1, priorScale3, Xflat, Xtested, iterations,
//       progressEvery, progressFn, rho)
// -> list(estimates = double(3), perDraw = 3 x iterations matrix), unnamed.
// Draw i takes 1/g1 ~ Gamma(0.5, scale 2/priorScale1), 1/g3 ~ Gamma(0.5,
// scale 2/priorScale3) (the scales as passed, not squared), theta ~
// Beta(thetaShape1, thetaShape2), in this order, and stores the three values
// of MCmargLogLikeAR_trend in column i. estimates[k] is the log of the mean
// of exp(row k), accumulated in log space so that values near -1000 do not
// underflow. Progress is reported before the draws of an iteration.
// iterations = 0 is accepted: no draw, GetRNGstate and PutRNGstate still
// called once each, estimates NaN (the mean of nothing) and a 3 x 0 matrix.
// A negative iterations is an error.
QUENBY_API SEXP MCAR_trend(SEXP y, SEXP N, SEXP useLagMatrix, SEXP lagMatrix,
                           SEXP thetaShape1, SEXP thetaShape2,
                           SEXP priorScale1, SEXP priorScale3, SEXP Xflat,
                           SEXP Xtested, SEXP iterations, SEXP progressEvery,
                           SEXP progressFn, SEXP rho);

// .Call("MCnullMargLogLikeAR_trend", theta, useLagMatrix, lagMatrix, y, N,
//       thetaShape1, thetaShape2, Xflat)
// -> double(1): log marginal likelihood of y = Xflat a + e at theta plus
// dbeta(theta, thetaShape1, thetaShape2, log = TRUE) (-Inf outside [0, 1]).
QUENBY_API SEXP MCnullMargLogLikeAR_trend(SEXP theta, SEXP useLagMatrix,
                                          SEXP lagMatrix, SEXP y, SEXP N,
                                          SEXP thetaShape1, SEXP thetaShape2,
                                          SEXP Xflat);

} // extern "C"

// ---------------------------------------------------------------------------
// Steps shared by the closed form and the null model (internal)
// ---------------------------------------------------------------------------

// The data of one call, prepared once: Z (N x m) holds an orthogonal basis
// of the Xflat columns (q0 = column 0, q1 = column 1 less its projection on
// q0), then the two Xtested columns (m = 5; absent for the null model,
// m = 3) and y, each with its least-squares fit on Xflat taken off; form is
// the AR(1) precision form of the time points (AR1Form). None of these
// changes a value in exact arithmetic; they remove the cancellation of a
// large offset. Plain data (R_alloc storage, released with the caller's
// vmax mark).
struct TrendML {
    int N, m;
    double *Z;
    AR1Form form;
};

// Prepares D for the series y (N), Xflat and Xtested (N x 2 each; Xtested
// null for the null model) and the matrix form selected by useLagMatrix and
// lagMatrix (as for MCmargLogLikeAR_trend). O(N), plus O(N^2) to read a
// lag matrix.
void trendMLBegin(TrendML *D, const double *y, int N, const double *Xflat,
                  const double *Xtested, int useLagMatrix,
                  const int *lagMatrix);

// The three values of MCmargLogLikeAR_trend at theta, g1 and g3 into
// output[0..2] (D prepared with Xtested): from the 5 x 5 Gram matrix of Z,
// O(1) for equal spacing, O(N) for increasing time points.
void trendMLValues(TrendML *D, double theta, double g1, double g3,
                   double *output);

// The null model's log marginal likelihood at theta, without the prior
// density of theta (D prepared without Xtested).
double trendMLNull(TrendML *D, double theta);

// sum_i u(i) v(i).
double dot(const double *u, const double *v, int N);

// v - (q'v / q'q) q over N values, in place (nothing for q = 0).
void projectOut(double *v, const double *q, int N);


// Integrates out the flat-prior coefficients: eliminates the first two
// columns of the Gram matrix G (m x m, m <= 5), leaving in S ((m-2) x (m-2))
// the Gram matrix of the remaining columns under R, and returns lp = log det
// of (Xflat'W Xflat)^-1.
double integrateFlat(const double *G, int m, double *S);

// (N - 2) / 2, the exponent of Q and the argument of the Gamma function.
inline double halfResidualDf(int N)
{
    return (double) (N - 2) * 0.5;
}

// Checks shared by the three entry points, after their arguments are read:
// useLagMatrix >= 0, N >= 3, y with N values, Xflat (and Xtested unless it is
// a null pointer) with 2N values, lagMatrix with N*N values when
// useLagMatrix > 0.
void checkTrendData(int N, int useLagMatrix, SEXP lagMatrix, SEXP y,
                    SEXP Xflat, SEXP Xtested);

#endif
