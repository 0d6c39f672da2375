// The integral over theta's logistic coordinate of a mass whose peak lies
// apart from the marginal likelihood's (quadRemote, peak.h).
#include "quadrature.h"
#include "de_map.h"
#include <cmath>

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
    R->mass(s, R->ctx, std::isfinite(R->top) ? R->top - QUAD_SEARCH_FLOOR : R_NegInf, 1, &v, &b);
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

int quadRemote(QuadMass mass, void *ctx, double relTol, double start, double *logValue,
               double *sign, double *logBound)
{
    return quadRemoteWith(mass, ctx, relTol, start, logValue, sign, logBound,
                          QUAD_SECOND_RATIO, QUAD_REMOTE_REACH);
}

int quadRemoteWith(QuadMass mass, void *ctx, double relTol, double start, double *logValue,
                   double *sign, double *logBound, QuadSecond second,
                   QuadRemoteSearch search)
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
    double last[2] = {R_NegInf, R_NegInf};   // the mass at reach[side]
    for (int dir = -1; dir <= 1; dir += 2) {
        double step = 2.0;
        for (double x = start + step * dir; x >= quadSearch.lo && x <= quadSearch.hi;
             x += step * dir) {
            const double v = remoteMassValue(x, &R);
            reach[dir > 0] = x;
            last[dir > 0] = v;
            if (v > best) { best = v; sBest = x; step = 2.0; continue; }
            if (!std::isfinite(best)) continue;
            if (!(v > best - QUAD_REMOTE_SHARE)) break;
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
    // +-1, so the parabola's peak and scale only start the steps.
    // A step that lands lower than where it started is halved back (the
    // mass need not be concave far from its peak).
    double from = pk, fromValue = R_NegInf;
    for (int it = 0; it < 10; it++) {
        const double h = ps, c = remoteMassValue(pk, &R);
        if (std::isfinite(fromValue) && !(c >= fromValue)) {
            // (QUAD_REMOTE_FALL: a step that lands within e^-1e-3 of where
            // it started lands on the peak, to a small fraction of its
            // scale, and the search ends there)
            if (search == QUAD_REMOTE_FALL && c >= fromValue - 1e-3) {
                pk = from;
                break;
            }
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
    // that side, which reaches a long tail in fewer nodes than the sinh map
    // about its peak.
    const double longRight = reach[1] - sBest, longLeft = sBest - reach[0];
    int longTail = longRight > 3.0 * longLeft || longLeft > 3.0 * longRight;
    int mirror = longLeft > longRight;
    if (!longTail && search == QUAD_REMOTE_FALL) {
        // the fall per unit of s from the best point to where the search
        // stopped on each side: a side that falls over three times slower
        // than the other, by under e^-40 over the search's walk, is the
        // long tail (the walk on the steep side can take as long, its last
        // step of 2 dropping by thousands)
        const double fallLeft = (best - last[0]) / longLeft, fallRight = (best - last[1]) / longRight;
        if (longRight > 0.0 && longLeft > 0.0 && std::isfinite(fallLeft) &&
            std::isfinite(fallRight)) {
            if (fallRight * 3.0 < fallLeft && best - last[1] < 2.0 * QUAD_REMOTE_SHARE) {
                longTail = 1;
                mirror = 0;
            } else if (fallLeft * 3.0 < fallRight && best - last[0] < 2.0 * QUAD_REMOTE_SHARE) {
                longTail = 1;
                mirror = 1;
            }
        }
    }
    if (longTail) {
        R.mirror = mirror;
        quadDEMap(remoteMassTerms, &R, 2, 2, 1, tols, R_NegInf, DE_EXP, R.mirror ? -pk : pk, ps,
                  8, &r, nullptr, 0, second);
    } else {
        quadDESinhWith(remoteMassTerms, &R, 2, 1, tols, pk, ps, 8, &r, nullptr, second);
    }
    double s1;
    *logValue = lv[0];
    *sign = sg[0];
    *logBound = logAddSigned(le[0], 1.0, lv[1], 1.0, &s1);
    return r.converged;
}
