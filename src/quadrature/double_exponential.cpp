// The double-exponential rules (rules.h, de_map.h): the trapezoidal rule
// under the sinh-sinh, sinh and exponential maps, with truncation, error
// estimate from successive halvings and the freezing of components that have
// met their tolerance (QuadFreeze) and of the riders of component 0.
#include "quadrature.h"
#include <cmath>
#include <cstring>
#include <cfloat>
#include "de_map.h"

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

// ---------------------------------------------------------------------------
// Double-exponential quadrature on the real line
// ---------------------------------------------------------------------------

// Adds the node at t (weight h later) to the running sums: x = centre +
// scale sinh(pi/2 sinh t), times dx/dt. Returns the largest log term of the
// controlled components relative to their references (for truncation).
struct DESums {
    int nc, nControl;
    int nLog;                    // components from nLog on: riders of component 0
    double *sum, *ref, *logf, *sgn;
    double logScale;             // log(scale)
    const unsigned char *on;     // nc flags: 0 for a frozen component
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
    double term0 = 0.0;
    for (int c = 0; c < S->nLog; c++) {
        if (S->sgn[c] == 0.0 || !S->on[c]) continue;
        const double lf = S->logf[c], l = lf + logJac;
        if (!std::isfinite(l)) continue;
        if (l > S->ref[c] + 300.0 || !std::isfinite(S->ref[c])) {
            const double f = std::isfinite(S->ref[c]) ? std::exp(S->ref[c] - l) : 0.0;
            S->sum[c] *= f;
            // the riders share component 0's reference
            if (c == 0)
                for (int k = S->nLog; k < S->nc; k++) {
                    if (!S->on[k]) continue;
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
        for (int k = S->nLog; k < S->nc; k++)
            if (S->on[k]) S->sum[k] += term0 * S->logf[k];
    return rel;
}

// The one freezing mechanism (QuadFreeze), after a level at step h whose
// flags met are set (firstAlone: every controlled component but component 0
// has met its tolerance, and component 0 has not): each component that
// freezes keeps the level's value and reference (frozen, frozenRef) and is no
// longer summed (freeze->summed[k] = 0).
static void deFreeze(const QuadFreeze *freeze, const DESums *S, const unsigned char *met,
                     int firstAlone, double h, double *frozen, double *frozenRef)
{
    unsigned char *on = freeze->summed;
    const int nc = S->nc, nControl = S->nControl;
    auto keep = [&](int k) {
        frozen[k] = S->sum[k] * h;
        frozenRef[k] = S->ref[k];
        on[k] = 0;
    };
    if (freeze->rule == QUAD_FREEZE_EACH) {
        // each controlled component that has met its tolerance, with its
        // error bound
        for (int c = 0; c < nControl; c++) {
            if (!on[c] || !met[c]) continue;
            for (int k = c; k < nc && k <= c + nControl; k += nControl) keep(k);
        }
    } else if (firstAlone && nc > 1 && on[1]) {
        // all but component 0, once
        for (int k = 1; k < nc; k++) keep(k);
    }
}

// The rule itself. The first level has step h0: 1 for the sinh map (theta's
// near-normal peaks), the levels from there on being those of a step of 1/2
// with one more sum to compare, an error estimate one halving earlier; 1/2
// for the sinh-sinh map and no more than 1/2 for the exponential one (below,
// from the finest tolerance), whose integrands can have shoulders (over the log of a
// prior variance: the likelihood's own rise where g reaches the squared
// effect, far right of the prior's mode when the prior scale is small) that
// a step of 1 steps over, so that two coarse sums can agree while both are
// off. Returns 0 without
// integrating (out->evaluations: the first level's) when `closed` is set and
// the first level's last node on either side is not yet small (see the first
// level below; 1 otherwise). freeze (may be null): as rules.h's QuadFreeze.
// (Some 160 lines in one: the first level and the halvings with their error
// estimates update the same running sums, references and per-component flags
// of the one rule; apart, each part would take all of them as arguments.)
int quadDEMap(QuadIntegrand f, void *ctx, int nc, int nLog, int nControl,
                     const double *relTol, double logAbsErr, DEMap map, double centre,
                     double scale, int maxLevel, QuadResult *out, const QuadFreeze *freeze,
                     int closed, QuadSecond second)
{
    const void *vmax = vmaxget();
    // ten work arrays of nc: sums, references, the integrand's values and
    // signs, the last two levels' sums, errors and the frozen companions
    double local[10 * 16];
    double *w = scratchSmall(local, 10 * 16, 10 * (size_t) nc);
    // flags: summed (on: the caller's freeze->summed when freezing) and
    // within tolerance at the last level (met)
    unsigned char localOn[2 * 32];
    unsigned char *met = nc <= 32 ? localOn : (unsigned char *) R_alloc(2 * (size_t) nc, 1);
    unsigned char *on = freeze ? freeze->summed : met + nc;
    for (int c = 0; c < nc; c++) on[c] = 1;
    // (riders from nLog on, none where nLog >= nc)
    DESums S = {nc, nControl, nLog < nc ? nLog : nc, w, w + nc, w + 2 * nc, w + 3 * nc,
                std::log(scale), on};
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
    // The exponential map's sums (the rules over w) converge like
    // e^(-5.1 / h) (measured at steps 1/2 to 1/8): a first step of
    // 5.1 / log(2 / tol) leaves about tol / 2 in the first level, which the
    // first halving can then certify.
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
    quadSpend((unsigned) evaluations);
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
    while (level < maxLevel && !quadBudgetSpent()) {
        // the midpoints of the current level
        const double hNew = 0.5 * h;
        const int before = evaluations;
        for (int side = 0; side < 2; side++)
            for (int k = 1; k * hNew < reach[side] * h0; k += 2) {
                deNode(f, ctx, &S, map, centre, scale, (side ? 1 : -1) * k * hNew);
                evaluations++;
            }
        quadSpend((unsigned) (evaluations - before));
        h = hNew;
        level++;
        converged = 1;
        double widest = 0.0;   // the largest relative change of a controlled component
        for (int c = 0; c < nc; c++) {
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
            // (second = QUAD_SECOND_GEOMETRIC: after the second halving
            // e1^2 / e2 itself, no less than 1e-2 e1.)
            double e = e1;
            if (level >= 2 && std::isfinite(e2) && e2 > 0.0 && e1 < e2) {
                const int geometric = level == 2 && second == QUAD_SECOND_GEOMETRIC;
                const double floor = level == 2 && !geometric ? 1e-1 : 1e-2;
                e = (geometric ? 1.0 : 10.0) * e1 * (e1 / e2);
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
        // component whose two sums agree may agree by chance (the pieces of
        // one effect over w have the same shape up to a factor: one can
        // agree to its tolerance while both sums are far off): such a
        // component is not taken as met.
        for (int c = 0; c < nControl; c++) {
            if (!on[c]) continue;
            if (met[c] == 2 && widest > 100.0 * relTol[c]) met[c] = 0;
            if (!met[c]) converged = (c == 0 ? -1 : 0);
        }
        if (converged == 1) break;
        if (freeze) deFreeze(freeze, &S, met, converged == -1, h, frozen, frozenRef);
        if (converged == -1) converged = 0;
    }
    for (int c = 0; c < nc; c++) {
        const int live = on[c];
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
    for (int c = 0; c < nc; c++) on[c] = 1;
    vmaxset(vmax);
    return 1;
}

void quadDESinhSinh(QuadIntegrand f, void *ctx, int nc, int nControl,
            const double *relTol, double centre, double scale, int maxLevel,
            QuadResult *out, const QuadFreeze *freeze)
{
    quadDEMap(f, ctx, nc, nc, nControl, relTol, R_NegInf, DE_SINH_SINH, centre, scale, maxLevel,
              out, freeze, 0, QUAD_SECOND_RATIO);
}

void quadDESinhWith(QuadIntegrand f, void *ctx, int nc, int nControl, const double *relTol,
                    double centre, double scale, int maxLevel, QuadResult *out,
                    const QuadFreeze *freeze, QuadSecond second)
{
    if (quadDEMap(f, ctx, nc, nc, nControl, relTol, R_NegInf, DE_SINH, centre, scale,
                  maxLevel, out, freeze, 1, second))
        return;
    const int tried = out->evaluations;
    quadDEMap(f, ctx, nc, nc, nControl, relTol, R_NegInf, DE_SINH_SINH, centre, scale, maxLevel,
              out, freeze, 0, second);
    out->evaluations += tried;
}

void quadDESinh(QuadIntegrand f, void *ctx, int nc, int nControl, const double *relTol,
                double centre, double scale, int maxLevel, QuadResult *out,
                const QuadFreeze *freeze)
{
    quadDESinhWith(f, ctx, nc, nControl, relTol, centre, scale, maxLevel, out, freeze,
                   QUAD_SECOND_RATIO);
}

void quadDEExp(QuadIntegrand f, void *ctx, int nc, int nLog, int nControl,
               const double *relTol, double from, QuadResult *out, int *scanned,
               QuadIntegrand scan, void *scanCtx, QuadCeiling ceiling, double negligible,
               const QuadFreeze *freeze)
{
    // (every component summed, also where the integral cannot matter and
    // the rule below does not freeze)
    if (freeze)
        for (int c = 0; c < nc; c++) freeze->summed[c] = 1;
    const void *vmax = vmaxget();
    double local[2 * 16];
    double *lf = scratchSmall(local, 2 * 16, 2 * (size_t) nc), *sg = lf + nc;
    if (scan == nullptr) { scan = f; scanCtx = ctx; }
    double best = R_NegInf, xBest = from, x = from;
    int n = 0;
    for (; x < from + 160.0; x += 2.0, n++) {
        scan(x, scanCtx, lf, sg);
        if (lf[0] > best) { best = lf[0]; xBest = x; }
        if (x > xBest && (lf[0] < best - QUAD_SCAN_DROP || (ceiling && ceiling(x, scanCtx) <= best)))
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
              scale, coarse ? 2 : 8, out, coarse ? nullptr : freeze, 0, QUAD_SECOND_RATIO);
    *scanned = n;
}
