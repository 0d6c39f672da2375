// Globally adaptive 15-point Gauss-Kronrod integration of vector integrands
// given in log space (quadAdaptive, rules.h).
#include "quadrature.h"
#include <cmath>
#include <cstring>
#include <cfloat>

// The 15-point Kronrod extension of the 7-point Gauss rule on [-1, 1]
// (QUADPACK's qk15): nodes 0..6 and their mirror images, node 7 the centre.
// The Gauss nodes are the odd-numbered Kronrod nodes, the centre among them.
// (The pieces' panels are smooth in their maps: the 21-point pair needed 8%
// more evaluations for the same tolerances.)
static const double xgk[8] = {
    0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
    0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
    0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
    0.207784955007898467600689403773245, 0.0};
static const double wgk[8] = {
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
    0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
    0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
static const double wg[4] = {
    0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
    0.381830050505118944950369775488975, 0.417959183673469387755102040816327};

enum { KRONROD_NODES = 15, KRONROD_HALF = 7 };


// Panel storage: per panel its end points and, per component, the Kronrod
// value and |Kronrod - Gauss|, both scaled by exp(-ref[c]).
struct Panels {
    int n, cap, max, nc;   // panels stored, room for, allowed; components
    double *lo, *hi, *val, *err;
};

// Rescales every stored value of component c from reference `from` to `to`.
static void rescale(Panels *P, int c, double from, double to)
{
    const double f = std::isfinite(from) ? std::exp(from - to) : 0.0;
    for (int p = 0; p < P->n; p++) {
        P->val[(size_t) p * P->nc + c] *= f;
        P->err[(size_t) p * P->nc + c] *= f;
    }
}

// Applies the rule on [a, b] and stores the panel at index p; keeps ref[c]
// within 300 of the largest log value seen so that nothing overflows.
static void applyRule(QuadIntegrand f, void *ctx, Panels *P, double *ref,
                      double a, double b, int p, double *logf, double *sgn,
                      int *evaluations)
{
    const int nc = P->nc;
    const double centre = 0.5 * (a + b), half = 0.5 * (b - a);
    for (int j = 0; j < KRONROD_NODES; j++) {
        const double x = j < KRONROD_HALF ? centre - half * xgk[j]
                       : j == KRONROD_HALF ? centre : centre + half * xgk[2 * KRONROD_HALF - j];
        f(x, ctx, logf + (size_t) j * nc, sgn + (size_t) j * nc);
    }
    *evaluations += KRONROD_NODES;
    quadSpend(KRONROD_NODES);
    P->lo[p] = a;
    P->hi[p] = b;
    for (int c = 0; c < nc; c++) {
        double m = R_NegInf;
        for (int j = 0; j < KRONROD_NODES; j++) {
            const double l = logf[(size_t) j * nc + c];
            if (l > m) m = l;
        }
        if (m == R_NegInf) {
            // no mass here (a piece's panel holds one piece's component)
            P->val[(size_t) p * nc + c] = P->err[(size_t) p * nc + c] = 0.0;
            continue;
        }
        if (m > ref[c] + 300.0 || !std::isfinite(ref[c])) {
            rescale(P, c, ref[c], m);
            ref[c] = m;
        }
        double k = 0.0, g = 0.0, absK = 0.0;
        double v[KRONROD_NODES];
        for (int j = 0; j < KRONROD_NODES; j++) {
            const size_t at = (size_t) j * nc + c;
            v[j] = sgn[at] == 0.0 || !std::isfinite(ref[c]) ? 0.0
                 : sgn[at] * std::exp(logf[at] - ref[c]);
            const int i = j <= KRONROD_HALF ? j : 2 * KRONROD_HALF - j;
            k += wgk[i] * v[j];
            absK += wgk[i] * std::fabs(v[j]);
            if (i % 2 == 1) g += wg[i / 2] * v[j];
        }
        // QUADPACK's error estimate: |Kronrod - Gauss| scaled by the spread
        // of the integrand over the panel, floored at 50 machine epsilons of
        // the integral of |f|.
        double spread = 0.0;
        for (int j = 0; j < KRONROD_NODES; j++) {
            const int i = j <= KRONROD_HALF ? j : 2 * KRONROD_HALF - j;
            spread += wgk[i] * std::fabs(v[j] - 0.5 * k);
        }
        double e = std::fabs(k - g);
        if (spread > 0.0 && e > 0.0) {
            const double r = 200.0 * e / spread;
            e = spread * (r < 1.0 ? r * std::sqrt(r) : 1.0);
        }
        if (e < 50.0 * DBL_EPSILON * absK) e = 50.0 * DBL_EPSILON * absK;
        P->val[(size_t) p * nc + c] = k * half;
        P->err[(size_t) p * nc + c] = e * half;
    }
}

// Room for more panels: capacity doubled (up to P->max), the stored
// panels copied to scratch.
static void growPanels(Panels *P)
{
    const int cap = 2 * P->cap < P->max ? 2 * P->cap : P->max;
    const size_t nc = (size_t) P->nc;
    double *lo = scratch(cap), *hi = scratch(cap);
    double *val = scratch(cap * nc), *err = scratch(cap * nc);
    std::memcpy(lo, P->lo, (size_t) P->n * sizeof(double));
    std::memcpy(hi, P->hi, (size_t) P->n * sizeof(double));
    std::memcpy(val, P->val, (size_t) P->n * nc * sizeof(double));
    std::memcpy(err, P->err, (size_t) P->n * nc * sizeof(double));
    P->lo = lo; P->hi = hi; P->val = val; P->err = err;
    P->cap = cap;
}

void quadAdaptive(QuadIntegrand f, void *ctx, int nc, int nControl,
                  const double *relTol, double logAbsErr, int maxPanels,
                  const double *breaks, int nBreaks, QuadResult *out)
{
    const void *vmax = vmaxget();
    const size_t m = (size_t) nc;
    // Most calls need a dozen panels of a few components: their storage
    // starts on the stack and moves to scratch only when it grows (or from
    // the start for more components).
    enum {
        LOCAL_PANELS = 32, LOCAL_COMPONENTS = 8,
        LOCAL_WORK = 2 * LOCAL_PANELS * (1 + LOCAL_COMPONENTS) +
                     (4 + 2 * KRONROD_NODES) * LOCAL_COMPONENTS
    };
    double local[LOCAL_WORK];
    Panels P;
    P.nc = nc;
    P.max = maxPanels > nBreaks ? maxPanels : nBreaks;
    P.n = 0;
    const size_t work = (size_t) 2 * LOCAL_PANELS * (1 + m) + (4 + 2 * KRONROD_NODES) * m;
    double *w = scratchSmall(local, LOCAL_WORK, work);
    P.cap = LOCAL_PANELS;
    P.lo = w;
    P.hi = P.lo + LOCAL_PANELS;
    P.val = P.hi + LOCAL_PANELS;
    P.err = P.val + LOCAL_PANELS * m;
    double *ref = P.err + LOCAL_PANELS * m, *tot = ref + m, *totErr = tot + m;
    double *logf = totErr + m, *sgn = logf + KRONROD_NODES * m;
    double *allowed = sgn + KRONROD_NODES * m;
    for (int c = 0; c < nc; c++) ref[c] = R_NegInf;
    int evaluations = 0;
    for (int k = 0; k + 1 < nBreaks; k++)
        if (breaks[k + 1] > breaks[k]) {
            if (P.n == P.cap) growPanels(&P);
            applyRule(f, ctx, &P, ref, breaks[k], breaks[k + 1], P.n++, logf, sgn,
                      &evaluations);
        }

    int converged = 0;
    for (;;) {
        for (int c = 0; c < nc; c++) tot[c] = totErr[c] = 0.0;
        for (int p = 0; p < P.n; p++)
            for (int c = 0; c < nc; c++) {
                tot[c] += P.val[(size_t) p * nc + c];
                totErr[c] += P.err[(size_t) p * nc + c];
            }
        // each controlled component's allowed error, on its reference
        converged = 1;
        for (int c = 0; c < nControl; c++) {
            allowed[c] = relTol[c] * std::fabs(tot[c]);
            if (std::isfinite(ref[c]) && logAbsErr - ref[c] < 700.0)
                allowed[c] = std::fmax(allowed[c], std::exp(logAbsErr - ref[c]));
            if (totErr[c] > allowed[c]) converged = 0;
        }
        if (converged || P.n >= P.max || quadBudgetSpent()) break;
        if (P.n == P.cap) growPanels(&P);
        // Bisect the panel that holds the largest share of any controlled
        // component's allowed error.
        int worst = 0;
        double worstShare = -1.0;
        for (int p = 0; p < P.n; p++)
            for (int c = 0; c < nControl; c++) {
                const double e = P.err[(size_t) p * nc + c];
                const double share = allowed[c] > 0.0 ? e / allowed[c]
                                                      : (e > 0.0 ? R_PosInf : 0.0);
                if (share > worstShare) {
                    worstShare = share;
                    worst = p;
                }
            }
        const double a = P.lo[worst], b = P.hi[worst], mid = 0.5 * (a + b);
        if (!(mid > a && mid < b)) break;   // panel too narrow to split
        applyRule(f, ctx, &P, ref, a, mid, worst, logf, sgn, &evaluations);
        applyRule(f, ctx, &P, ref, mid, b, P.n++, logf, sgn, &evaluations);
    }
    for (int c = 0; c < nc; c++) {
        out->logValue[c] = ref[c] + std::log(std::fabs(tot[c]));
        out->sign[c] = tot[c] > 0.0 ? 1.0 : (tot[c] < 0.0 ? -1.0 : 0.0);
        out->logError[c] = ref[c] + std::log(totErr[c]);
        if (!std::isfinite(ref[c])) {
            out->logValue[c] = out->logError[c] = R_NegInf;
            out->sign[c] = 0.0;
        }
    }
    out->evaluations = evaluations;
    out->panels = P.n;
    out->converged = converged;
    vmaxset(vmax);
}
