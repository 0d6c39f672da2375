// Deterministic integration: a globally adaptive Gauss-Kronrod rule for
// vector integrands given in log space, the logistic and logarithmic
// coordinates the models integrate in, and the CDF of the posterior of a
// standardised effect (a normal variable plus a multiple of a scaled chi).
#include "kernel.h"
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
        if (converged || P.n >= P.max) break;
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

double logAddSigned(double la, double sa, double lb, double sb, double *sign)
{
    if (sb == 0.0 || lb == R_NegInf) { *sign = sa; return la; }
    if (sa == 0.0 || la == R_NegInf) { *sign = sb; return lb; }
    const double hi = la >= lb ? la : lb, lo = la >= lb ? lb : la;
    const double shi = la >= lb ? sa : sb, slo = la >= lb ? sb : sa;
    const double t = std::exp(lo - hi);
    if (shi == slo) { *sign = shi; return hi + std::log1p(t); }
    if (t == 1.0) { *sign = 0.0; return R_NegInf; }
    *sign = shi;
    return hi + std::log1p(-t);
}

LogisticPoint logisticPoint(double s)
{
    LogisticPoint p;
    if (s >= 0.0) {
        const double e = std::exp(-s);
        p.theta = 1.0 / (1.0 + e);
        p.comp = e / (1.0 + e);
    } else {
        const double e = std::exp(s);
        p.theta = e / (1.0 + e);
        p.comp = 1.0 / (1.0 + e);
    }
    // log theta = -log(1 + e^-s), log(1 - theta) = -log(1 + e^s)
    p.logTheta = s >= 0.0 ? -std::log1p(std::exp(-s)) : s - std::log1p(std::exp(s));
    p.logComp = s >= 0.0 ? -s - std::log1p(std::exp(-s)) : -std::log1p(std::exp(s));
    return p;
}

double logBetaPriorLogistic(const LogisticPoint *p, double shape1, double shape2)
{
    // Beta density times the Jacobian dtheta/ds = theta (1 - theta).
    return shape1 * p->logTheta + shape2 * p->logComp - Rf_lbeta(shape1, shape2);
}

void quadZero(double *logf, double *sgn, int n, int nLog)
{
    for (int k = 0; k < n; k++) {
        logf[k] = k < nLog ? R_NegInf : 0.0;
        sgn[k] = 0.0;
    }
}

void quadResultTerms(const QuadResult *r, int n, double *logf, double *sgn, int errorAt)
{
    for (int c = 0; c < n; c++) {
        logf[c] = r->logValue[c];
        sgn[c] = r->sign[c];
        logf[errorAt + c] = r->logError[c];
        sgn[errorAt + c] = std::isfinite(r->logError[c]) ? 1.0 : 0.0;
    }
}

// ---------------------------------------------------------------------------
// P(Z + lambda S <= c) for Z ~ N(0, 1) and S = chi_nu / sqrt(nu) independent.
// ---------------------------------------------------------------------------

// The maps of the double-exponential rule (quadDEMap, below): sinh-sinh for
// integrands whose tails may be anything down to a power; a single sinh for
// integrands that fall at least exponentially on both sides (theta's
// logistic coordinate under a Beta prior), where the nodes stay dense about
// the peak and an exponential tail still falls double exponentially in t;
// and x = centre + scale (e^t - 1 + t) for the log of a prior variance,
// whose integrand falls double exponentially to the left (the inverse-gamma
// prior's e^(-e^-w / 2)) and exponentially to the right: linear to the left,
// so that the prior's own decay is not compounded into a function that
// grows off the real line and slows the rule, exponential to the right.
enum DEMap { DE_SINH_SINH, DE_SINH, DE_EXP };

// P(Z + lambda S <= c) from the noncentral t: the upper tail at lambda of a
// t with nu degrees of freedom and noncentrality c. Called with a
// non-negative first argument only (mirroring Z for lambda < 0), where pnt
// neither flips tails nor warns.
static double belowFromNoncentralT(double c, double lambda, double nu)
{
    return lambda >= 0.0 ? Rf_pnt(lambda, nu, c, 0, 0)
                         : 1.0 - Rf_pnt(-lambda, nu, -c, 0, 0);
}

double logEffectCdfNormal(double c, double lambda, double nu, int upper)
{
    // Z + lambda S as a normal variable with the mean and variance of S to
    // order 1 / nu.
    const double m = lambda * (1.0 - 0.25 / nu), sdv = std::sqrt(1.0 + lambda * lambda * 0.5 / nu);
    return Rf_pnorm5(c, m, sdv, upper ? 0 : 1, 1);
}

void logIntervalProbs(double lo, double hi, double sd, double lambda, double nu,
                      double *logIn, double *logOut)
{
    const double cl = lo / sd, ch = hi / sd;
    // P(<= lo) and P(<= hi) from the noncentral t where it is exact.
    const bool exact = nu <= 4e5 && (cl == R_NegInf || std::fabs(cl) <= 37.0) &&
                       (ch == R_PosInf || std::fabs(ch) <= 37.0);
    if (exact) {
        const double below = cl == R_NegInf ? 0.0 : belowFromNoncentralT(cl, lambda, nu);
        const double belowHi = ch == R_PosInf ? 1.0 : belowFromNoncentralT(ch, lambda, nu);
        const double in = belowHi - below, out = below + (1.0 - belowHi);
        *logIn = std::log(in > 0.0 ? in : 0.0);
        *logOut = std::log(out > 0.0 ? out : 0.0);
        return;
    }
    // Outside pnt's exact range: the normal form.
    const double below = cl == R_NegInf ? 0.0 : std::exp(logEffectCdfNormal(cl, lambda, nu, 0));
    const double above = ch == R_PosInf ? 0.0 : std::exp(logEffectCdfNormal(ch, lambda, nu, 1));
    const double in = 1.0 - below - above;
    *logIn = std::log(in > 0.0 ? in : 0.0);
    *logOut = std::log(below + above);
}

// Peak and scale of a function of s about the best point sBest (value best)
// of a search in steps of `step`: golden section around it down to a bracket
// of `width`, scale from the second difference.
static void peakRefine(double (*h)(double, void *), void *ctx, double sBest, double best,
                       double step, double width, double *peak, double *scale, double *value)
{
    double a = sBest - step, b = sBest + step;
    const double gr = 0.5 * (std::sqrt(5.0) - 1.0);
    double x1 = b - gr * (b - a), x2 = a + gr * (b - a);
    double f1 = h(x1, ctx), f2 = h(x2, ctx);
    for (int it = 0; it < 40 && b - a > width; it++) {
        if (f1 < f2) { a = x1; x1 = x2; f1 = f2; x2 = a + gr * (b - a); f2 = h(x2, ctx); }
        else { b = x2; x2 = x1; f2 = f1; x1 = b - gr * (b - a); f1 = h(x1, ctx); }
    }
    const double p = 0.5 * (a + b), fp = h(p, ctx);
    double sc = 2.0;
    for (double step = 0.5; step > 1e-5; step *= 0.25) {
        const double d2 = (h(p + step, ctx) - 2.0 * fp + h(p - step, ctx)) / (step * step);
        if (d2 < 0.0 && std::isfinite(d2)) {
            sc = 1.0 / std::sqrt(-d2);
            if (sc > 0.5 * step) break;   // resolved by this step
        }
    }
    if (sc > 4.0) sc = 4.0;
    *peak = std::isfinite(p) ? p : 0.0;
    *scale = sc;
    *value = fp > best ? fp : best;
}

// The same about the best point of a grid of step `step` on [QUAD_S_LO,
// QUAD_S_HI].
static void peakOnGrid(double (*h)(double, void *), void *ctx, double step, double width,
                       double *peak, double *scale, double *value)
{
    double best = R_NegInf, sBest = 0.0;
    for (double s = QUAD_S_LO; s <= QUAD_S_HI; s += step) {
        const double v = h(s, ctx);
        if (v > best) { best = v; sBest = s; }
    }
    peakRefine(h, ctx, sBest, best, step, width, peak, scale, value);
}

void logisticPeak(double (*h)(double, void *), void *ctx, double *peak,
                  double *scale, double *value)
{
    peakOnGrid(h, ctx, 1.0, 1e-7, peak, scale, value);
}

void logisticPeakCoarse(double (*h)(double, void *), void *ctx, double *peak,
                        double *scale, double *value)
{
    peakOnGrid(h, ctx, 2.0, 1e-2, peak, scale, value);
}

namespace {

struct RemoteMass {
    QuadMass mass;
    void *ctx;
    double logFloor;
    int mirror;   // the rule runs in -s
    double top;   // the largest log mass the search has seen
};

// The search's mass at s: to a few digits of the largest seen so far, which
// is all that the search compares (its errors below e^-30 of that are
// negligible).
double remoteMassValue(double s, void *ctx)
{
    RemoteMass *R = (RemoteMass *) ctx;
    double v, b;
    R->mass(s, R->ctx, std::isfinite(R->top) ? R->top - 30.0 : R_NegInf, 1, &v, &b);
    if (v > R->top) R->top = v;
    return v;
}

// (at -s where the rule runs mirrored)
void remoteMassTerms(double s, void *ctx, double *logf, double *sgn)
{
    const RemoteMass *R = (const RemoteMass *) ctx;
    if (R->mirror) s = -s;
    R->mass(s, R->ctx, R->logFloor, 0, &logf[0], &logf[1]);
    sgn[0] = std::isfinite(logf[0]) ? 1.0 : 0.0;
    sgn[1] = std::isfinite(logf[1]) ? 1.0 : 0.0;
}

} // namespace

static int quadDEMap(QuadIntegrand f, void *ctx, int nc, int nLog, int nControl,
                     const double *relTol, double logAbsErr, DEMap map, double centre,
                     double scale, int maxLevel, QuadResult *out, int *lazy, int closed,
                     unsigned char *each);

int quadRemote(QuadMass mass, void *ctx, double relTol, double start, double *logValue,
               double *sign, double *logBound)
{
    RemoteMass R = {mass, ctx, R_NegInf, 0, R_NegInf};
    double pk, ps, pv = R_NegInf;
    // Steps of 2 out from `start` on each side, doubling once past the best,
    // until the mass has fallen e^-20 below the best seen (past the only peak
    // such a mass has: it is the marginal likelihood times a smooth
    // probability); then the parabola through the best point and its
    // neighbours at distance 1 gives the peak and scale (a rule centred
    // within a fraction of its scale loses nothing), or, where it is not
    // concave or puts the peak past them, a golden section down to 0.1
    double best = remoteMassValue(start, &R), sBest = start, reach[2] = {start, start};
    for (int dir = -1; dir <= 1; dir += 2) {
        double step = 2.0;
        for (double x = start + step * dir; x >= QUAD_S_LO && x <= QUAD_S_HI;
             x += step * dir) {
            const double v = remoteMassValue(x, &R);
            reach[dir > 0] = x;
            if (v > best) { best = v; sBest = x; step = 2.0; continue; }
            if (!std::isfinite(best)) continue;
            if (!(v > best - 20.0)) break;
            if (step < 16.0) step *= 2.0;
        }
    }
    pv = best;
    const double left = remoteMassValue(sBest - 1.0, &R);
    const double right = remoteMassValue(sBest + 1.0, &R);
    const double d2 = left - 2.0 * best + right, shift = 0.5 * (left - right) / d2;
    if (d2 < 0.0 && std::isfinite(d2) && std::fabs(shift) <= 1.0) {
        pk = sBest + shift;
        ps = 1.0 / std::sqrt(-d2);
        if (ps > 4.0) ps = 4.0;
    } else {
        peakRefine(remoteMassValue, &R, sBest, best, 2.0, 1e-1, &pk, &ps, &pv);
    }
    // Newton's steps on the log mass from second differences at the
    // current scale: a mass far narrower than the search's steps (a long
    // series: theta's posterior sd of 1e-2 in s) is not a parabola over
    // +-1, which put the rule 7 scales off its peak with a scale a tenth
    // of the true one, and the rule took two halvings more.
    // A step that lands lower than where it started is halved back (the
    // mass need not be concave far from its peak).
    double from = pk, fromValue = R_NegInf;
    for (int it = 0; it < 10; it++) {
        const double h = ps, c = remoteMassValue(pk, &R);
        if (std::isfinite(fromValue) && !(c >= fromValue)) {
            pk = 0.5 * (pk + from);
            continue;
        }
        const double l = remoteMassValue(pk - h, &R), r = remoteMassValue(pk + h, &R);
        pv = std::fmax(pv, std::fmax(c, std::fmax(l, r)));
        const double curv = l - 2.0 * c + r;
        if (!(curv < 0.0) || !std::isfinite(curv)) break;
        const double step = 0.5 * (l - r) / curv * h;
        from = pk;
        fromValue = c;
        pk += step;
        ps = std::fmin(h / std::sqrt(-curv), 4.0);
        if (std::fabs(step) < 0.25 * h && ps < 1.5 * h && ps > h / 1.5) break;
    }
    R.logFloor = logNodeFloor(pv, relTol);
    double lv[2], sg[2], le[2];
    QuadResult r = {lv, sg, le, 0, 0, 0};
    const double tols[2] = {relTol, R_PosInf};
    // A mass whose one tail reaches over three times as far as the other
    // (a slope's tail probability, which the likelihood holds up as theta
    // nears 1, falling like the prior's e^-s) gets the exponential map on
    // that side: the sinh map about its peak took a halving more.
    const double longRight = reach[1] - sBest, longLeft = sBest - reach[0];
    if (longRight > 3.0 * longLeft || longLeft > 3.0 * longRight) {
        R.mirror = longLeft > longRight;
        quadDEMap(remoteMassTerms, &R, 2, 2, 1, tols, R_NegInf, DE_EXP, R.mirror ? -pk : pk, ps,
                  8, &r, nullptr, 0, nullptr);
    } else {
        quadDELogistic(remoteMassTerms, &R, 2, 1, tols, pk, ps, 8, &r, nullptr);
    }
    double s1;
    *logValue = lv[0];
    *sign = sg[0];
    *logBound = logAddSigned(le[0], 1.0, lv[1], 1.0, &s1);
    return r.converged;
}

// ---------------------------------------------------------------------------
// Double-exponential quadrature on the real line
// ---------------------------------------------------------------------------

// Adds the node at t (weight h later) to the running sums: x = centre +
// scale sinh(pi/2 sinh t), times dx/dt. Returns the largest log term of the
// controlled components relative to their references (for truncation).
struct DESums {
    int nc, nControl, nActive;   // components 0 .. nActive-1 are summed
    int nLog;                    // components from nLog on: riders of component 0
    double *sum, *ref, *logf, *sgn;
    double logScale;             // log(scale)
    const unsigned char *on;     // null, or nc flags: 0 for a frozen component
};

static double deNode(QuadIntegrand f, void *ctx, DESums *S, DEMap map, double centre,
                     double scale, double t)
{
    // sinh and cosh from one exponential each (|t| stays below 33; a node
    // a rounding error off its place is still a node of the rule). The
    // Jacobian multiplies each term; its log enters only the references and
    // the truncation, for which log(cosh t) ~ |t| - log 2 and log(e^t + 1)
    // ~ max(t, 0) (each within log 2) do.
    const double et = std::exp(t), sht = 0.5 * (et - 1.0 / et), cht = 0.5 * (et + 1.0 / et);
    double x, jac, logJac;
    if (map == DE_EXP) {
        x = centre + scale * (et - 1.0 + t);
        jac = scale * (et + 1.0);
        logJac = S->logScale + (t > 0.0 ? t : 0.0);
    } else if (map == DE_SINH) {
        x = centre + scale * sht;
        jac = scale * cht;
        logJac = S->logScale + std::fabs(t) - M_LN2;
    } else {
        // (|u| <= pi/2 sinh 6 < 320: e^u and e^-u stay finite)
        const double u = M_PI_2 * sht, eu = std::exp(u);
        x = centre + scale * 0.5 * (eu - 1.0 / eu);
        jac = scale * M_PI_2 * cht * 0.5 * (eu + 1.0 / eu);
        logJac = S->logScale + std::log(M_PI_2) + std::fabs(t) + std::fabs(u) - 2.0 * M_LN2;
    }
    f(x, ctx, S->logf, S->sgn);
    double rel = R_NegInf;
    const int nLog = S->nActive < S->nLog ? S->nActive : S->nLog;
    double term0 = 0.0;
    for (int c = 0; c < nLog; c++) {
        if (S->sgn[c] == 0.0 || (S->on && !S->on[c])) continue;
        const double lf = S->logf[c], l = lf + logJac;
        if (!std::isfinite(l)) continue;
        if (l > S->ref[c] + 300.0 || !std::isfinite(S->ref[c])) {
            const double f = std::isfinite(S->ref[c]) ? std::exp(S->ref[c] - l) : 0.0;
            S->sum[c] *= f;
            // the riders share component 0's reference
            if (c == 0)
                for (int k = S->nLog; k < S->nActive; k++) {
                    S->sum[k] *= f;
                    S->ref[k] = l;
                }
            S->ref[c] = l;
        }
        const double term = S->sgn[c] * std::exp(lf - S->ref[c]) * jac;
        S->sum[c] += term;
        if (c == 0) term0 = term;
        if (c < S->nControl && l - S->ref[c] > rel) rel = l - S->ref[c];
    }
    // riders: component 0's term times their ratio
    if (term0 != 0.0)
        for (int k = S->nLog; k < S->nActive; k++) S->sum[k] += term0 * S->logf[k];
    return rel;
}

// The rule itself. The first level has step h0: 1 for the sinh map (theta's
// near-normal peaks), the levels from there on being those of a step of 1/2
// with one more sum to compare, an error estimate one halving earlier; 1/2
// for the sinh-sinh map and no more than 1/2 for the exponential one (below,
// from the finest tolerance), whose integrands can have shoulders (over the log of a
// prior variance: the likelihood's own rise where g reaches the squared
// effect, far right of the prior's mode when the prior scale is small), over
// which a first step of 1 gave sums whose error stalled for a halving after
// the estimate had certified them. Returns 0 without
// integrating (out->evaluations: the first level's) when `closed` is set and
// the first level's last node on either side is not yet small (see the first
// level below; 1 otherwise). each (may be null, then lazy is): as quadDELogisticEach.
static int quadDEMap(QuadIntegrand f, void *ctx, int nc, int nLog, int nControl,
                     const double *relTol, double logAbsErr, DEMap map, double centre,
                     double scale, int maxLevel, QuadResult *out, int *lazy, int closed,
                     unsigned char *each)
{
    const void *vmax = vmaxget();
    // ten work arrays of nc: sums, references, the integrand's values and
    // signs, the last two levels' sums, errors and the frozen companions
    double local[10 * 16];
    double *w = scratchSmall(local, 10 * 16, 10 * (size_t) nc);
    // flags: summed (on) and within tolerance at the last level (met)
    unsigned char localOn[2 * 32];
    unsigned char *on = nc <= 32 ? localOn : (unsigned char *) R_alloc(2 * (size_t) nc, 1);
    unsigned char *met = on + nc;
    for (int c = 0; c < nc; c++) on[c] = 1;
    if (each)
        for (int c = 0; c < nControl; c++) each[c] = 1;
    DESums S = {nc, nControl, nc, nLog, w, w + nc, w + 2 * nc, w + 3 * nc, std::log(scale), on};
    if (lazy) *lazy = 0;
    double *prev = w + 4 * nc, *prevRef = w + 5 * nc;
    for (int c = 0; c < nc; c++) { S.sum[c] = 0.0; S.ref[c] = R_NegInf; }
    // The first level: outwards from t = 0 until two nodes in a row are
    // small in every controlled component, or |t| reaches 6 (32 on the
    // linear side of the exponential map). Small: below e^-10 of the finest
    // controlled tolerance of the largest term (e^-50 at the least). The
    // terms then fall double exponentially: what lies beyond the first small
    // node, at most twice its term times the step, enters every error bound
    // (`truncated`, the largest such term's log relative to its reference).
    double finest = R_PosInf;
    for (int c = 0; c < nControl; c++)
        if (relTol[c] < finest) finest = relTol[c];
    // The exponential map's sums (the rules over w) have converged like
    // e^(-5.1 / h) (on the trend benchmark, at steps 1/2 to 1/8): a first
    // step of 5.1 / log(2 / tol) leaves about tol / 2 in the first level,
    // which the first halving can then certify (from 1/2 it took two).
    const double h0 = map == DE_SINH ? 1.0
                    : map == DE_EXP && std::isfinite(finest)
                        ? std::fmin(0.5, 5.1 / std::log(2.0 / finest)) : 0.5;
    double h = h0;
    int evaluations = 1;
    deNode(f, ctx, &S, map, centre, scale, 0.0);
    int reach[2] = {0, 0}, open = 0;
    const double cut = std::isfinite(finest) ? std::fmax(-50.0, std::log(finest) - 10.0) : -50.0;
    double truncated = R_NegInf;
    for (int side = 0; side < 2; side++) {
        const int kMax = (int) ((map == DE_EXP && side == 0 ? 32.0 : 6.0) / h0);
        int small = 0;
        for (int k = 1; k <= kMax; k++) {
            const double rel = deNode(f, ctx, &S, map, centre, scale, (side ? 1 : -1) * k * h);
            evaluations++;
            reach[side] = k;
            small = rel < cut ? small + 1 : 0;
            if (small == 1 && rel > truncated) truncated = rel;
            if (small >= 2) {
                // the halvings fill in up to the first of the two
                reach[side] = k - 1;
                break;
            }
        }
        if (small == 0) open = 1;   // the last node still not small
    }
    if (closed && open) {
        out->evaluations = evaluations;
        vmaxset(vmax);
        return 0;
    }
    int converged = 0, level = 0;
    // prev: the last two levels' sums (scaled to the current references),
    // d1, d2: log10 of the changes over one and over two halvings.
    double *prev2 = w + 6 * nc;
    for (int c = 0; c < nc; c++) {
        prev[c] = S.sum[c] * h;
        prevRef[c] = S.ref[c];
        prev2[c] = R_NaN;
    }
    double *err = w + 7 * nc, *frozen = w + 8 * nc, *frozenRef = w + 9 * nc;
    for (int c = 0; c < nc; c++) err[c] = R_PosInf;
    while (level < maxLevel) {
        // the midpoints of the current level
        const double hNew = 0.5 * h;
        for (int side = 0; side < 2; side++)
            for (int k = 1; k * hNew < reach[side] * h0; k += 2) {
                deNode(f, ctx, &S, map, centre, scale, (side ? 1 : -1) * k * hNew);
                evaluations++;
            }
        h = hNew;
        level++;
        converged = 1;
        double widest = 0.0;   // the largest relative change of a controlled component
        for (int c = 0; c < S.nActive; c++) {
            if (!on[c]) continue;
            const double cur = S.sum[c] * h;
            const double rs = std::isfinite(prevRef[c]) ? std::exp(prevRef[c] - S.ref[c]) : 0.0;
            const double p1 = prev[c] * rs, p2 = prev2[c] * rs;
            const double a = std::fabs(cur) > 0.0 ? std::fabs(cur) : 1.0;
            const double e1 = std::fabs(cur - p1) / a, e2 = std::fabs(cur - p2) / a;
            // The digits double with each halving: with the change e1 over
            // the last halving and e2 over the last two, the error of cur is
            // about e1^2 / e2 (Bailey's estimate); ten times that, and no
            // less than 1e-2 e1, for safety. After one halving only e1 is
            // known, which bounds the error of the finer sum generously. The
            // second halving, in every map, has been seen to gain under one
            // digit after a first of three or four (the coarser sum lucky in
            // its cancellation, or a rule over w stalling on a shoulder):
            // after it, no less than 1e-1 e1.
            double e = e1;
            if (level >= 2 && std::isfinite(e2) && e2 > 0.0 && e1 < e2) {
                const double floor = level == 2 ? 1e-1 : 1e-2;
                e = 10.0 * e1 * (e1 / e2);
                if (e < floor * e1) e = floor * e1;
                if (e > e1) e = e1;
            }
            err[c] = e * a + 2.0 * h0 * std::exp(truncated);
            // (an error below e^logAbsErr is negligible to the caller)
            const int negligible = S.ref[c] + std::log(e * a) <= logAbsErr;
            met[c] = c < nControl && (e <= relTol[c] || negligible);
            // after one halving, met by the change alone (2)
            if (met[c] && !negligible && level == 1) met[c] = 2;
            if (c < nControl && e > widest) widest = e;
            prev2[c] = p1;
            prev[c] = cur;
            prevRef[c] = S.ref[c];
        }
        // After one halving the change bounds the finer sum's error only where
        // the coarser sum's error dominates. Where another component of the
        // same nodes still moves by over a hundred times a component's
        // tolerance, the rule has not resolved the integrand yet, and a
        // component whose two sums agree may agree by chance (pieces of one
        // effect over w, the same shape up to a factor: the two sums of one
        // 2.5e-6 apart, both 1.4e-4 off, while another's moved by 2.7e-3).
        for (int c = 0; c < nControl && c < S.nActive; c++) {
            if (!on[c]) continue;
            if (met[c] == 2 && widest > 100.0 * relTol[c]) met[c] = 0;
            if (!met[c]) converged = (c == 0 ? -1 : 0);
        }
        if (converged == 1) break;
        if (each)
            // each controlled component that has met its tolerance keeps
            // this level's value and estimate, and so does its error bound
            for (int c = 0; c < nControl; c++) {
                if (!on[c] || !met[c]) continue;
                for (int k = c; k < nc && k <= c + nControl; k += nControl) {
                    frozen[k] = S.sum[k] * h;
                    frozenRef[k] = S.ref[k];
                    on[k] = 0;
                }
                each[c] = 0;
            }
        if (lazy && converged == -1 && S.nActive > 1) {
            // Every other controlled component has met its tolerance: they
            // keep this level's values, and only component 0 is refined.
            for (int c = 1; c < nc; c++) {
                frozen[c] = S.sum[c] * h;
                frozenRef[c] = S.ref[c];
            }
            S.nActive = 1;
            *lazy = 1;
        }
        if (converged == -1) converged = 0;
    }
    for (int c = 0; c < nc; c++) {
        const int live = c < S.nActive && on[c];
        const double v = live ? S.sum[c] * h : frozen[c];
        if (!live) S.ref[c] = frozenRef[c];
        if (!std::isfinite(S.ref[c]) || v == 0.0) {
            out->logValue[c] = out->logError[c] = R_NegInf;
            out->sign[c] = 0.0;
            continue;
        }
        out->logValue[c] = S.ref[c] + std::log(std::fabs(v));
        out->sign[c] = v > 0.0 ? 1.0 : -1.0;
        out->logError[c] = S.ref[c] + std::log(err[c]);
    }
    out->evaluations = evaluations;
    out->panels = level;
    out->converged = converged;
    if (lazy) *lazy = 0;
    if (each)
        for (int c = 0; c < nControl; c++) each[c] = 1;
    vmaxset(vmax);
    return 1;
}

void quadDE(QuadIntegrand f, void *ctx, int nc, int nControl,
            const double *relTol, double centre, double scale, int maxLevel,
            QuadResult *out, int *lazy)
{
    quadDEMap(f, ctx, nc, nc, nControl, relTol, R_NegInf, DE_SINH_SINH, centre, scale, maxLevel,
              out, lazy, 0, nullptr);
}

// quadDELogistic with either lazy or each (the other null)
static void quadDELogisticMap(QuadIntegrand f, void *ctx, int nc, int nControl,
                              const double *relTol, double centre, double scale, int maxLevel,
                              QuadResult *out, int *lazy, unsigned char *each)
{
    if (quadDEMap(f, ctx, nc, nc, nControl, relTol, R_NegInf, DE_SINH, centre, scale,
                  maxLevel, out, lazy, 1, each))
        return;
    const int tried = out->evaluations;
    quadDEMap(f, ctx, nc, nc, nControl, relTol, R_NegInf, DE_SINH_SINH, centre, scale, maxLevel,
              out, lazy, 0, each);
    out->evaluations += tried;
}

void quadDELogistic(QuadIntegrand f, void *ctx, int nc, int nControl, const double *relTol,
                    double centre, double scale, int maxLevel, QuadResult *out, int *lazy)
{
    quadDELogisticMap(f, ctx, nc, nControl, relTol, centre, scale, maxLevel, out, lazy, nullptr);
}

void quadDELogisticEach(QuadIntegrand f, void *ctx, int nc, int nControl,
                        const double *relTol, double centre, double scale, int maxLevel,
                        QuadResult *out, unsigned char *each)
{
    quadDELogisticMap(f, ctx, nc, nControl, relTol, centre, scale, maxLevel, out, nullptr, each);
}

void quadDEScan(QuadIntegrand f, void *ctx, int nc, int nControl,
                const double *relTol, double from, QuadResult *out, int *scanned,
                QuadIntegrand scan, void *scanCtx, QuadCeiling ceiling, double negligible,
                int *lazy)
{
    quadDEScanRiders(f, ctx, nc, nc, nControl, relTol, from, out, scanned, scan, scanCtx,
                     ceiling, negligible, lazy);
}

// quadDEScanRiders with either lazy or each (the other null)
static void quadDEScanMap(QuadIntegrand f, void *ctx, int nc, int nLog, int nControl,
                          const double *relTol, double from, QuadResult *out, int *scanned,
                          QuadIntegrand scan, void *scanCtx, QuadCeiling ceiling,
                          double negligible, int *lazy, unsigned char *each)
{
    if (lazy) *lazy = 0;
    const void *vmax = vmaxget();
    double local[2 * 16];
    double *lf = scratchSmall(local, 2 * 16, 2 * (size_t) nc), *sg = lf + nc;
    if (scan == nullptr) { scan = f; scanCtx = ctx; }
    double best = R_NegInf, xBest = from, x = from;
    int n = 0;
    for (; x < from + 160.0; x += 2.0, n++) {
        scan(x, scanCtx, lf, sg);
        if (lf[0] > best) { best = lf[0]; xBest = x; }
        if (x > xBest && (lf[0] < best - 46.0 || (ceiling && ceiling(x, scanCtx) <= best)))
            break;
        if (n >= 4 && best == R_NegInf) break;
    }
    if (best == R_NegInf) {
        for (int c = 0; c < nc; c++) {
            out->logValue[c] = out->logError[c] = R_NegInf;
            out->sign[c] = 0.0;
        }
        out->evaluations = out->panels = 0;
        out->converged = 1;
        vmaxset(vmax);
        *scanned = n;
        return;
    }
    double scale = 2.0;
    if (std::isfinite(best)) {
        scan(xBest - 1.0, scanCtx, lf, sg);
        const double left = lf[0];
        scan(xBest + 1.0, scanCtx, lf, sg);
        const double d2 = left - 2.0 * best + lf[0];
        n += 2;
        if (d2 < 0.0) scale = 1.0 / std::sqrt(-d2);
        if (!(scale >= 0.5)) scale = 0.5;
        if (scale > 4.0) scale = 4.0;
    }
    vmaxset(vmax);
    // An integral that cannot matter: one coarse level, taken as converged.
    // Its peak within e^20 of `negligible` is enough: the callers' integrands
    // are cut at `negligible`, which near the peak would leave the fine
    // levels chasing the cut.
    // For the same reason an error below e^20 of `negligible` ends the
    // refinement whatever its relative size: the far nodes of an outer
    // rule take few levels.
    const int coarse = best < negligible + 20.0;
    quadDEMap(f, ctx, nc, nLog, coarse ? 0 : nControl, relTol, negligible + 20.0, DE_EXP, xBest,
              scale, coarse ? 2 : 8, out, coarse ? nullptr : lazy, 0, coarse ? nullptr : each);
    *scanned = n;
}

void quadDEScanRiders(QuadIntegrand f, void *ctx, int nc, int nLog, int nControl,
                      const double *relTol, double from, QuadResult *out, int *scanned,
                      QuadIntegrand scan, void *scanCtx, QuadCeiling ceiling,
                      double negligible, int *lazy)
{
    quadDEScanMap(f, ctx, nc, nLog, nControl, relTol, from, out, scanned, scan, scanCtx, ceiling,
                  negligible, lazy, nullptr);
}

void quadDEScanEach(QuadIntegrand f, void *ctx, int nc, int nControl, const double *relTol,
                    double from, QuadResult *out, int *scanned, QuadIntegrand scan,
                    void *scanCtx, QuadCeiling ceiling, double negligible, unsigned char *each)
{
    quadDEScanMap(f, ctx, nc, nc, nControl, relTol, from, out, scanned, scan, scanCtx, ceiling,
                  negligible, nullptr, each);
}

