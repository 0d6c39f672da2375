// ar1_band.h: the banded AR(1) precision at equal spacing and at gaps
// (kernel/band.cpp): its innovation form, its entries, Gram matrices through
// it and the conditional draw of missing observations.
#ifndef QUENBY_AR1_BAND_H
#define QUENBY_AR1_BAND_H

#include "host.h"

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

#endif
