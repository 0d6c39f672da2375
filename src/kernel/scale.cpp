// scale.cpp: the integral over the error scale of a model whose effects are
// standardised (beta = d sigma), shared by the common-effect integrations of
// the level and the trend model.
//
// With tau = 1 / sigma, the flat coefficients integrated out and the prior
// 1 / sigma, the likelihood at fixed standardised effects d is, up to the
// factors that do not involve tau,
//   J = int_0^inf tau^(nu-1) exp(-(C tau^2 - 2 L tau + Q) / 2) dtau,
// C = y'Ry, L = d'X'Ry and Q = d'X'RXd under the precision R left after the
// flat coefficients (level model: nu = N - 1, L = d B, Q = d^2 A; trend
// model: nu = N - 2, L and Q from the 2 x 2 Gram matrix of the tested
// columns). Scaled by sqrt(C) (tau = v / sqrt(C)), J = C^(-nu/2) e^(shift)
// int_0^inf v^(nu-1) exp(-(v - lambda)^2 / 2) dv with lambda = L / sqrt(C)
// and shift = (lambda^2 - Q) / 2 <= 0 (Cauchy-Schwarz), so nothing cancels
// for a large d. At L = Q = 0, J = Gamma(nu / 2) 2^(nu / 2 - 1) C^(-nu / 2);
// both functions below return log J less that constant's Gamma and power of
// 2, so that d = 0 gives -(nu / 2) log C, the model without effects.
//
// For a whole nu the v integral J_nu(lambda) = int_0^inf v^(nu-1)
// exp(-(v - lambda)^2 / 2) dv follows from J_1 = sqrt(2 pi) Phi(lambda) by
// the recurrence J_(n+1) = lambda J_n + (n - 1) J_(n-1) (integration by
// parts), taken as the ratios r_n = J_(n+1) / J_n = lambda + (n - 1) /
// r_(n-1). Upwards it only adds positive terms for lambda >= 0, and for a
// negative lambda it loses about 2 |lambda| sqrt(nu) / ln 10 digits (the
// other solution, (-1)^n J_n(-lambda), grows that much faster), which is
// allowed up to 2 |lambda| sqrt(nu) = 10. Beyond, the ratios are taken
// downwards, r_(n-1) = (n - 1) / (r_n - lambda), from n = M where r_M is set
// to the peak of v^M exp(-(v - lambda)^2 / 2): the start's error shrinks by
// about exp(-2 |lambda| (sqrt(M) - sqrt(nu))), e^-45 for the M chosen.
// Otherwise (a fractional nu, or nu above 10^5) the v integral is taken in u
// = log v, where the integrand is unimodal with its peak at the root of v^2
// - lambda v - nu = 0 (nu / v = v - lambda) and its width 1 / sqrt(v^2 +
// nu) in closed form, by the double-exponential rule.
#include "kernel.h"
#include <cmath>

namespace {

struct ScaleArgs {
    double nu, m;
};

void scaleIntegrand(double u, void *ctx, double *logf, double *sgn)
{
    const ScaleArgs *T = (const ScaleArgs *) ctx;
    const double z = std::exp(u) - T->m;
    *logf = T->nu * u - 0.5 * z * z;
    *sgn = std::isfinite(*logf) ? 1.0 : 0.0;
}

// The peak of the integrand in u = log v and its width there.
inline void scalePeak(double nu, double lambda, double *v, double *width)
{
    *v = 0.5 * (lambda + std::sqrt(lambda * lambda + 4.0 * nu));
    *width = 1.0 / std::sqrt(*v * *v + nu);
}

// lgamma(nu / 2) + (nu / 2 - 1) log 2, kept for the last nu (the callers
// integrate many times at one nu).
double scaleConstant(double nu)
{
    static double lastNu = R_NaN, lastValue = R_NaN;
    if (nu != lastNu) {
        lastValue = Rf_lgammafn(0.5 * nu) + (0.5 * nu - 1.0) * M_LN2;
        lastNu = nu;
    }
    return lastValue;
}

// log J_nu(lambda) for a whole nu >= 1 by the recurrence of the ratios; with
// ratio not null, also *ratio = r_nu = J_(nu+1) / J_nu.
double logScaleRecurrence(int nu, double lambda, double *ratio = nullptr)
{
    const double logJ1 = 0.5 * std::log(2.0 * M_PI) + Rf_pnorm5(lambda, 0.0, 1.0, 1, 1);
    if (nu == 1) {
        if (ratio)
            *ratio = lambda + std::exp(Rf_dnorm4(lambda, 0.0, 1.0, 1) -
                                       Rf_pnorm5(lambda, 0.0, 1.0, 1, 1));
        return logJ1;
    }
    double logSum = 0.0, prod = 1.0;
    auto take = [&](double r) {
        prod *= r;
        if (prod > 1e250 || prod < 1e-250) { logSum += std::log(prod); prod = 1.0; }
    };
    const double a = -lambda * 2.0 * std::sqrt((double) nu);
    if (a <= 10.0) {
        // r_1 = lambda + phi(lambda) / Phi(lambda)
        double r = lambda + std::exp(Rf_dnorm4(lambda, 0.0, 1.0, 1) -
                                     Rf_pnorm5(lambda, 0.0, 1.0, 1, 1));
        take(r);
        for (int n = 2; n < nu; n++) {
            r = lambda + (n - 1) / r;
            take(r);
        }
        // lambda is not far below 0 here: no cancellation
        if (ratio) *ratio = lambda + (nu - 1) / r;
    } else {
        const double root = std::sqrt((double) nu) + 22.5 / -lambda;
        const int M = (int) std::ceil(root * root) + 2;
        double r = 0.5 * (lambda + std::sqrt(lambda * lambda + 4.0 * M));
        for (int n = M; n > nu; n--) r = (n - 1) / (r - lambda);       // r = r_nu
        if (ratio) *ratio = r;
        r = (nu - 1) / (r - lambda);                                  // r = r_(nu-1)
        for (int n = nu - 1; n >= 1; n--) {
            take(r);
            if (n > 1) r = (n - 1) / (r - lambda);
        }
    }
    return logJ1 + logSum + std::log(prod);
}

inline int wholeNu(double nu)
{
    return nu >= 1.0 && nu <= 1e5 && nu == std::floor(nu);
}

// The v integral about its peak v* (v*^2 - lambda v* - nu = 0) in delta =
// log(v / v*): with a = v* - lambda and m = expm1(delta), v - lambda = a +
// v* m, so the log integrand less its value at the peak is
//   g(delta) = nu delta - a v* m - v*^2 m^2 / 2,
// free of the large terms nu log v* and a^2 / 2 that would round away its
// digits for a large nu. Components: e^g, m e^g, m^2 e^g.
struct CentredArgs {
    double nu, vs, a;
};

void centredIntegrand(double delta, void *ctx, double *logf, double *sgn)
{
    const CentredArgs *T = (const CentredArgs *) ctx;
    const double m = std::expm1(delta);
    const double g = T->nu * delta - T->a * T->vs * m - 0.5 * T->vs * T->vs * m * m;
    const double lm = std::log(std::fabs(m));
    logf[0] = g;
    logf[1] = g + lm;
    logf[2] = g + 2.0 * lm;
    sgn[0] = std::isfinite(g) ? 1.0 : 0.0;
    sgn[1] = m > 0.0 ? sgn[0] : (m < 0.0 ? -sgn[0] : 0.0);
    sgn[2] = m != 0.0 ? sgn[0] : 0.0;
}

// K = log J_nu(lambda) and its derivatives in lambda: K' = E[v] - lambda
// (dJ_nu / dlambda = J_(nu+1) - lambda J_nu) and K'' = Var(v) - 1, moments
// under the density proportional to v^(nu-1) exp(-(v - lambda)^2 / 2). For a
// whole nu up to 1000 from the recurrence (E[v] = r_nu and, by E[v^2] =
// r_(nu+1) r_nu with r_(nu+1) = lambda + nu / r_nu, K'' = nu - 1 - r_nu K'),
// otherwise from one double-exponential rule about the peak (E[v] - lambda
// = a + v* E[m], Var(v) = v*^2 Var(m)).
void scaleLogDerivatives(double nu, double lambda, double *K, double *K1, double *K2)
{
    if (nu <= 1000.0 && wholeNu(nu)) {
        double r;
        *K = logScaleRecurrence((int) nu, lambda, &r);
        *K1 = r - lambda;
        *K2 = nu - 1.0 - r * *K1;
        return;
    }
    double vs, width;
    scalePeak(nu, lambda, &vs, &width);
    CentredArgs T = {nu, vs, vs - lambda};
    double lv[3], sg[3], le[3];
    QuadResult r = {lv, sg, le, 0, 0, 0};
    // the mean of m is small and signed: a looser relative tolerance on it
    // still gives K' to about 1e-12 of v*
    const double tol[3] = {1e-13, 1e-8, 1e-12};
    quadDE(centredIntegrand, &T, 3, 3, tol, 0.0, width, 8, &r, nullptr);
    const double em = sg[1] * std::exp(lv[1] - lv[0]), em2 = std::exp(lv[2] - lv[0]);
    *K = nu * std::log(vs) - 0.5 * T.a * T.a + lv[0];
    *K1 = T.a + vs * em;
    *K2 = vs * vs * (em2 - em * em) - 1.0;
}

// The quintic through (0, f0, f0', f0'') and (1, f1, f1', f1'') at t in
// [0, 1], the derivatives taken per unit of t.
inline double quinticHermite(double t, const double *f0, const double *f1)
{
    const double u = 1.0 - t;
    auto h0 = [](double x) { return 1.0 + x * x * x * (-10.0 + x * (15.0 - 6.0 * x)); };
    auto h1 = [](double x) { return x * (1.0 + x * x * (-6.0 + x * (8.0 - 3.0 * x))); };
    auto h2 = [](double x) { return 0.5 * x * x * (1.0 + x * (-3.0 + x * (3.0 - x))); };
    return f0[0] * h0(t) + f0[1] * h1(t) + f0[2] * h2(t) +
           f1[0] * h0(u) - f1[1] * h1(u) + f1[2] * h2(u);
}

} // namespace

ScaleTable scaleTableBegin(double nu)
{
    ScaleTable T;
    T.nu = nu;
    // K is smooth on the scale sqrt(nu) of the peak of v; each cell is
    // checked at its midpoint before it is used
    // (steps that keep the interpolation error near 1e-11, measured on nu
    // from 1 to 10^5; beyond nu = 1000 the direct values' rounding, about
    // 1e-15 of K, calls for the finer step)
    T.h = nu < 50.0 ? 0.25 : nu <= 1000.0 ? 0.4 * std::sqrt(nu > 100.0 ? nu / 100.0 : 1.0)
                                          : 0.25 * std::sqrt(nu / 100.0);
    T.invH = 1.0 / T.h;
    T.half = 2048;
    T.n = 2 * T.half + 1;
    T.f = (double *) R_alloc((size_t) 3 * T.n, sizeof(double));
    T.coef = (double *) R_alloc((size_t) 6 * T.n, sizeof(double));
    T.cell = (unsigned char *) R_alloc((size_t) T.n, 1);
    for (int k = 0; k < T.n; k++) { T.f[3 * k] = R_NaN; T.cell[k] = 0; }
    T.logConst = scaleConstant(nu);
    T.direct = 0;
    return T;
}

// The grid point k (lambda = (k - half) h): K and its derivatives per unit
// of the cell.
static const double *scaleTablePoint(ScaleTable *T, int k)
{
    double *f = T->f + 3 * (size_t) k;
    if (std::isnan(f[0])) {
        double K, K1, K2;
        scaleLogDerivatives(T->nu, (k - T->half) * T->h, &K, &K1, &K2);
        f[0] = K;
        f[1] = K1 * T->h;
        f[2] = K2 * T->h * T->h;
    }
    return f;
}

double scaleTableLog(ScaleTable *T, double lambda)
{
    // (x in [0, n - 1): truncation is the floor)
    const double x = lambda * T->invH + T->half;
    const int k = x >= 0.0 && x < T->n - 1 ? (int) x : -1;
    if (k < 0 || T->cell[k] == 2) {
        T->direct++;
        double K, K1, K2;
        scaleLogDerivatives(T->nu, lambda, &K, &K1, &K2);
        return K;
    }
    double *a = T->coef + 6 * (size_t) k;
    if (T->cell[k] == 0) {
        // the interpolant against the direct value at the cell's midpoint
        const double *f0 = scaleTablePoint(T, k), *f1 = scaleTablePoint(T, k + 1);
        double K, K1, K2;
        scaleLogDerivatives(T->nu, (k + 0.5 - T->half) * T->h, &K, &K1, &K2);
        const double e = std::fabs(quinticHermite(0.5, f0, f1) - K);
        T->cell[k] = e <= 1e-10 + 1e-15 * std::fabs(K) ? 1 : 2;
        if (T->cell[k] == 2) return scaleTableLog(T, lambda);
        // the same quintic in powers of t: a0..a2 from the left end, a3..a5
        // from what the right end's value and derivatives leave
        a[0] = f0[0];
        a[1] = f0[1];
        a[2] = 0.5 * f0[2];
        const double A = f1[0] - (a[0] + a[1] + a[2]), B = f1[1] - (a[1] + 2.0 * a[2]),
                     C = f1[2] - 2.0 * a[2];
        a[3] = 10.0 * A - 4.0 * B + 0.5 * C;
        a[4] = -15.0 * A + 7.0 * B - C;
        a[5] = 6.0 * A - 3.0 * B + 0.5 * C;
    }
    // Estrin's scheme: three short chains instead of Horner's one of five
    const double t = x - k, t2 = t * t;
    return (a[0] + a[1] * t) + t2 * ((a[2] + a[3] * t) + t2 * (a[4] + a[5] * t));
}

double logScaleIntegral(double nu, double C, double L, double Q, double relTol,
                        double *logErr, int *evaluations)
{
    *logErr = R_NegInf;
    if (!(C > 0.0)) return R_NegInf;
    const double sc = std::sqrt(C), lambda = L / sc;
    double shift = 0.5 * (lambda * lambda - Q);
    if (shift > 0.0) shift = 0.0;
    const double base = -0.5 * nu * std::log(C) + shift - scaleConstant(nu);
    if (wholeNu(nu)) {
        // the recurrence: about 1e-14 relative
        const double v = base + logScaleRecurrence((int) nu, lambda);
        *logErr = v + std::log(1e-13);
        if (evaluations) *evaluations += 1;
        return v;
    }
    double v, width;
    scalePeak(nu, lambda, &v, &width);
    ScaleArgs T = {nu, lambda};
    double lv, sg, le;
    QuadResult r = {&lv, &sg, &le, 0, 0, 0};
    quadDE(scaleIntegrand, &T, 1, 1, &relTol, std::log(v), width, 8, &r, nullptr);
    if (evaluations) *evaluations += r.evaluations;
    *logErr = base + le;
    return base + lv;
}

void scaleMeans(double nu, double *ES, double *ESig)
{
    const double lg = Rf_lgammafn(0.5 * nu);
    *ES = std::exp(0.5 * std::log(2.0 / nu) + Rf_lgammafn(0.5 * (nu + 1.0)) - lg);
    *ESig = nu > 1.0 ? std::exp(-0.5 * M_LN2 + Rf_lgammafn(0.5 * (nu - 1.0)) - lg) : R_PosInf;
}

double logScaleLaplace(double nu, double C, double L, double Q)
{
    if (!(C > 0.0)) return R_NegInf;
    const double lambda = L / std::sqrt(C);
    double v, width;
    scalePeak(nu, lambda, &v, &width);
    const double z = v - lambda;
    double shift = 0.5 * (lambda * lambda - Q);
    if (shift > 0.0) shift = 0.0;
    return -0.5 * nu * std::log(C) + shift - scaleConstant(nu) + nu * std::log(v) -
           0.5 * z * z + std::log(width) + 0.5 * std::log(2.0 * M_PI);
}

// ---------------------------------------------------------------------------
// Posterior masses of the pieces of a standardised effect's line
// ---------------------------------------------------------------------------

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
// where every piece's tolerance is at least COARSE_PIECE: a remote
// probability's pieces lost the mass past their far ends).
static inline int finelyWanted(const EffectPieces *E, int k)
{
    return E->tol[k] < COARSE_PIECE || E->tol[k] <= E->relTol;
}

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

// .Call("RlogScaleIntegral", nu, C, L, Q, relTol): logScaleIntegral at the
// pairs (L[i], Q[i]), for checking it against an independent integration.
SEXP RlogScaleIntegral(SEXP nu, SEXP C, SEXP L, SEXP Q, SEXP relTol)
{
    const double n = argRealFirst(nu, "nu"), c = argRealFirst(C, "C");
    const double tol = argRealFirst(relTol, "relTol");
    const double *lv = argRealArray(L, "L"), *qv = argRealArray(Q, "Q");
    const R_xlen_t m = Rf_xlength(L);
    checkLength(Q, "Q", m, "length(L) = %lld", (long long) m);
    checkPositive(n, "nu");
    checkPositive(c, "C");
    checkFinite(lv, m, "L");
    checkFinite(qv, m, "Q");
    checkRelTol(tol);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, m));
    for (R_xlen_t i = 0; i < m; i++) {
        const void *vmax = vmaxget();
        double le;
        REAL(out)[i] = logScaleIntegral(n, c, lv[i], qv[i], tol, &le, nullptr);
        vmaxset(vmax);
    }
    UNPROTECT(1);
    return out;
}

// .Call("RlogScaleTable", nu, lambda): K_nu(lambda) from the table, then
// directly, and the count of direct evaluations (for checking the table).
SEXP RlogScaleTable(SEXP nu, SEXP lambda)
{
    const double n = argRealFirst(nu, "nu");
    const double *lv = argRealArray(lambda, "lambda");
    const R_xlen_t m = Rf_xlength(lambda);
    checkPositive(n, "nu");
    checkFinite(lv, m, "lambda");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, m, 2));
    ScaleTable T = scaleTableBegin(n);
    for (R_xlen_t i = 0; i < m; i++) {
        REAL(out)[i] = scaleTableLog(&T, lv[i]);
        double K, K1, K2;
        scaleLogDerivatives(n, lv[i], &K, &K1, &K2);
        REAL(out)[m + i] = K;
    }
    Rf_setAttrib(out, Rf_install("direct"), Rf_ScalarInteger(T.direct));
    UNPROTECT(1);
    return out;
}
