// The cross moments of a sampler's series at increasing time points, by
// distinct gap (series.h), and the argument check of the time points.
#include "series.h"
#include <cmath>
#include <cstdlib>
#include <cstring>

// Evaluates quadratic forms of a series under the AR(1) precision at any theta without walking all
// N positions each time. ar1GapSeriesBegin sums the terms that touch no missing position once per
// distinct gap and lists the others in term; those are recomputed from y, whose pointer is kept,
// so imputed values written into y are seen. In a sweep, ar1GapSeriesForms gives the forms of Z
// and y, and ar1GapSeriesResidual then fixes the residual for given coefficients. It must run
// again after b or y changes and before ar1GapSeriesResidualForm or ar1GapSeriesThetaStep, which
// read its stored result. Theta's factors are shared through a two-slot cache.
const double *argTimes(SEXP times, int N)
{
    const double *t = argRealArray(times, "times");
    checkLength(times, "times", N, "N = %d", N);
    checkFinite(t, N, "times");
    // Strict increase makes every gap positive, which the gap factors and the division by the gap
    // at theta = 1 rely on. The message counts elements from 1, as R does.
    for (int k = 1; k < N; k++)
        if (!(t[k] > t[k - 1]))
            Rf_error("`times` must be strictly increasing, element %d (%g) "
                     "follows %g", k + 1, t[k], t[k - 1]);
    return t;
}

static int compareDouble(const void *a, const void *b)
{
    const double x = *(const double *) a, y = *(const double *) b;
    // The sign comes from comparisons, since a double difference such as 0.3 cut to int would read
    // as equal.
    return (x > y) - (x < y);
}

// Size of a gap array.
static inline size_t gapLen(int K)
{
    return 1 + 3 * (size_t) K;
}

// Adds the terms of the pair (u - cu, v - cv) into the gap array M: all of
// them (skip null) or those that involve no position flagged in skip.
static void addGapMoments(double *M, const double *u, double cu,
                          const double *v, double cv, int N, const int *cls,
                          const int *skip)
{
    if (!skip || !skip[0])
        M[0] += (u[0] - cu) * (v[0] - cv);
    for (int k = 1; k < N; k++) {
        // Innovation k reads positions k and k - 1, so a missing position spoils two terms.
        if (skip && (skip[k] || skip[k - 1]))
            continue;
        const double u1 = u[k - 1] - cu, v1 = v[k - 1] - cv;
        const double du = (u[k] - cu) - u1, dv = (v[k] - cv) - v1;
        // With a = 1 - phi, the innovation u_k - phi u_{k-1} equals du + a u1, so its product with
        // v's is D[0] + a D[1] + a^2 D[2], and theta enters only through a. For u = v, values 2
        // then 5 give D = (9, 12, 4); at phi = 0.5 that is 9 + 0.5 (12 + 0.5 * 4) = 16 = (5 -
        // 1)^2.
        double *D = M + 1 + 3 * (size_t) cls[k];
        D[0] += du * dv;
        D[1] += du * v1 + u1 * dv;
        D[2] += u1 * v1;
    }
}

static double gapForm(const double *M, const AR1GapFactors *F, int K)
{
    double s = F->w0 * M[0];
    for (int g = 0; g < K; g++) {
        const double *D = M + 1 + 3 * (size_t) g;
        const double a = F->a[g];
        s += F->w[g] * (D[0] + a * (D[1] + a * D[2]));
    }
    return s;
}

// The term of innovation k (0: u_0 v_0) of the pair (u, v) at the factors,
// from the values themselves.
static inline double termAt(const AR1GapFactors *F, const int *cls, int k,
                            double u0, double u1, double v0, double v1)
{
    // u0, v0 at k - 1 and u1, v1 at k; for k = 0 only u1, v1 are read.
    if (k == 0)
        return F->w0 * (u1 * v1);
    const int g = cls[k];
    return F->w[g] * ((u1 - F->phi[g] * u0) * (v1 - F->phi[g] * v0));
}

AR1GapSeries ar1GapSeriesBegin(const double *y, const double *Z, int m, int N,
                               const int *missIdx, int nMiss,
                               const double *times)
{
    AR1GapSeries S;
    // The zeros also start nTerm and nextSlot.
    std::memset(&S, 0, sizeof S);
    S.N = N;
    S.m = m;
    S.nMiss = nMiss;
    S.Z = Z;
    S.missIdx = missIdx;
    S.y = y;
    const size_t n = (size_t) N, mm = (size_t) m;

    // The distinct gaps, and each innovation's.
    double *sorted = scratch(n);
    int K = 0;
    for (int k = 1; k < N; k++)
        sorted[k - 1] = times[k] - times[k - 1];
    std::qsort(sorted, n - 1, sizeof(double), compareDouble);
    // Compacts in place: K never passes k, so no unread value is overwritten. Gaps 1, 2, 1 sort to
    // 1, 1, 2 and leave 1, 2 with K = 2. Equality is exact, so gaps that differ by rounding stay
    // separate.
    for (int k = 0; k < N - 1; k++)
        if (K == 0 || sorted[k] != sorted[K - 1])
            sorted[K++] = sorted[k];
    S.K = K;
    S.gap = sorted;
    S.count = scratch(K);
    S.cls = scratchInt(n);
    for (int g = 0; g < K; g++)
        S.count[g] = 0.0;
    // Position 0 has no gap before it; -1 must never be used as an index, hence the separate
    // handling of k = 0 throughout.
    S.cls[0] = -1;
    for (int k = 1; k < N; k++) {
        const double d = times[k] - times[k - 1];
        int lo = 0, hi = K - 1;
        // The same subtraction produced the sorted values, so the lower bound found here is an
        // exact match.
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (sorted[mid] < d)
                lo = mid + 1;
            else
                hi = mid;
        }
        S.cls[k] = lo;
        S.count[lo] += 1.0;
    }

    const int *miss = missingFlags(missIdx, nMiss, N);
    const double c = observedMean(y, miss, N, nMiss);
    S.centre = c;

    // The terms that involve a missing position: k with k or k - 1 missing.
    S.term = scratchInt(2 * (size_t) nMiss + 1);
    // Each missing position adds at most two terms, itself and its successor, and each term needs
    // two residuals. Missing 3 and 4 give terms 3, 4 and 5.
    S.rAt = scratch(2 * (2 * (size_t) nMiss + 1));
    for (int k = 0; k < N; k++)
        if (miss[k] || (k > 0 && miss[k - 1]))
            S.term[S.nTerm++] = k;

    const size_t L = gapLen(K);
    // ZZ holds all terms because Z never changes; ZZ0 leaves out those at missing positions, to
    // match Zy0 and yy0 when the residual is expanded.
    S.ZZ = scratch(mm * mm * L);
    S.ZZ0 = scratch(mm * mm * L);
    S.Zy0 = scratch(mm * L);
    S.yy0 = scratch(L);
    S.resid0 = scratch(L);
    std::memset(S.ZZ, 0, mm * mm * L * sizeof(double));
    std::memset(S.ZZ0, 0, mm * mm * L * sizeof(double));
    std::memset(S.Zy0, 0, mm * L * sizeof(double));
    std::memset(S.yy0, 0, L * sizeof(double));
    for (size_t a = 0; a < mm; a++) {
        for (size_t b = 0; b <= a; b++) {
            double *M = S.ZZ + L * (a + mm * b), *M0 = S.ZZ0 + L * (a + mm * b);
            addGapMoments(M, Z + n * a, 0.0, Z + n * b, 0.0, N, S.cls, nullptr);
            addGapMoments(M0, Z + n * a, 0.0, Z + n * b, 0.0, N, S.cls, miss);
            std::memcpy(S.ZZ + L * (b + mm * a), M, L * sizeof(double));
            std::memcpy(S.ZZ0 + L * (b + mm * a), M0, L * sizeof(double));
        }
        addGapMoments(S.Zy0 + L * a, Z + n * a, 0.0, y, c, N, S.cls, miss);
    }
    addGapMoments(S.yy0, y, c, y, c, N, S.cls, miss);

    S.f = scratch(n);
    S.w = scratch(n);
    for (int s = 0; s < 2; s++) {
        S.cache[s].theta = R_NaN;   // matches no theta
        S.cache[s].a = scratch(K);
        S.cache[s].phi = scratch(K);
        S.cache[s].w = scratch(K);
    }
    return S;
}

// A miss overwrites the slots in turn, so a returned pointer may change content after a later call
// with another theta. Two slots let a Metropolis step hold the current and the proposed value
// together.
const AR1GapFactors *ar1GapSeriesFactors(AR1GapSeries *S, double theta)
{
    for (int s = 0; s < 2; s++)
        if (S->cache[s].theta == theta)
            return &S->cache[s];
    AR1GapFactors *F = &S->cache[S->nextSlot];
    S->nextSlot = 1 - S->nextSlot;
    F->theta = theta;
    const double logTheta = theta > 0.0 ? std::log(theta) : 0.0;
    double phi1, c;
    // A gap of 1 gives c = 1 - theta^2, the weight of the first position.
    ar1GapFactors(theta, logTheta, 1.0, &phi1, &c);
    F->w0 = c;
    double sumLogRho = 0.0;
    for (int g = 0; g < S->K; g++) {
        double phi, rho;
        ar1GapFactors(theta, logTheta, S->gap[g], &phi, &rho);
        F->phi[g] = phi;
        // expm1 gives 1 - theta^gap directly, keeping the digits that subtracting a phi near 1
        // would lose.
        F->a[g] = theta > 0.0 ? -std::expm1(S->gap[g] * logTheta) : 1.0 - phi;
        // At theta = 1 both 1 - theta^2 and 1 - phi^2 vanish; their ratio
        // tends to 1 / gap.
        F->w[g] = rho > 0.0 ? c / rho : 1.0 / S->gap[g];
        sumLogRho += S->count[g] * std::log(rho);
    }
    // The sum of the log weights: log c once for position 0 and log c - log rho for each of the N
    // - 1 gaps. At theta = 1 the formula would give -Inf + Inf, a NaN, so -Inf is set directly.
    F->logDet = c > 0.0 ? S->N * std::log(c) - sumLogRho : R_NegInf;
    return F;
}

void ar1GapSeriesForms(AR1GapSeries *S, double theta, double *G, double *zy)
{
    const AR1GapFactors *F = ar1GapSeriesFactors(S, theta);
    const int m = S->m, K = S->K;
    const size_t L = gapLen(K), n = (size_t) S->N;
    for (int a = 0; a < m; a++)
        for (int b = 0; b <= a; b++)
            G[a + m * b] = G[b + m * a] = gapForm(S->ZZ + L * (a + m * b), F, K);
    const double c = S->centre;
    const double *y = S->y;
    for (int a = 0; a < m; a++) {
        const double *z = S->Z + n * a;
        double s = gapForm(S->Zy0 + L * a, F, K);
        for (int j = 0; j < S->nTerm; j++) {
            const int k = S->term[j];
            // k = 0 has no predecessor, and z[k - 1] would read before the column.
            s += k == 0 ? termAt(F, S->cls, 0, 0.0, z[0], 0.0, y[0] - c)
                        : termAt(F, S->cls, k, z[k - 1], z[k], y[k - 1] - c, y[k] - c);
        }
        zy[a] = s;
    }
}

void ar1GapSeriesResidual(AR1GapSeries *S, const double *b)
{
    const int m = S->m, K = S->K;
    const size_t L = gapLen(K), n = (size_t) S->N;
    // Away from the missing positions, componentwise (bilinear moments):
    // r r = yy - 2 sum_a b_a Z_a y + sum_a,l b_a b_l Z_a Z_l.
    double *R = S->resid0;
    // Every moment is bilinear, so the expansion holds entry by entry and the result serves any
    // theta.
    for (size_t e = 0; e < L; e++) {
        double lin = 0.0, quad = 0.0;
        for (int a = 0; a < m; a++) {
            lin += b[a] * S->Zy0[L * a + e];
            for (int l = 0; l < m; l++)
                quad += (b[a] * b[l]) * S->ZZ0[L * (a + m * l) + e];
        }
        R[e] = (S->yy0[e] - 2.0 * lin) + quad;
    }
    // The residual itself where a term involves a missing position.
    const double c = S->centre;
    auto residualAt = [&](int i) {
        double r = S->y[i] - c;
        for (int a = 0; a < m; a++)
            r -= S->Z[i + n * a] * b[a];
        return r;
    };
    for (int j = 0; j < S->nTerm; j++) {
        const int k = S->term[j];
        S->rAt[2 * j] = k > 0 ? residualAt(k - 1) : 0.0;
        S->rAt[2 * j + 1] = residualAt(k);
    }
}

double ar1GapSeriesResidualForm(AR1GapSeries *S, double theta)
{
    const AR1GapFactors *F = ar1GapSeriesFactors(S, theta);
    double s = gapForm(S->resid0, F, S->K);
    for (int j = 0; j < S->nTerm; j++) {
        const double r0 = S->rAt[2 * j], r1 = S->rAt[2 * j + 1];
        s += termAt(F, S->cls, S->term[j], r0, r1, r0, r1);
    }
    return s;
}

// Fills f and w only at position 0, at each missing position and at the one after it, which is
// what the conditional draw of the missing values reads. Other entries are not set here, so the
// band does not serve forms over the whole series. Its storage belongs to S and is rewritten by
// the next call.
AR1Band ar1GapSeriesBand(AR1GapSeries *S, double theta)
{
    const AR1GapFactors *F = ar1GapSeriesFactors(S, theta);
    const int N = S->N;
    S->f[0] = 0.0;
    S->w[0] = F->w0;
    // Missing position 4 sets entries 4 and 5, since P(4, 4) = w_4 + f_5^2 w_5.
    for (int k = 0; k < S->nMiss; k++)
        for (int i = S->missIdx[k]; i <= S->missIdx[k] + 1 && i < N; i++)
            if (i > 0) {
                S->f[i] = F->phi[S->cls[i]];
                S->w[i] = F->w[S->cls[i]];
            }
    AR1Band P = {N, theta, S->f, S->w};
    return P;
}

namespace {
struct GapThetaContext {
    AR1GapSeries *S;
    double sig2, shape1, shape2;
};

double gapThetaLogPost(double theta, const void *context)
{
    const GapThetaContext *c = static_cast<const GapThetaContext *>(context);
    const double q = ar1GapSeriesResidualForm(c->S, theta);
    // The residual form has just looked up this theta, so this call normally finds it in the
    // cache.
    const double logDet = ar1GapSeriesFactors(c->S, theta)->logDet;
    return addBetaLogKernel(0.5 * logDet - (0.5 / c->sig2) * q, theta, c->shape1,
                            c->shape2);
}
} // namespace

// The residual stored by ar1GapSeriesResidual stays fixed during the step, so each evaluation
// costs O(K + nTerm) whatever N is.
double ar1GapSeriesThetaStep(AR1GapSeries *S, double theta, double proposalSd,
                             double sig2, double shape1, double shape2)
{
    const GapThetaContext context = {S, sig2, shape1, shape2};
    return metropolisTheta(theta, proposalSd, gapThetaLogPost, &context);
}
