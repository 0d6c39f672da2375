// The banded AR(1) precision: its innovation form for equal spacing and for
// increasing time points, bilinear forms and Gram matrices in O(N), the cross
// moments that make equally spaced forms polynomials in theta (and those of
// a sampler's series, kept up to date over its imputations), the
// conditional draw of missing observations in O(nMiss), and the precision
// form the marginal likelihoods select from the time points.
#include "kernel.h"
#include <algorithm>
#include <cmath>
#include <cstring>

AR1Band ar1BandEqual(int N, double theta)
{
    AR1Band P = {N, theta, nullptr, nullptr};
    return P;
}

int ar1IncreasingTimes(const int *lagMatrix, int N, int *gaps)
{
    const size_t n = (size_t) N;
    if (N > 0)
        gaps[0] = 0;
    for (size_t k = 1; k < n; k++) {
        gaps[k] = lagMatrix[k + n * (k - 1)];
        if (gaps[k] <= 0)          // NA_INTEGER is negative
            return 0;
    }
    for (size_t j = 0; j + 1 < n; j++) {
        long long t = 0;
        const int *col = lagMatrix + n * j;
        for (size_t i = j + 1; i < n; i++) {
            t += gaps[i];
            if ((long long) col[i] != t)
                return 0;
        }
    }
    return 1;
}

// 1 - phi^2 and phi for phi = theta^g. For theta > 0 through expm1, which
// keeps the digits of 1 - theta^(2g) as theta -> 1 (and gives exactly the
// same value as 1 - theta^2 for g = 1, so unit gaps have weight 1).
void ar1GapFactors(double theta, double logTheta, double g, double *phi,
                   double *rho)
{
    if (theta > 0.0) {
        *phi = std::exp(g * logTheta);
        *rho = -std::expm1(2.0 * g * logTheta);
    } else {
        *phi = std::pow(theta, g);
        *rho = 1.0 - *phi * *phi;
    }
}

// Integer gaps (the lag matrix's) and real-valued ones (time points) alike:
// an integer gap converts exactly, so both give the same band for it.
template <class Gap>
static AR1Band bandFromGaps(int N, const Gap *gaps, double theta, double *f,
                            double *w, double *logDet)
{
    const double logTheta = theta > 0.0 ? std::log(theta) : 0.0;
    double phi1, c;
    ar1GapFactors(theta, logTheta, 1.0, &phi1, &c);   // c = 1 - theta^2
    f[0] = 0.0;
    w[0] = c;
    double sumLogRho = 0.0;
    Gap lastGap = -1;
    double phi = 0.0, rho = 1.0, logRho = 0.0;
    for (int k = 1; k < N; k++) {
        // Runs of equal gaps (the common case) reuse the last factors.
        if (gaps[k] != lastGap) {
            lastGap = gaps[k];
            ar1GapFactors(theta, logTheta, (double) lastGap, &phi, &rho);
            logRho = std::log(rho);
        }
        f[k] = phi;
        w[k] = c / rho;
        sumLogRho += logRho;
    }
    *logDet = N * std::log(c) - sumLogRho;
    AR1Band P = {N, theta, f, w};
    return P;
}

AR1Band ar1BandGaps(int N, const int *gaps, double theta, double *f, double *w,
                    double *logDet)
{
    return bandFromGaps(N, gaps, theta, f, w, logDet);
}

AR1Band ar1BandRealGaps(int N, const double *gaps, double theta, double *f,
                        double *w, double *logDet)
{
    return bandFromGaps(N, gaps, theta, f, w, logDet);
}

double bandDiag(const AR1Band *P, int i)
{
    if (P->w == nullptr)
        return (i == 0 || i == P->N - 1) ? 1.0 : P->theta * P->theta + 1.0;
    if (i == P->N - 1)
        return P->w[i];
    return P->w[i] + P->f[i + 1] * P->f[i + 1] * P->w[i + 1];
}

double bandOff(const AR1Band *P, int i)
{
    if (P->w == nullptr)
        return -P->theta;
    return -P->f[i + 1] * P->w[i + 1];
}

void bandGram(const AR1Band *P, const double *Z, int m, double *G, double *work)
{
    const size_t n = (size_t) P->N;
    // The innovations of every column, then their weighted cross products.
    for (int a = 0; a < m; a++) {
        const double *z = Z + n * a;
        double *t = work + n * a;
        t[0] = z[0];
        if (P->w == nullptr) {
            for (size_t k = 1; k < n; k++)
                t[k] = z[k] - P->theta * z[k - 1];
        } else {
            for (size_t k = 1; k < n; k++)
                t[k] = z[k] - P->f[k] * z[k - 1];
        }
    }
    const double th = P->theta;
    const double w0 = P->w == nullptr ? (1.0 - th) * (1.0 + th) : P->w[0];
    for (int a = 0; a < m; a++)
        for (int b = 0; b <= a; b++) {
            const double *ta = work + n * a, *tb = work + n * b;
            double s = 0.0;
            if (P->w == nullptr) {
                for (size_t k = 1; k < n; k++)
                    s += ta[k] * tb[k];
            } else {
                for (size_t k = 1; k < n; k++)
                    s += P->w[k] * (ta[k] * tb[k]);
            }
            s += w0 * (ta[0] * tb[0]);
            G[a + (size_t) m * b] = s;
            G[b + (size_t) m * a] = s;
        }
}

static void notPositiveDefinite()
{
    Rf_error("Nonzero info from dpotrf: Sigma matrix is not positive-definite");
}

void bandConditionalDrawMissing(const AR1Band *P, const double *meanMiss,
                                const double *residBefore,
                                const double *residAfter, double sig2,
                                int nMiss, const int *missIdx, double *imputed,
                                double *work)
{
    if (nMiss < 1)
        return;
    const int N = P->N;
    const size_t nm = (size_t) nMiss;
    double *a = work;            // diagonal of P_mm, then the pivots of R
    double *s = work + nm;       // P_mm(k, k+1), then the superdiagonal of R
    double *b = work + 2 * nm;   // P_mo resid, then the conditional mean shift

    for (int k = 0; k < nMiss; k++) {
        const int i = missIdx[k];
        const bool prevMiss = k > 0 && missIdx[k - 1] == i - 1;
        const bool nextMiss = k + 1 < nMiss && missIdx[k + 1] == i + 1;
        double rhs = 0.0;
        if (i > 0 && !prevMiss)
            rhs += bandOff(P, i - 1) * residBefore[k];
        if (i < N - 1 && !nextMiss)
            rhs += bandOff(P, i) * residAfter[k];
        a[k] = bandDiag(P, i);
        s[k] = nextMiss ? bandOff(P, i) : 0.0;
        b[k] = rhs;
    }

    // P_mm = R R', R upper bidiagonal, from the last row up.
    const double th = P->theta;
    if (!(th * th < 1.0) || !(sig2 > 0.0) || !std::isfinite(sig2))
        notPositiveDefinite();
    for (int k = nMiss - 1; k >= 0; k--) {
        if (k < nMiss - 1)
            s[k] = s[k] / a[k + 1];
        const double p = k < nMiss - 1 ? a[k] - s[k] * s[k] : a[k];
        if (!(p > 0.0) || !std::isfinite(p))
            notPositiveDefinite();
        a[k] = std::sqrt(p);
    }

    // The mean shift P_mm^-1 P_mo resid: R t = b upward, R' m = t downward.
    for (int k = nMiss - 1; k >= 0; k--)
        b[k] = (k < nMiss - 1 ? b[k] - s[k] * b[k + 1] : b[k]) / a[k];
    for (int k = 0; k < nMiss; k++)
        b[k] = (k > 0 ? b[k] - s[k - 1] * b[k - 1] : b[k]) / a[k];
    for (int k = 0; k < nMiss; k++)
        imputed[k] = meanMiss[k] - b[k];

    // The deviates in index order, as rmvGaussianC draws them; R' w = z.
    double *z = b;
    for (int k = 0; k < nMiss; k++)
        z[k] = Rf_rnorm(0.0, 1.0);
    const double sd = std::sqrt(sig2);
    for (int k = 0; k < nMiss; k++) {
        z[k] = (k > 0 ? z[k] - s[k - 1] * z[k - 1] : z[k]) / a[k];
        imputed[k] += sd * z[k];
    }
}

AR1Moments ar1Moments(const double *u, const double *v, int N)
{
    double a0 = u[0] * v[0], a1 = 0.0, b0 = 0.0, b1 = 0.0;
    int i = 1;
    for (; i + 1 < N; i += 2) {
        a0 += u[i] * v[i];
        b0 += (u[i] - u[i - 1]) * (v[i] - v[i - 1]);
        a1 += u[i + 1] * v[i + 1];
        b1 += (u[i + 1] - u[i]) * (v[i + 1] - v[i]);
    }
    if (i < N) {
        a0 += u[i] * v[i];
        b0 += (u[i] - u[i - 1]) * (v[i] - v[i - 1]);
    }
    const AR1Moments m = {a0 + a1, b0 + b1, u[0] * v[0] + u[N - 1] * v[N - 1]};
    return m;
}

double ar1MomentForm(const AR1Moments *m, double theta)
{
    const double a = 1.0 - theta;
    return ((a * a) * m->c0 + theta * m->c1) + (theta * a) * m->c2;
}

// The series moments. A term of a moment involves position i (c0, and c2 at
// the ends) or the pair (i - 1, i) (c1); the terms of the centred u - cu and
// v - cv are split by whether they involve a missing position.

// The terms that involve no position flagged in miss (N flags).
static AR1Moments momentsAwayFrom(const double *u, double cu, const double *v,
                                  double cv, int N, const int *miss)
{
    double c0 = 0.0, c1 = 0.0;
    for (int i = 0; i < N; i++) {
        if (miss[i])
            continue;
        const double ui = u[i] - cu, vi = v[i] - cv;
        c0 += ui * vi;
        if (i > 0 && !miss[i - 1])
            c1 += (ui - (u[i - 1] - cu)) * (vi - (v[i - 1] - cv));
    }
    double c2 = 0.0;
    if (!miss[0])
        c2 += (u[0] - cu) * (v[0] - cv);
    if (!miss[N - 1])
        c2 += (u[N - 1] - cu) * (v[N - 1] - cv);
    const AR1Moments m = {c0, c1, c2};
    return m;
}

// The terms that involve a missing position, each once: a pair of adjacent
// missing positions is counted by the later one.
static AR1Moments momentsAtMissing(const AR1Series *S, const double *u,
                                   double cu, const double *v, double cv)
{
    const int N = S->N, nMiss = S->nMiss;
    const int *missIdx = S->missIdx;
    double c0 = 0.0, c1 = 0.0, c2 = 0.0;
    for (int k = 0; k < nMiss; k++) {
        const int i = missIdx[k];
        const double ui = u[i] - cu, vi = v[i] - cv;
        c0 += ui * vi;
        if (i == 0 || i == N - 1)
            c2 += ui * vi;
        if (i > 0)
            c1 += (ui - (u[i - 1] - cu)) * (vi - (v[i - 1] - cv));
        if (i < N - 1 && !(k + 1 < nMiss && missIdx[k + 1] == i + 1))
            c1 += ((u[i + 1] - cu) - ui) * ((v[i + 1] - cv) - vi);
    }
    const AR1Moments m = {c0, c1, c2};
    return m;
}

static AR1Moments momentsSum(const AR1Moments &a, const AR1Moments &b)
{
    const AR1Moments m = {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2};
    return m;
}

// The cross moments of the m columns of Z (N x m) with each other, into the
// m x m array M (both triangles).
static AR1Moments *columnMoments(const double *Z, int m, int N)
{
    const size_t n = (size_t) N, mm = (size_t) m;
    AR1Moments *M = (AR1Moments *) R_alloc(mm * mm, sizeof(AR1Moments));
    for (size_t a = 0; a < mm; a++)
        for (size_t b = 0; b <= a; b++)
            M[a + mm * b] = M[b + mm * a] = ar1Moments(Z + n * a, Z + n * b, N);
    return M;
}

int *missingFlags(const int *missIdx, int nMiss, int N)
{
    int *miss = scratchInt((size_t) N);
    for (int i = 0; i < N; i++)
        miss[i] = 0;
    for (int k = 0; k < nMiss; k++)
        miss[missIdx[k]] = 1;
    return miss;
}

double observedMean(const double *y, const int *miss, int N, int nMiss)
{
    double sum = 0.0;
    for (int i = 0; i < N; i++)
        if (!miss[i])
            sum += y[i];
    return sum / (N - nMiss);
}

AR1Series ar1SeriesBegin(const double *y, const double *Z, int m, int N,
                         const int *missIdx, int nMiss)
{
    AR1Series S;
    std::memset(&S, 0, sizeof S);
    S.N = N;
    S.m = m;
    S.nMiss = nMiss;
    S.Z = Z;
    S.missIdx = missIdx;
    const size_t n = (size_t) N, mm = (size_t) m;
    S.ZZ = columnMoments(Z, m, N);
    S.Zy = (AR1Moments *) R_alloc(mm, sizeof(AR1Moments));
    S.Zy0 = (AR1Moments *) R_alloc(mm, sizeof(AR1Moments));

    const void *vmax = vmaxget();
    const int *miss = missingFlags(missIdx, nMiss, N);
    const double c = observedMean(y, miss, N, nMiss);
    S.centre = c;
    for (size_t a = 0; a < mm; a++)
        S.Zy0[a] = momentsAwayFrom(Z + n * a, 0.0, y, c, N, miss);
    S.yy0 = momentsAwayFrom(y, c, y, c, N, miss);
    vmaxset(vmax);

    ar1SeriesImpute(&S, y);
    return S;
}

void ar1SeriesImpute(AR1Series *S, const double *y)
{
    const size_t n = (size_t) S->N;
    const double c = S->centre;
    if (S->nMiss < 1) {
        for (int a = 0; a < S->m; a++)
            S->Zy[a] = S->Zy0[a];
        S->yy = S->yy0;
        return;
    }
    for (int a = 0; a < S->m; a++)
        S->Zy[a] = momentsSum(S->Zy0[a], momentsAtMissing(S, S->Z + n * a, 0.0, y, c));
    S->yy = momentsSum(S->yy0, momentsAtMissing(S, y, c, y, c));
}

void ar1SeriesForms(const AR1Series *S, double theta, double *G, double *zy)
{
    const int m = S->m;
    for (int k = 0; k < m * m; k++)
        G[k] = ar1MomentForm(&S->ZZ[k], theta);
    for (int a = 0; a < m; a++)
        zy[a] = ar1MomentForm(&S->Zy[a], theta);
}

void ar1SeriesCross(const AR1Series *S, const double *G, const double *zy,
                    const double *b, double *out)
{
    ar1FormsCross(S->m, G, zy, b, out);
}

void ar1FormsCross(int m, const double *G, const double *zy, const double *b,
                   double *out)
{
    for (int a = 0; a < m; a++) {
        double t = 0.0;
        for (int l = 0; l < m; l++)
            t += G[a + m * l] * b[l];
        out[a] = zy[a] - t;
    }
}

AR1Moments ar1SeriesResidual(const AR1Series *S, const double *b)
{
    // Componentwise (each moment is bilinear in its two series):
    // r r = yy - 2 sum_a b_a Z_a y + sum_a,l b_a b_l Z_a Z_l.
    const int m = S->m;
    double lin[3] = {0.0, 0.0, 0.0}, quad[3] = {0.0, 0.0, 0.0};
    for (int a = 0; a < m; a++) {
        lin[0] += b[a] * S->Zy[a].c0;
        lin[1] += b[a] * S->Zy[a].c1;
        lin[2] += b[a] * S->Zy[a].c2;
        for (int l = 0; l < m; l++) {
            const AR1Moments *z = &S->ZZ[a + m * l];
            const double bb = b[a] * b[l];
            quad[0] += bb * z->c0;
            quad[1] += bb * z->c1;
            quad[2] += bb * z->c2;
        }
    }
    const AR1Moments r = {(S->yy.c0 - 2.0 * lin[0]) + quad[0],
                          (S->yy.c1 - 2.0 * lin[1]) + quad[1],
                          (S->yy.c2 - 2.0 * lin[2]) + quad[2]};
    return r;
}

AR1Form ar1FormBegin(int N, int useLagMatrix, const int *lagMatrix,
                     const double *Z, int m)
{
    AR1Form F;
    std::memset(&F, 0, sizeof F);
    F.N = N;
    F.m = m;
    F.Z = Z;
    F.lagMatrix = lagMatrix;
    const size_t n = (size_t) N, mm = (size_t) m;
    if (useLagMatrix == 0) {
        F.kind = AR1_EQUAL;
        F.M = columnMoments(Z, m, N);
        return F;
    }
    F.gaps = scratchInt(n);
    F.work = scratch(n * mm);
    if (ar1IncreasingTimes(lagMatrix, N, F.gaps)) {
        F.kind = AR1_GAPS;
        F.f = scratch(n);
        F.w = scratch(n);
    } else {
        F.kind = AR1_DENSE;
        F.L = scratch(n * n);
    }
    return F;
}

double ar1FormGram(AR1Form *F, double theta, double *G)
{
    const int N = F->N, m = F->m;
    const size_t n = (size_t) N, mm = (size_t) m;
    if (F->kind == AR1_EQUAL) {
        for (size_t k = 0; k < mm * mm; k++)
            G[k] = ar1MomentForm(&F->M[k], theta);
        return std::log(1.0 - theta * theta);
    }
    if (F->kind == AR1_GAPS) {
        double logDet;
        const AR1Band P = ar1BandGaps(N, F->gaps, theta, F->f, F->w, &logDet);
        bandGram(&P, F->Z, m, G, F->work);
        return logDet;
    }

    // Any other lags: one Cholesky factorisation of the lag covariance per
    // theta; Z'WZ = |L^-1 Z|^2 and log det W = -2 sum log L(i, i).
    const double c = 1.0 / (1.0 - theta * theta);
    double *L = F->L;
    for (size_t j = 0; j < n; j++) {
        L[j + n * j] = c;
        for (size_t i = j + 1; i < n; i++)
            L[i + n * j] = std::pow(theta, (double) F->lagMatrix[i + n * j]) * c;
    }
    int info = 0;
    F77_CALL(dpotrf)("L", &N, L, &N, &info FCONE);
    if (info != 0) {
        for (size_t k = 0; k < mm * mm; k++)
            G[k] = R_NaN;
        return R_NaN;
    }
    std::memcpy(F->work, F->Z, n * mm * sizeof(double));
    const double one = 1.0, zero = 0.0;
    F77_CALL(dtrsm)("L", "L", "N", "N", &N, &m, &one, L, &N, F->work, &N
                    FCONE FCONE FCONE FCONE);
    F77_CALL(dsyrk)("U", "T", &m, &N, &one, F->work, &N, &zero, G, &m
                    FCONE FCONE);
    mirrorUpper(G, m);
    double s = 0.0;
    for (size_t i = 0; i < n; i++)
        s += std::log(L[i + n * i]);
    return -2.0 * s;
}
