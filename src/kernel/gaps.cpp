// The cross moments of a sampler's series at increasing time points, by
// distinct gap (series.h), and the argument check of the time points.
#include "series.h"
#include <algorithm>
#include <cmath>
#include <cstdint>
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

// Size of a gap array.
static inline size_t gapLen(int K)
{
    return 1 + 3 * (size_t) K;
}

// The slot of the pair of columns (a, b), b <= a, in S->ZZ (the lower
// triangle, by rows).
static inline size_t triIndex(size_t a, size_t b)
{
    return a * (a + 1) / 2 + b;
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

// ---------------------------------------------------------------------------
// Interpolation over the gaps of a piece (series.h)
// ---------------------------------------------------------------------------
static const int P = AR1_GAP_NODES;
static const int PP = P + (P & 1);   // P rounded up to even

// Node j of the Chebyshev-Lobatto points on [-1, 1].
static inline double nodeAt(int j)
{
    return std::cos(M_PI * j / (P - 1));
}

// The Lagrange polynomials of the P nodes t (nodeAt) at s (barycentric
// form, weights (-1)^j, halved at both ends), into ell.
static void lagrangeAt(double s, const double *t, double *ell)
{
    double sum = 0.0;
    for (int j = 0; j < P; j++) {
        const double d = s - t[j];
        if (d == 0.0) {
            for (int i = 0; i < P; i++)
                ell[i] = i == j ? 1.0 : 0.0;
            return;
        }
        const double lam = ((j & 1) ? -1.0 : 1.0) * (j == 0 || j == P - 1 ? 0.5 : 1.0);
        ell[j] = lam / d;
        sum += ell[j];
    }
    for (int j = 0; j < P; j++)
        ell[j] /= sum;
}

// The interpolants through every step-th node (the Chebyshev-Lobatto points
// of (P - 1) / step + 1 nodes) at the nodes halfway between them:
// E[i * C + k], C = (P - 1) / step + 1, is the weight of node step k at
// node step i + step / 2.
static void coarseWeights(int step, double *E)
{
    const int C = (P - 1) / step + 1;
    for (int i = 0; i < C - 1; i++) {
        const double s = nodeAt(step * i + step / 2);
        double sum = 0.0;
        for (int k = 0; k < C; k++) {
            const double lam = ((k & 1) ? -1.0 : 1.0) * (k == 0 || k == C - 1 ? 0.5 : 1.0);
            E[i * C + k] = lam / (s - nodeAt(step * k));
            sum += E[i * C + k];
        }
        for (int k = 0; k < C; k++)
            E[i * C + k] /= sum;
    }
}

// The largest error of the interpolant through every step-th value of v at
// the values halfway between them.
static double coarseError(const double *v, int step, const double *E)
{
    const int C = (P - 1) / step + 1;
    double e = 0.0;
    for (int i = 0; i < C - 1; i++) {
        double s = 0.0;
        for (int k = 0; k < C; k++)
            s += E[i * C + k] * v[step * k];
        const double d = std::fabs(s - v[step * i + step / 2]);
        e = d > e ? d : e;
    }
    return e;
}

// Whether the interpolant of v (P values at the nodes) holds to 1e-15 of
// scale: its error is predicted from those of the 5- and 9-node
// interpolants, e9 (e9 / e5)^2 as for geometric convergence, with the ratio
// taken as 1 where the errors do not fall (a variation the nodes do not
// resolve, which only a negligible size can excuse).
static bool interpolationHolds(const double *v, double scale, const AR1GapSeries *S)
{
    const double e9 = coarseError(v, 2, S->E9), e5 = coarseError(v, 4, S->E5);
    if (!(e9 <= 1e-8 * scale))
        return false;
    const double r = e5 > e9 ? e9 / e5 : 1.0;
    return e9 * r * r <= 1e-15 * scale;
}

// Node arrays for the pieces of S, zeroed (all null if none has nodes).
static AR1GapNodes gapNodesNew(const AR1GapSeries *S, int any)
{
    AR1GapNodes G;
    std::memset(&G, 0, sizeof G);
    if (!any)
        return G;
    const size_t NL = S->nodeLen, mm = (size_t) S->m, PQ = (size_t) P * S->Q;
    auto zeroed = [](size_t n) {
        double *v = scratch(n);
        std::memset(v, 0, n * sizeof(double));
        return v;
    };
    G.gap = scratch(PQ);
    G.logGap = scratch(PQ);
    G.count = zeroed(PQ);
    G.logGapSum = zeroed(S->Q);
    G.ZZ = zeroed(mm * mm * NL);
    G.Zy0 = zeroed(mm * NL);
    G.yy0 = zeroed(NL);
    return G;
}

// The nodes of the piece of classes g0 .. g1 - 1, gaps lo .. hi, at slot q
// of G: the node-weighted sums of the classes' moments, for every gap array
// of S (ZZ in one triangle, see gapNodesFinish). The first moment
// goes in divided by the gap: the nodes carry gap * w, which is free of w's
// pole at gap 0. The classes are summed against the Chebyshev polynomials
// (T_k(s) by the recurrence, s the gap mapped to [-1, 1]) and the sums
// turned into node weights at the end: the Lagrange polynomial of node j is
//   ell_j(s) = 2 / ((P - 1) c_j) sum_k T_k(t_j) T_k(s) / c_k,
// c_0 = c_(P-1) = 2, the others 1 (discrete orthogonality of the
// Chebyshev-Lobatto points).
static void gapNodesAdd(const AR1GapSeries *S, AR1GapNodes *G, int q, int g0, int g1,
                        double lo, double hi)
{
    const size_t L = gapLen(S->K), NL = S->nodeLen, mm = (size_t) S->m;
    // The moment arrays and their node arrays, each class's moments
    // summed as V = 3 A + 1 values (3 per array, then the count).
    const size_t arrays = mm * (mm + 1) / 2 + mm + 1;
    const double **src = (const double **) R_alloc(arrays, sizeof(double *));
    double **dst = (double **) R_alloc(arrays, sizeof(double *));
    int A = 0;
    for (size_t a = 0; a < mm; a++)
        for (size_t b = 0; b <= a; b++) {
            src[A] = S->ZZ + L * triIndex(a, b);
            dst[A++] = G->ZZ + NL * (a + mm * b);
        }
    for (size_t a = 0; a < mm; a++) {
        src[A] = S->Zy0 + L * a;
        dst[A++] = G->Zy0 + NL * a;
    }
    src[A] = S->yy0;
    dst[A++] = G->yy0;
    // M: V rows of the sums against T_0 .. T_(P-1), padded to PP columns
    // (T_P = 0) so that each row's update is a loop of a fixed, even count.
    const int V = 3 * A + 1;
    double *M = S->chebSums;
    std::memset(M, 0, (size_t) PP * V * sizeof(double));
    const double mid = 0.5 * (lo + hi), half = 0.5 * (hi - lo);
    for (int j = 0; j < P; j++) {
        G->gap[P * q + j] = mid + half * nodeAt(j);
        G->logGap[P * q + j] = std::log(G->gap[P * q + j]);
    }
    // The classes in blocks of B: their recurrences side by side.
    enum { B = 8 };
    double T[B][PP];
    for (int b = 0; b < B; b++)
        for (int k = P; k < PP; k++)
            T[b][k] = 0.0;
    // (a moment of 0, common in columns constant between neighbours, such
    // as the intercept's and a phase indicator's differences, adds nothing)
    auto add = [](double *Mv, double r, const double *Tb) {
        if (r == 0.0)
            return;
        for (int k = 0; k < PP; k++)
            Mv[k] += r * Tb[k];
    };
    double logGaps = 0.0;
    for (int g0b = g0; g0b < g1; g0b += B) {
        const int nb = g1 - g0b < B ? g1 - g0b : B;
        double x[B];
        for (int b = 0; b < B; b++) {
            x[b] = b < nb ? (S->gap[g0b + b] - mid) / half : 0.0;
            T[b][0] = 1.0;
            T[b][1] = x[b];
        }
        for (int k = 2; k < P; k++)
            for (int b = 0; b < B; b++)
                T[b][k] = 2.0 * x[b] * T[b][k - 1] - T[b][k - 2];
        for (int b = 0; b < nb; b++) {
            const int g = g0b + b;
            const double d = S->gap[g];
            logGaps += S->count[g] * std::log(d);
            for (int a = 0; a < A; a++) {
                const double *D = src[a] + 1 + 3 * (size_t) g;
                double *Ma = M + (size_t) PP * 3 * a;
                add(Ma, D[0] / d, T[b]);
                add(Ma + PP, D[1], T[b]);
                add(Ma + 2 * PP, D[2], T[b]);
            }
            add(M + (size_t) PP * 3 * A, S->count[g], T[b]);
        }
    }
    G->logGapSum[q] += logGaps;
    const double *C = S->chebToNodes;
    for (int j = 0; j < P; j++) {
        const double *Cj = C + (size_t) P * j;
        auto node = [&](int v) {
            const double *Mv = M + (size_t) PP * v;
            double sum = 0.0;
            for (int k = 0; k < P; k++)
                sum += Cj[k] * Mv[k];
            return sum;
        };
        const size_t at = 1 + 3 * ((size_t) P * q + j);
        for (int a = 0; a < A; a++) {
            double *B = dst[a] + at;
            B[0] += node(3 * a);
            B[1] += node(3 * a + 1);
            B[2] += node(3 * a + 2);
        }
        G->count[P * q + j] += node(3 * A);
    }
}

// The group's nodes of pieces q .. e - 1 (gaps lo[q] .. hi[e - 1], slot q
// of S->group, one triangle of ZZ): from the nodes of its pieces that have
// them (a Lagrange polynomial of the group's nodes is of degree P - 1 on
// each piece, so it is the interpolant of its values at the piece's nodes,
// and the group's moments are those of the piece's nodes weighted by it,
// with no pass over the classes), and from the classes of the others.
static void gapNodesGroup(AR1GapSeries *S, int q, int e)
{
    const AR1GapNodes *F = &S->fine;
    AR1GapNodes *G = &S->group;
    const size_t NL = S->nodeLen, mm = (size_t) S->m, at = 3 * (size_t) P;
    const double lo = S->lo[q], hi = S->hi[e - 1];
    const double mid = 0.5 * (lo + hi), half = 0.5 * (hi - lo);
    double ell[P], t[P];
    for (int j = 0; j < P; j++) {
        t[j] = nodeAt(j);
        G->gap[P * q + j] = mid + half * t[j];
        G->logGap[P * q + j] = std::log(G->gap[P * q + j]);
    }
    auto carry = [&](double *GM, const double *FM, int f, int j) {
        const double *D = FM + 1 + at * f + 3 * (size_t) j;
        double *B = GM + 1 + at * q;
        for (int k = 0; k < P; k++)
            for (int c = 0; c < 3; c++)
                B[3 * k + c] += ell[k] * D[c];
    };
    for (int f = q; f < e; f++) {
        if (!S->hasNodes[f]) {
            gapNodesAdd(S, G, q, S->start[f], S->start[f + 1], lo, hi);
            continue;
        }
        G->logGapSum[q] += F->logGapSum[f];
        for (int j = 0; j < P; j++) {
            lagrangeAt((F->gap[P * f + j] - mid) / half, t, ell);
            for (int k = 0; k < P; k++)
                G->count[P * q + k] += ell[k] * F->count[P * f + j];
            for (size_t a = 0; a < mm; a++)
                for (size_t b = 0; b <= a; b++)
                    carry(G->ZZ + NL * (a + mm * b), F->ZZ + NL * (a + mm * b), f, j);
            for (size_t a = 0; a < mm; a++)
                carry(G->Zy0 + NL * a, F->Zy0 + NL * a, f, j);
            carry(G->yy0, F->yy0, f, j);
        }
    }
}

// The other triangle of G's ZZ.
static void gapNodesFinish(const AR1GapSeries *S, AR1GapNodes *G)
{
    if (!G->ZZ)
        return;
    const size_t NL = S->nodeLen, mm = (size_t) S->m;
    for (size_t a = 0; a < mm; a++)
        for (size_t b = 0; b < a; b++)
            std::memcpy(G->ZZ + NL * (b + mm * a), G->ZZ + NL * (a + mm * b),
                        NL * sizeof(double));
}

// Cuts the sorted distinct gaps into pieces (largest at most
// AR1_GAP_PIECE_RATIO times the smallest) and gives the pieces of at least
// 2 P distinct gaps their node arrays: the node-weighted sums of the
// classes' moments, for every gap array of S; and groups the pieces into
// runs spanning a ratio of AR1_GAP_GROUP_RATIO at most, each run of two or
// more pieces and at least 2 P distinct gaps with node arrays of its own.
static void gapPieces(AR1GapSeries *S)
{
    const int K = S->K;
    int *start = scratchInt((size_t) K + 1);
    int Q = 0;
    for (int g = 0; g < K;) {
        start[Q++] = g;
        const double limit = AR1_GAP_PIECE_RATIO * S->gap[g];
        while (g < K && S->gap[g] <= limit)
            g++;
    }
    start[Q] = K;
    S->Q = Q;
    S->start = start;
    S->hasNodes = scratchInt(Q);
    S->lo = scratch(Q);
    S->hi = scratch(Q);
    S->pieceOf = scratchInt(K);
    int any = 0;
    for (int q = 0; q < Q; q++) {
        S->lo[q] = S->gap[start[q]];
        S->hi[q] = S->gap[start[q + 1] - 1];
        S->hasNodes[q] = start[q + 1] - start[q] >= 2 * P && S->hi[q] > S->lo[q];
        any |= S->hasNodes[q];
        for (int g = start[q]; g < start[q + 1]; g++)
            S->pieceOf[g] = q;
    }
    // The groups, tried first at each theta.
    S->groupEnd = scratchInt(Q);
    for (int q = 0; q < Q; q++)
        S->groupEnd[q] = 0;
    for (int q = 0; q < Q;) {
        int e = q + 1;
        while (e < Q && S->hi[e] <= AR1_GAP_GROUP_RATIO * S->lo[q])
            e++;
        if (e - q >= 2 && start[e] - start[q] >= 2 * P) {
            S->groupEnd[q] = e;
            any = 1;
        }
        q = e;
    }
    S->E9 = scratch((size_t) (P / 2) * ((P + 1) / 2));
    coarseWeights(2, S->E9);
    S->E5 = scratch((size_t) (P / 4) * ((P - 1) / 4 + 1));
    coarseWeights(4, S->E5);
    S->nodeLen = gapLen(P * Q);
    // Chebyshev sums to node weights (gapNodesAdd), and room for the sums.
    S->chebToNodes = scratch((size_t) P * P);
    for (int j = 0; j < P; j++)
        for (int k = 0; k < P; k++) {
            const double cj = j == 0 || j == P - 1 ? 2.0 : 1.0;
            const double ck = k == 0 || k == P - 1 ? 2.0 : 1.0;
            S->chebToNodes[P * j + k] =
                2.0 / ((P - 1) * cj * ck) * std::cos(M_PI * ((j * k) % (2 * (P - 1))) / (P - 1));
        }
    const int mm = S->m, arrays = mm * (mm + 1) / 2 + mm + 1;
    S->chebSums = scratch((size_t) PP * (3 * arrays + 1));
    S->fine = gapNodesNew(S, any);
    S->group = gapNodesNew(S, any);
    for (int q = 0; q < Q; q++)
        if (S->hasNodes[q])
            gapNodesAdd(S, &S->fine, q, start[q], start[q + 1], S->lo[q], S->hi[q]);
    for (int q = 0; q < Q; q++)
        if (S->groupEnd[q])
            gapNodesGroup(S, q, S->groupEnd[q]);
    gapNodesFinish(S, &S->fine);
    gapNodesFinish(S, &S->group);
}

// u'P v from the gap array M of a pair of series and its node arrays NM
// and PM (of the pieces and the groups; null when none has nodes): the classes of the pieces summed exactly, in class order,
// and the nodes of the interpolated ones. entry(g) gives the three moments
// of class g (M + 1 + 3 g).
template <class Entry>
static double gapSum(const AR1GapSeries *S, const AR1GapFactors *F, double m0,
                     const double *NM, const double *PM, Entry entry)
{
    auto nodes = [](const double *B, const double *v) {
        double s = 0.0;
        for (int j = 0; j < P; j++)
            s += v[3 * j] * B[3 * j] + v[3 * j + 1] * B[3 * j + 1] + v[3 * j + 2] * B[3 * j + 2];
        return s;
    };
    const size_t at = 3 * (size_t) P;
    double s = F->w0 * m0;
    for (int q = 0; q < S->Q; q++) {
        switch (F->interp[q]) {
        case GAP_GROUP:
            s += nodes(PM + 1 + at * q, F->groupNode + at * q);
            break;
        case GAP_IN_GROUP:
            break;
        case GAP_NODES:
            s += nodes(NM + 1 + at * q, F->node + at * q);
            break;
        default:
            for (int g = S->start[q]; g < S->start[q + 1]; g++) {
                const double *D = entry(g);
                const double a = F->a[g];
                s += F->w[g] * (D[0] + a * (D[1] + a * D[2]));
            }
        }
    }
    return s;
}

static double gapForm(const AR1GapSeries *S, const AR1GapFactors *F, const double *M,
                      const double *NM, const double *PM)
{
    return gapSum(S, F, M[0], NM, PM, [M](int g) { return M + 1 + 3 * (size_t) g; });
}

// The term of innovation k (0: u_0 v_0) of the pair (u, v) at the factors,
// from the values themselves.
static inline double termAt(const AR1GapSeries *S, const AR1GapFactors *F, int k,
                            double u0, double u1, double v0, double v1)
{
    // u0, v0 at k - 1 and u1, v1 at k; for k = 0 only u1, v1 are read.
    if (k == 0)
        return F->w0 * (u1 * v1);
    const int g = S->cls[k];
    return F->w[g] * ((u1 - F->phi[g] * u0) * (v1 - F->phi[g] * v0));
}

// An innovation's gap (> 0, finite) and index.
struct GapAt {
    double gap;
    int k;
};

// Sorts the n gaps of v ascending (stably): a radix sort on the bits of the
// doubles, whose order is that of the values for positive ones, a byte per
// pass, the passes skipped in which every gap has the same byte.
static void sortGaps(GapAt *v, size_t n)
{
    if (n < 2)
        return;
    auto key = [](const GapAt &u) {
        uint64_t b;
        std::memcpy(&b, &u.gap, sizeof b);
        return b;
    };
    size_t *hist = (size_t *) R_alloc(8 * 256, sizeof(size_t));
    std::memset(hist, 0, 8 * 256 * sizeof(size_t));
    for (size_t i = 0; i < n; i++) {
        const uint64_t b = key(v[i]);
        for (int p = 0; p < 8; p++)
            hist[256 * p + ((b >> (8 * p)) & 0xff)]++;
    }
    GapAt *w = (GapAt *) R_alloc(n, sizeof(GapAt)), *from = v, *to = w;
    for (int p = 0; p < 8; p++) {
        size_t *h = hist + 256 * p;
        if (h[(key(from[0]) >> (8 * p)) & 0xff] == n)
            continue;
        size_t at = 0;
        for (int d = 0; d < 256; d++) {
            const size_t c = h[d];
            h[d] = at;
            at += c;
        }
        for (size_t i = 0; i < n; i++)
            to[h[(key(from[i]) >> (8 * p)) & 0xff]++] = from[i];
        GapAt *t = from;
        from = to;
        to = t;
    }
    if (from != v)
        std::memcpy(v, from, n * sizeof(GapAt));
}

// The series of ar1GapSeriesBegin, y taken about its observed mean
// (centred) or as it is.
static AR1GapSeries gapSeriesBegin(const double *y, const double *Z, int m, int N,
                                   const int *missIdx, int nMiss, const double *times,
                                   bool centred)
{
    AR1GapSeries S;
    std::memset(&S, 0, sizeof S);
    S.N = N;
    S.m = m;
    S.nMiss = nMiss;
    S.Z = Z;
    S.missIdx = missIdx;
    S.y = y;
    const size_t n = (size_t) N, mm = (size_t) m;

    // The distinct gaps, and each innovation's: the innovations in the
    // order of their gaps, classes numbered as they come.
    GapAt *order = (GapAt *) R_alloc(n > 1 ? n - 1 : 1, sizeof(GapAt));
    for (int k = 1; k < N; k++)
        order[k - 1] = {times[k] - times[k - 1], k};
    sortGaps(order, n - 1);
    double *sorted = scratch(n);
    S.count = scratch(n);
    S.cls = scratchInt(n);
    S.cls[0] = -1;
    int K = 0;
    for (int i = 0; i < N - 1; i++) {
        if (K == 0 || order[i].gap != sorted[K - 1]) {
            sorted[K] = order[i].gap;
            S.count[K++] = 0.0;
        }
        S.cls[order[i].k] = K - 1;
        S.count[K - 1] += 1.0;
    }
    S.K = K;
    S.gap = sorted;

    const int *miss = missingFlags(missIdx, nMiss, N);
    const double c = centred ? observedMean(y, miss, N, nMiss) : 0.0;
    S.centre = c;

    // The terms that involve a missing position: k with k or k - 1 missing.
    S.term = scratchInt(2 * (size_t) nMiss + 1);
    for (int k = 0; k < N; k++)
        if (miss[k] || (k > 0 && miss[k - 1]))
            S.term[S.nTerm++] = k;

    const size_t L = gapLen(K);
    S.ZZ = scratch(mm * (mm + 1) / 2 * L);
    S.Zy0 = scratch(mm * L);
    S.yy0 = scratch(L);
    std::memset(S.ZZ, 0, mm * (mm + 1) / 2 * L * sizeof(double));
    std::memset(S.Zy0, 0, mm * L * sizeof(double));
    std::memset(S.yy0, 0, L * sizeof(double));
    for (size_t a = 0; a < mm; a++) {
        for (size_t b = 0; b <= a; b++) {
            addGapMoments(S.ZZ + L * triIndex(a, b), Z + n * a, 0.0, Z + n * b, 0.0, N, S.cls,
                          nullptr);
        }
        addGapMoments(S.Zy0 + L * a, Z + n * a, 0.0, y, c, N, S.cls, miss);
    }
    addGapMoments(S.yy0, y, c, y, c, N, S.cls, miss);
    gapPieces(&S);
    S.b = scratch(mm);

    // The classes of the terms at missing positions, in class order: their
    // factors are computed exactly even where their piece is interpolated.
    int *need = scratchInt((size_t) K);
    for (int g = 0; g < K; g++)
        need[g] = 0;
    for (int j = 0; j < S.nTerm; j++)
        if (S.term[j] > 0)
            need[S.cls[S.term[j]]] = 1;
    S.needStart = scratchInt((size_t) S.Q + 1);
    S.need = scratchInt((size_t) K);
    int nNeed = 0;
    for (int q = 0; q < S.Q; q++) {
        S.needStart[q] = nNeed;
        for (int g = S.start[q]; g < S.start[q + 1]; g++)
            if (need[g])
                S.need[nNeed++] = g;
    }
    S.needStart[S.Q] = nNeed;

    S.f = scratch(n);
    S.w = scratch(n);
    for (int s = 0; s < 2; s++) {
        S.cache[s].theta = R_NaN;   // matches no theta
        S.cache[s].a = scratch(K);
        S.cache[s].phi = scratch(K);
        S.cache[s].w = scratch(K);
        S.cache[s].interp = scratchInt(S.Q);
        S.cache[s].node = scratch(3 * (size_t) P * S.Q);
        S.cache[s].groupNode = scratch(3 * (size_t) P * S.Q);
        S.cache[s].G = scratch(mm * mm);
        S.cache[s].zy0 = scratch(mm);
        S.cache[s].formsDone = 0;
    }
    return S;
}

AR1GapSeries ar1GapSeriesBegin(const double *y, const double *Z, int m, int N,
                               const int *missIdx, int nMiss,
                               const double *times)
{
    return gapSeriesBegin(y, Z, m, N, missIdx, nMiss, times, true);
}

AR1GapSeries ar1GapGramBegin(const double *times, int N, const double *Z, int m)
{
    const size_t n = (size_t) N;
    return gapSeriesBegin(Z + n * (m - 1), Z, m - 1, N, nullptr, 0, times, false);
}

// The node factors of slot q of G (a piece or a group) at theta
// (0 <= theta < 1, or theta rounded to 1 with log theta < 0), into out
// (F->node or F->groupNode): gap * w, w a and w a^2; and the piece's sum of
// log(1 - phi^2) added to *sumLogRho, interpolated as it is or as sum count
// log gap + sum count log((1 - phi^2) / gap), whichever the check takes
// (tried in the order below). gap * w and
// (1 - phi^2) / gap are free of the pole and the logarithmic singularity at
// gap 0 that would otherwise slow the interpolation as theta -> 1; the
// others are singular only at gaps off the real line (imaginary multiples of
// pi / |log theta|). False (nothing written) where the check fails.
static bool pieceNodes(const AR1GapSeries *S, const AR1GapNodes *G, AR1GapFactors *F, int q,
                       double *out, double *sumLogRho)
{
    const double *dq = G->gap + (size_t) P * q;
    // (at theta = 0: phi = 0, w = 1, a = 1, the factors linear in the gap)
    const double logTheta = F->theta > 0.0 ? F->logTheta : R_NegInf;
    double f0[P], f1[P], f2[P], lr[P];
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, sl = std::fabs(std::log(F->w0));
    for (int j = 0; j < P; j++) {
        // a = 1 - theta^d and 1 - theta^(2d) = a (2 - a), each to a few ulp
        // as theta -> 1. All are positive.
        const double d = dq[j];
        const double a = -std::expm1(d * logTheta);
        const double rho = a * (2.0 - a);
        const double w = F->w0 / rho;
        f0[j] = d * w;
        f1[j] = w * a;
        f2[j] = f1[j] * a;
        lr[j] = std::log(rho);
        s0 = f0[j] > s0 ? f0[j] : s0;
        s1 = f1[j] > s1 ? f1[j] : s1;
        s2 = f2[j] > s2 ? f2[j] : s2;
        const double l = std::fabs(lr[j]);
        sl = l > sl ? l : sl;
    }
    if (!(interpolationHolds(f0, s0, S) && interpolationHolds(f1, s1, S) &&
          interpolationHolds(f2, s2, S)))
        return false;
    // log(1 - phi^2) less log(gap) (smooth as theta -> 1: its nearest
    // singularities are at gaps +-i pi / |log theta|) or as it is (flat for
    // small theta, where it is within e^(-2 gap |log theta|) of 0), whichever
    // the check takes: the likelier one first, by the smallest node gap's
    // gap |log theta| (beyond 10 the first is no longer smooth enough and
    // the second flat to 2e-9).
    const double *lq = G->logGap + (size_t) P * q;
    double lg[P], sd = std::fabs(std::log(F->w0));
    for (int j = 0; j < P; j++) {
        lg[j] = lr[j] - lq[j];
        const double l = std::fabs(lg[j]);
        sd = l > sd ? l : sd;
    }
    const bool plainFirst = -dq[P - 1] * logTheta > 10.0;
    double logGaps = 0.0;
    const double *lv = lr;
    if (plainFirst ? !interpolationHolds(lr, sl, S) : true) {
        if (interpolationHolds(lg, sd, S)) {
            lv = lg;
            logGaps = G->logGapSum[q];
        } else if (plainFirst || !interpolationHolds(lr, sl, S)) {
            return false;
        }
    }
    double *v = out + 3 * (size_t) P * q;
    double sum = 0.0;
    for (int j = 0; j < P; j++) {
        v[3 * j] = f0[j];
        v[3 * j + 1] = f1[j];
        v[3 * j + 2] = f2[j];
        sum += G->count[P * q + j] * lv[j];
    }
    *sumLogRho += logGaps + sum;
    return true;
}

// The factors at theta with logTheta = log(theta) (0 at theta = 0; for
// theta within rounding of 1 the caller's, which keeps the digits that
// theta lost).
static AR1GapFactors *factorsAt(AR1GapSeries *S, double theta, double logTheta)
{
    for (int s = 0; s < 2; s++)
        if (S->cache[s].theta == theta && S->cache[s].logTheta == logTheta)
            return &S->cache[s];
    AR1GapFactors *F = &S->cache[S->nextSlot];
    S->nextSlot = 1 - S->nextSlot;
    F->theta = theta;
    F->formsDone = 0;
    F->logTheta = logTheta;
    F->exactClasses = 0;
    double phi1, c;
    ar1GapFactors(theta, logTheta, 1.0, &phi1, &c);
    F->w0 = c;
    double sumLogRho = 0.0;
    // phi = theta^gap, a = 1 - phi (one expm1: a and phi each to a few ulp),
    // 1 - phi^2 = a (2 - a) and w; at theta = 0 phi = 0 (0^gap for a gap >
    // 0) and a = 1.
    auto exact = [&](int g) {
        const double e = theta > 0.0 ? std::expm1(S->gap[g] * logTheta) : -1.0;
        const double a = -e, rho = a * (2.0 - a);
        F->phi[g] = 1.0 + e;
        F->a[g] = a;
        // At theta = 1 both 1 - theta^2 and 1 - phi^2 vanish; their ratio
        // tends to 1 / gap.
        F->w[g] = rho > 0.0 ? c / rho : 1.0 / S->gap[g];
        return rho;
    };
    const bool inside = theta == 0.0 || (theta > 0.0 && logTheta < 0.0);
    auto needed = [&](int q) {
        for (int i = S->needStart[q]; i < S->needStart[q + 1]; i++)
            exact(S->need[i]);
    };
    for (int q = 0; q < S->Q; q++) {
        if (inside && S->groupEnd[q] &&
            pieceNodes(S, &S->group, F, q, F->groupNode, &sumLogRho)) {
            F->interp[q] = GAP_GROUP;
            needed(q);
            for (const int e = S->groupEnd[q]; q + 1 < e;) {
                F->interp[++q] = GAP_IN_GROUP;
                needed(q);
            }
            continue;
        }
        if (inside && S->hasNodes[q] && pieceNodes(S, &S->fine, F, q, F->node, &sumLogRho)) {
            F->interp[q] = GAP_NODES;
            needed(q);
            continue;
        }
        F->interp[q] = GAP_EXACT;
        F->exactClasses += S->start[q + 1] - S->start[q];
        for (int g = S->start[q]; g < S->start[q + 1]; g++)
            sumLogRho += S->count[g] * std::log(exact(g));
    }
    F->logDet = c > 0.0 ? S->N * std::log(c) - sumLogRho : R_NegInf;
    return F;
}

AR1GapFactors *ar1GapSeriesFactors(AR1GapSeries *S, double theta)
{
    return factorsAt(S, theta, theta > 0.0 ? std::log(theta) : 0.0);
}

// The forms at F's theta of the arrays away from the missing positions,
// once per theta: G = Z'PZ (every term), zy0 and yy0 (the terms away from
// the missing positions of Z'P(y - centre) and (y - centre)'P(y - centre)).
static void gapFormsAt(const AR1GapSeries *S, AR1GapFactors *F)
{
    if (F->formsDone)
        return;
    const int m = S->m;
    const size_t L = gapLen(S->K), NL = S->nodeLen;
    auto node = [&](const double *base, size_t i) { return base ? base + NL * i : nullptr; };
    for (int a = 0; a < m; a++)
        for (int b = 0; b <= a; b++)
            F->G[a + m * b] = F->G[b + m * a] =
                gapForm(S, F, S->ZZ + L * triIndex(a, b), node(S->fine.ZZ, a + m * b),
                        node(S->group.ZZ, a + m * b));
    for (int a = 0; a < m; a++)
        F->zy0[a] = gapForm(S, F, S->Zy0 + L * a, node(S->fine.Zy0, a), node(S->group.Zy0, a));
    F->yy0 = gapForm(S, F, S->yy0, S->fine.yy0, S->group.yy0);
    F->formsDone = 1;
}

// zy = Z'P(theta)(y - centre) at F from its part away from the missing
// positions and the terms at them (the current values of y).
static void gapZy(const AR1GapSeries *S, const AR1GapFactors *F, double *zy)
{
    const size_t n = (size_t) S->N;
    const double c = S->centre, *y = S->y;
    for (int a = 0; a < S->m; a++) {
        const double *z = S->Z + n * a;
        double s = F->zy0[a];
        for (int j = 0; j < S->nTerm; j++) {
            const int k = S->term[j];
            s += k == 0 ? termAt(S, F, 0, 0.0, z[0], 0.0, y[0] - c)
                        : termAt(S, F, k, z[k - 1], z[k], y[k - 1] - c, y[k] - c);
        }
        zy[a] = s;
    }
}

void ar1GapSeriesForms(AR1GapSeries *S, double theta, double *G, double *zy)
{
    AR1GapFactors *F = ar1GapSeriesFactors(S, theta);
    gapFormsAt(S, F);
    const int m = S->m;
    std::memcpy(G, F->G, (size_t) m * m * sizeof(double));
    gapZy(S, F, zy);
}

void ar1GapSeriesResidual(AR1GapSeries *S, const double *b)
{
    for (int a = 0; a < S->m; a++)
        S->b[a] = b[a];
}

double ar1GapSeriesResidualForm(AR1GapSeries *S, double theta)
{
    // r'Pr = (y - c)'P(y - c) - 2 b'Z'P(y - c) + b'Z'PZ b, r = (y - c) - Z b,
    // from the forms at theta (each is a sum of bilinear moments, so this is
    // the componentwise combination of the moments summed once more).
    AR1GapFactors *F = ar1GapSeriesFactors(S, theta);
    gapFormsAt(S, F);
    const int m = S->m;
    const double c = S->centre, *y = S->y, *b = S->b;
    double yy = F->yy0;
    for (int j = 0; j < S->nTerm; j++) {
        const int k = S->term[j];
        yy += k == 0 ? termAt(S, F, 0, 0.0, y[0] - c, 0.0, y[0] - c)
                     : termAt(S, F, k, y[k - 1] - c, y[k] - c, y[k - 1] - c, y[k] - c);
    }
    double zy[8], lin = 0.0, quad = 0.0;
    double *zv = m <= 8 ? zy : scratch((size_t) m);
    gapZy(S, F, zv);
    for (int a = 0; a < m; a++) {
        lin += b[a] * zv[a];
        for (int l = 0; l < m; l++)
            quad += (b[a] * b[l]) * F->G[a + m * l];
    }
    return (yy - 2.0 * lin) + quad;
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

double ar1GapGram(AR1GapSeries *S, double theta, double logTheta, double *G,
                  int *exactClasses)
{
    AR1GapFactors *F = factorsAt(S, theta, logTheta);
    gapFormsAt(S, F);
    const int m = S->m, M = m + 1;
    for (int a = 0; a < m; a++) {
        for (int b = 0; b < m; b++)
            G[a + M * b] = F->G[a + m * b];
        G[a + M * m] = G[m + M * a] = F->zy0[a];
    }
    G[m + M * m] = F->yy0;
    *exactClasses = F->exactClasses;
    return F->logDet;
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
