// pieces.cpp: the posterior masses of the four pieces of a standardised
// effect's line (pieces.h), each integrated over d to relative accuracy at
// fixed values of everything else, with the error scale integrated out
// (scale.h).
#include "quadrature.h"
#include <cmath>


namespace {

struct PieceMap {
    ScaleTable *T;
    const EffectPieces *E;
    double m, sc;            // d = m + sc sinh(t)
    double a;                // or d = sign(t) exp(|t| + a) (logMap)
    int logMap;
    double C, tailB, curv;   // C, B / sqrt(C), A C_A / (2 C)
    double logConst;         // the terms that do not depend on d
};

// The forms of the integrand over d that do not depend on d, and its
// centre m (the standardised least-squares effect) and scale sc.
void pieceMapBegin(PieceMap *P, ScaleTable *T, const EffectPieces *E, double logBase,
                   double A, double B, double CA)
{
    const double nu = T->nu;
    P->T = T;
    P->E = E;
    P->C = CA + B * B / A;
    P->tailB = B / std::sqrt(P->C);
    P->curv = 0.5 * A * CA / P->C;
    P->m = B / A / std::sqrt(CA / nu);
    P->sc = std::sqrt(1.0 / A + P->m * P->m / (2.0 * nu));
    P->logConst = logBase - 0.5 * nu * std::log(P->C) - T->logConst + std::log(E->r / M_PI);
}

// The log integrand at d without the prior's 1 / (r^2 + d^2), and with it
// (neither with the map's Jacobian).
double pieceLogNoPrior(const PieceMap *P, double d)
{
    return P->logConst - P->curv * d * d + scaleTableLog(P->T, d * P->tailB);
}

double pieceLog(const PieceMap *P, double d)
{
    return pieceLogNoPrior(P, d) - std::log(P->E->r * P->E->r + d * d);
}

// The piece of E's line that d lies in.
inline int pieceIndex(const EffectPieces *E, double d)
{
    return (d > E->brk[0]) + (d > E->brk[1]) + (d > E->brk[2]);
}

void pieceIntegrand(double t, void *ctx, double *logf, double *sgn)
{
    const PieceMap *P = (const PieceMap *) ctx;
    const EffectPieces *E = P->E;
    for (int c = 0; c < 4; c++) { logf[c] = R_NegInf; sgn[c] = 0.0; }
    double d, lp;
    int k;
    if (P->logMap) {
        // |d| = e^(|t| + a): the prior's spike at 0 and its 1/d^2 tail are
        // smooth in log |d|
        const double ld = std::fabs(t) + P->a;
        d = t < 0.0 ? -std::exp(ld) : std::exp(ld);
        k = pieceIndex(E, d);
        if (E->off[k]) return;
        lp = pieceLog(P, d) + ld;
    } else {
        // sinh and cosh from one exponential (|t| stays below 20 here); the
        // Jacobian and the prior's 1 / (r^2 + d^2), a factor within e^+-60
        // or so, as the component's factor instead of in its logarithm
        // (quadAdaptive)
        const double e = std::exp(t), sh = 0.5 * (e - 1.0 / e), ch = 0.5 * (e + 1.0 / e);
        d = P->m + P->sc * sh;
        k = pieceIndex(E, d);
        if (E->off[k]) return;
        lp = pieceLogNoPrior(P, d);
        if (!std::isfinite(lp)) return;
        logf[k] = lp;
        sgn[k] = P->sc * ch / (E->r * E->r + d * d);
        return;
    }
    if (!std::isfinite(lp)) return;
    logf[k] = lp;
    sgn[k] = 1.0;
}

} // namespace

void effectPiecesBegin(EffectPieces *E, double r, double lo, double hi, double relTol)
{
    E->r = r;
    E->relTol = relTol;
    E->logFloor = R_NegInf;
    E->brk[0] = std::fmin(lo, 0.0);
    E->brk[1] = std::fmin(std::fmax(lo, 0.0), hi);
    E->brk[2] = std::fmax(hi, 0.0);
    const double lower[4] = {R_NegInf, E->brk[0], E->brk[1], E->brk[2]};
    const double upper[4] = {E->brk[0], E->brk[1], E->brk[2], R_PosInf};
    for (int k = 0; k < 4; k++) {
        const int in = lower[k] >= lo && upper[k] <= hi;
        E->member[0][k] = in;
        E->member[1][k] = !in;
        E->member[2][k] = lower[k] >= 0.0;
        E->member[3][k] = upper[k] <= 0.0;
        E->tol[k] = relTol;
        E->off[k] = 0;
    }
}

// E with the pieces off[k] left out.
static EffectPieces piecesWithOff(const EffectPieces *E, const int *off)
{
    EffectPieces F = *E;
    for (int k = 0; k < 4; k++) {
        F.off[k] = off[k];
        F.tol[k] = off[k] ? R_PosInf : E->tol[k];
    }
    return F;
}

// The four probabilities' log masses from the pieces' log masses logP.
static void probabilityMasses(const EffectPieces *E, const double *logP, double *logV)
{
    for (int c = 0; c < 4; c++) {
        double v = R_NegInf, s1;
        for (int k = 0; k < 4; k++)
            if (E->member[c][k]) v = logAddSigned(v, 1.0, logP[k], 1.0, &s1);
        logV[c] = v;
    }
}

EffectPieces effectPiecesByShare(const EffectPieces *E, const double *logP, const int *remote)
{
    EffectPieces F = *E;
    const double coarse = std::fmax(COARSE_PIECE, E->relTol);
    double logV[4];
    probabilityMasses(E, logP, logV);
    for (int k = 0; k < 4; k++) {
        if (F.off[k] || !std::isfinite(logP[k])) continue;
        double least = R_PosInf;
        for (int c = 0; c < 4; c++)
            if (E->member[c][k] && !remote[c] && logV[c] < least) least = logV[c];
        const double t = E->relTol * std::fmax(1.0, 1e-2 * std::exp(least - logP[k]));
        F.tol[k] = std::fmin(t, coarse);
    }
    double least = R_PosInf;
    for (int c = 0; c < 4; c++)
        if (!remote[c] && logV[c] < least) least = logV[c];
    F.logFloor = std::isfinite(least) ? logNodeFloor(least, E->relTol) : R_NegInf;
    return F;
}

EffectPieces effectPiecesFor(const EffectPieces *E, int c)
{
    int off[4];
    for (int k = 0; k < 4; k++) off[k] = !E->member[c][k];
    return piecesWithOff(E, off);
}

BulkPiece bulkPieceBegin(const EffectPieces *E, const double *logP)
{
    BulkPiece B;
    B.k = -1;
    for (int j = 0; j < 4; j++)
        if (logP[j] > R_NegInf && (B.k < 0 || logP[j] > logP[B.k])) B.k = j;
    if (B.k < 0) return B;
    int without[4], alone[4];
    for (int j = 0; j < 4; j++) {
        without[j] = j == B.k;
        alone[j] = j != B.k;
    }
    B.without = piecesWithOff(E, without);
    B.alone = piecesWithOff(E, alone);
    return B;
}

void effectPiecesRemote(const EffectPieces *E, const double *logP, int *remote)
{
    double all = R_NegInf, s1, logV[4];
    for (int k = 0; k < 4; k++) all = logAddSigned(all, 1.0, logP[k], 1.0, &s1);
    probabilityMasses(E, logP, logV);
    for (int c = 0; c < 4; c++) remote[c] = isRemote(logV[c], all);
}

void effectPiecesMainPass(const EffectPieces *E, const double *logP, int *remote, double *tol,
                          EffectPieces *main, BulkPiece *bulk)
{
    effectPiecesRemote(E, logP, remote);
    for (int c = 0; c < 4; c++)
        if (remote[c]) tol[c] = R_PosInf;
    *main = effectPiecesByShare(E, logP, remote);
    *bulk = bulkPieceBegin(main, logP);
}

void piecesWithBulk(PiecesRule rule, void *ctx, const EffectPieces *E, const BulkPiece *B,
                    double logTotal, double logTotalErr, double *logP, double *logE)
{
    const int k = B->k;
    if (k < 0) {
        rule(E, ctx, logP, logE);
        return;
    }
    rule(&B->without, ctx, logP, logE);
    double rest = R_NegInf, err = logTotalErr, s1;
    for (int j = 0; j < 4; j++) {
        if (j == k) continue;
        rest = logAddSigned(rest, 1.0, logP[j], 1.0, &s1);
        err = logAddSigned(err, 1.0, logE[j], 1.0, &s1);
    }
    double sign;
    const double v = logAddSigned(logTotal, 1.0, rest, -1.0, &sign);
    if (sign > 0.0 && (err <= v + std::log(E->relTol) || err <= E->logFloor)) {
        logP[k] = v;
        logE[k] = err;
        return;
    }
    double lp[4], le[4];
    rule(&B->alone, ctx, lp, le);
    logP[k] = lp[k];
    logE[k] = le[k];
}

double probabilityTol(double relTol)
{
    return std::fmax(relTol, std::fmin(1e-5, 10.0 * relTol));
}

// A piece wanted finely: to better than COARSE_PIECE, or at the
// probabilities' own tolerance when that is no finer (rel_tol from 1e-3 up,
// where every piece's tolerance is at least COARSE_PIECE, and a remote
// probability's pieces still need their mass past their far ends).
static inline int finelyWanted(const EffectPieces *E, int k)
{
    return E->tol[k] < COARSE_PIECE || E->tol[k] <= E->relTol;
}

// (Some 170 lines in one: the line's reach, its breaks at the pieces' ends,
// the log map about a narrow prior's spike, the panels split from the start
// and the runs of integrated pieces are one construction of the panels of
// one rule over the map's state, in the order the comments below give.)
int effectPieces(ScaleTable *T, const EffectPieces *E, double logBase, double A, double B,
                 double CA, double *logP, double *logE, int *evaluations)
{
    for (int k = 0; k < 4; k++) logP[k] = logE[k] = R_NegInf;
    if (!std::isfinite(logBase) || !(A > 0.0) || !(CA > 0.0)) return 1;
    // centre at the standardised least-squares effect, scale its standard
    // error; beyond 0 and the centre the integrand falls at least like a
    // normal of the widest of its scales (the prior only adds its own
    // decay): `tails` of them past both end the line, and every piece keeps
    // the part next to its end that holds its mass. What lies beyond, below
    // e^(-tails^2 / 2), is e^-10 of the finest tolerance of a piece that is
    // integrated (12 tails, e^-72, at the most).
    PieceMap P;
    pieceMapBegin(&P, T, E, logBase, A, B, CA);
    const double dhat = P.m;
    const double tail = std::fmax(P.sc, std::sqrt(P.C / (A * CA)));
    double finest = 1.0;
    for (int k = 0; k < 4; k++)
        if (!E->off[k] && E->tol[k] < finest) finest = E->tol[k];
    const double tails = std::fmin(12.0, std::sqrt(2.0 * (10.0 - std::log(finest))));
    double reach = tails * tail + std::fabs(dhat);
    // A piece wanted finely (finelyWanted) whose end b lies far out (a
    // remote probability's, in its own pass) keeps its mass past b: the line
    // goes on `tails` tails past it. An end just inside the reach needs this as
    // much as one beyond it: the piece's mass lies within a few sc^2 / |m -
    // b| past b, which the line's end can cut.
    for (int k = 0; k < 3; k++) {
        const double b = E->brk[k], off = dhat - b;
        const int beyond = off > 0.0 ? k : k + 1;
        const double need = std::fabs(off) + tails * tail;
        if (E->off[beyond] || !finelyWanted(E, beyond) || need <= reach) continue;
        reach = need;
    }
    // (the log map's panels every 20 in log |d| between the spike and the
    // likelihood's scale keep its e^-|t| tail resolved however small r is)
    const double span = std::log((std::fabs(dhat) + reach) / E->r);
    // (room for each break and the midpoints of the panels split below)
    double local[128];
    const size_t logPanels = span > 0.0 ? (size_t) (span / 20.0) + 1 : 0;
    double *br = scratchSmall(local, 128, 2 * (40 + 2 * logPanels));
    int n = 0;
    // A prior much narrower than the likelihood puts a spike of width r at
    // 0, which a map about the likelihood's peak would round away: then the
    // line is taken in log |d| from e^-30 r (what lies closer to 0 is e^-30
    // of the spike) on each side, with panels about the spike, the peak and
    // the pieces' ends.
    P.logMap = E->r < 1e-3 * P.sc;
    if (P.logMap) {
        P.a = std::log(E->r) - 30.0;
        auto at = [&](double d) {
            const double u = std::log(std::fabs(d)) - P.a;
            return d < 0.0 ? -u : u;
        };
        const double far = at(std::fabs(dhat) + reach);
        br[n++] = -far;
        br[n++] = far;
        br[n++] = 0.0;
        static const double around[5] = {-3.0, 0.0, 3.0, 8.0, 15.0};
        for (double f : around) {
            br[n++] = 30.0 + f;       // |d| = r e^f
            br[n++] = -30.0 - f;
        }
        for (double u = 65.0; u < far; u += 20.0) {
            br[n++] = u;
            br[n++] = -u;
        }
        for (int k = 0; k < 3; k++)
            if (E->brk[k] != 0.0 && std::fabs(at(E->brk[k])) < far) br[n++] = at(E->brk[k]);
        static const double peak[5] = {-6.0, -2.0, 0.0, 2.0, 6.0};
        for (double f : peak) {
            const double d = dhat + f * P.sc;
            if (d != 0.0 && std::fabs(at(d)) < far && std::fabs(at(d)) > 0.0) br[n++] = at(d);
        }
    } else {
        auto at = [&](double d) { return std::asinh((d - P.m) / P.sc); };
        br[n++] = at(P.m - reach);
        br[n++] = at(P.m + reach);
        br[n++] = 0.0;
        // the prior's spike at 0, narrow against the likelihood's scale: a
        // piece next to 0 can hold its mass there alone, a sliver of a
        // panel on the likelihood's scale; and its 1 / d^2 tail, out to 64
        // r while that is within the likelihood's scale, where the
        // likelihood is flat across it (nu = 3, an effect of 100 sds: with
        // panels out to 16 r a piece came out 8e-6 short of itself, against
        // the rule's estimate of 6e-6)
        if (E->r < 0.1 * P.sc)
            for (double f = 1.0; f <= 16.0 || (f <= 64.0 && f * E->r < P.sc); f *= 4.0)
                for (int side = -1; side <= 1; side += 2) {
                    const double d = side * f * E->r;
                    if (std::fabs(d - P.m) < reach) br[n++] = at(d);
                }
        for (int k = 0; k < 3; k++) {
            const double b = E->brk[k], off = P.m - b;
            if (!(std::fabs(off) < reach)) continue;
            br[n++] = at(b);
            // a piece end far from the peak: the piece beyond it holds its
            // mass within a few ell = sc^2 / |m - b| of the end, the
            // integrand falling like e^(-x / ell) from it (and faster):
            // panels to 2 and to 10 ell, across which it falls by e^-2 and
            // e^-8 (a fall the 7-point Gauss rule integrates to 3e-7 of
            // the panel), and the rest of the line, e^-10 of the piece
            const int beyond = off > 0.0 ? k : k + 1;
            if (std::fabs(off) > 3.0 * P.sc && finelyWanted(E, beyond)) {
                const double ell = P.sc * P.sc / std::fabs(off);
                static const double far[2] = {2.0, 10.0};
                for (double f : far) {
                    const double d = b - (off > 0.0 ? 1.0 : -1.0) * f * ell;
                    if (std::fabs(d - P.m) < reach) br[n++] = at(d);
                }
            }
        }
    }
    // sorted
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && br[j] < br[j - 1]; j--) std::swap(br[j], br[j - 1]);
    // A panel wider than 1.5 in t over a piece wanted finely, whose mass
    // (the integrand at its end nearer the centre, times the panel's width)
    // lies above the floor, is split at its midpoint from the start: its
    // first Kronrod sum would miss the tolerance, and the bisection would
    // make the same two halves after 15 evaluations more. (Such a panel runs
    // from a piece's end out to the line's: most of the single panels the
    // rule bisected.)
    if (!P.logMap) {
        int m = n;
        for (int i = 0; i + 1 < n; i++) {
            const double a = br[i], b = br[i + 1];
            if (!(b - a > 1.5)) continue;
            const int k = pieceIndex(E, P.m + P.sc * std::sinh(0.5 * (a + b)));
            if (E->off[k] || !finelyWanted(E, k)) continue;
            if (std::isfinite(E->logFloor)) {
                const double t = std::fabs(a) < std::fabs(b) ? a : b;
                const double mass = pieceLog(&P, P.m + P.sc * std::sinh(t)) +
                                    std::log(P.sc * std::cosh(t) * (b - a));
                if (evaluations) ++*evaluations;
                if (!(mass > E->logFloor + 5.0)) continue;
            }
            br[m++] = 0.5 * (a + b);
        }
        for (int i = n; i < m; i++)
            for (int j = i; j > 0 && br[j] < br[j - 1]; j--) std::swap(br[j], br[j - 1]);
        n = m;
    }
    // Each run of panels in pieces that are integrated is a rule of its own
    // (the pieces off are not sampled); every piece lies in one run.
    int converged = 1;
    for (int i = 0; i + 1 < n;) {
        auto pieceAt = [&](int j) {
            const double t = 0.5 * (br[j] + br[j + 1]);
            const double d = P.logMap ? (t < 0.0 ? -1.0 : 1.0) * std::exp(std::fabs(t) + P.a)
                                      : P.m + P.sc * std::sinh(t);
            return pieceIndex(E, d);
        };
        if (!(br[i + 1] > br[i]) || E->off[pieceAt(i)]) { i++; continue; }
        int j = i + 1;
        while (j + 1 < n && !(br[j + 1] > br[j] && E->off[pieceAt(j)])) j++;
        double lv[4], sg[4], le[4];
        QuadResult r = {lv, sg, le, 0, 0, 0};
        quadAdaptive(pieceIntegrand, &P, 4, 4, E->tol, E->logFloor, 400, br + i, j - i + 1, &r);
        for (int k = 0; k < 4; k++) {
            double s1;
            logP[k] = logAddSigned(logP[k], 1.0, lv[k], sg[k] != 0.0 ? 1.0 : 0.0, &s1);
            logE[k] = logAddSigned(logE[k], 1.0, le[k], std::isfinite(le[k]) ? 1.0 : 0.0, &s1);
        }
        if (evaluations) *evaluations += r.evaluations;
        converged = converged && r.converged;
        i = j;
    }
    return converged;
}

double effectPieceCentre(ScaleTable *T, const EffectPieces *E, double logBase, double A,
                         double B, double CA)
{
    if (!std::isfinite(logBase) || !(A > 0.0) || !(CA > 0.0)) return R_NegInf;
    PieceMap P;
    pieceMapBegin(&P, T, E, logBase, A, B, CA);
    // the point of the integrated pieces nearest the centre: the centre
    // itself, or the nearest end of a piece that is integrated
    const int k = pieceIndex(E, P.m);
    if (!E->off[k]) return pieceLog(&P, P.m);
    double best = R_NegInf;
    for (int j = k - 1; j >= 0; j--)
        if (!E->off[j]) { best = pieceLog(&P, E->brk[j]); break; }
    for (int j = k + 1; j < 4; j++)
        if (!E->off[j]) { best = std::fmax(best, pieceLog(&P, E->brk[j - 1])); break; }
    return best;
}

void logPairProbabilities(const double *logMass, const double *logBound, int nPairs,
                          double *logProb, double *relErr)
{
    for (int pair = 0; pair < nPairs; pair++) {
        const int a = 2 * pair, b = a + 1;
        double s1;
        const double sum = logAddSigned(logMass[a], 1.0, logMass[b], 1.0, &s1);
        const double sumErr = logAddSigned(logBound[a], 1.0, logBound[b], 1.0, &s1);
        for (int c = a; c <= b; c++) {
            logProb[c] = logMass[c] - sum;
            relErr[c] = std::exp(logBound[c] - logMass[c]) + std::exp(sumErr - sum);
        }
    }
}

void effectPieceSums(const EffectPieces *E, const double *logP, const double *logE,
                     double *logV, double *logB)
{
    for (int c = 0; c < 4; c++) {
        double v = R_NegInf, b = R_NegInf, s1;
        for (int k = 0; k < 4; k++)
            if (E->member[c][k]) {
                v = logAddSigned(v, 1.0, logP[k], 1.0, &s1);
                b = logAddSigned(b, 1.0, logE[k], 1.0, &s1);
            }
        logV[c] = v;
        logB[c] = b;
    }
}
