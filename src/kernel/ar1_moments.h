// ar1_moments.h: AR(1) quadratic forms from cross moments (kernel/band.cpp):
// u'P(theta)v at equal spacing in O(1) per theta (AR1Moments), a sampler's
// series with its missing positions (AR1Series), and the precision form of
// the marginal likelihoods at equal spacing, gaps or arbitrary lags (AR1Form).
#ifndef QUENBY_AR1_MOMENTS_H
#define QUENBY_AR1_MOMENTS_H

#include "ar1_band.h"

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

#endif
