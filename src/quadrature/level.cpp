// level.cpp: the level model's marginal likelihoods, posterior probabilities
// and posterior summaries by deterministic integration over theta and g (or
// d), and the .Call entry point.
//
// Given theta and g everything else integrates in closed form. With the
// intercept integrated out (W1 = W - W1 1'W / 1'W1) and, for the columns x
// and y of the observed values,
//   A = x'W1x, B = x'W1y, C_A = y'W1y - B^2 / A (the residual of the full
// generalised least-squares fit), nu = N - 1,
//   log p(y | theta, g) = log det(W) / 2 - log(1'W1) / 2 - log(1 + gA) / 2
//                         - (nu / 2) log(C_A + B^2 / (A (1 + gA)))
// up to a constant shared with the model without effect, whose value is the
// limit g -> 0. The two terms of the residual are both non-negative, so
// nothing cancels for strong effects or small noise. The marginal
// likelihood and the posterior moments are integrated over w = log(g / r^2)
// at each theta. The posterior of delta given theta, g and sigma is normal
// with mean mu = gB / (1 + gA) and variance sigma^2 v, v = g / (1 + gA);
// with nu / sigma^2 ~ chi^2_nu / Q the standardised effect d = delta / sigma
// is sqrt(v) (Z + lambda S) with lambda = mu sqrt(nu / (v Q)) and S =
// chi_nu / sqrt(nu) (the CDF points of the summaries).
//
// The posterior probabilities (of the interval, of each sign) integrate
// over d itself instead: at fixed theta and d the integral over sigma is in
// closed form (quadrature/scale.cpp), and the masses of the pieces of d's line
// between lo, 0 and hi, each to relative accuracy, sum to every
// probability (levelPieces). The four add up to the marginal likelihood at
// theta, so the piece with the bulk of the mass is that less the others
// (levelPiecesAt): only the small pieces, whose digits matter, are
// integrated along d.
//
// theta is integrated in its logistic coordinate s over [-40, 36] plus the
// two tails in closed form (there the integrand is a power of theta or of 1 -
// theta to within 1e-16 relative), g in w = log(g / r^2) over a range found
// by a scan from the prior's left tail to where the integrand has fallen by
// e^-46 past its maximum. A posterior probability far smaller than its
// share at the mode (a strong effect's inside or opposite-sign probability,
// whose mass can sit at another theta) gets a pass of its own with the
// nodes placed by it.
#include "level_model.h"
#include <algorithm>
#include "checks.h"
#include <cmath>
#include <cstring>

// The columns (1, x - mean, y - fit on (1, x)): the intercept and the OLS
// fit change none of the forms but keep a large level or effect in y from
// cancelling digits.
LevelData levelDataBegin(const double *y, const double *x, const double *times, int N)
{
    const size_t n = (size_t) N;
    double *Z = scratch(3 * n);
    double xm = 0.0, ym = 0.0;
    for (size_t i = 0; i < n; i++) { xm += x[i]; ym += y[i]; }
    xm /= N; ym /= N;
    double sxx = 0.0, sxy = 0.0;
    for (size_t i = 0; i < n; i++) {
        Z[i] = 1.0;
        Z[n + i] = x[i] - xm;
        sxx += Z[n + i] * Z[n + i];
        sxy += Z[n + i] * (y[i] - ym);
    }
    if (!(sxx > 0.0)) Rf_error("`x` is constant: there is no effect to test");
    const double bOls = sxy / sxx;
    double ss = 0.0;
    for (size_t i = 0; i < n; i++) {
        Z[2 * n + i] = (y[i] - ym) - bOls * Z[n + i];
        ss += Z[2 * n + i] * Z[2 * n + i];
    }
    if (!(ss > 0.0))
        Rf_error("`y` has no variation around the phase means: the error variance is 0");
    LevelData D = {ar1RunsBegin(times, N, Z, 3), bOls};
    return D;
}

void checkLevelSeries(SEXP times, SEXP x, const double *yv, const double *tv,
                      const double *xv, int N)
{
    checkAtLeast(N, "length(y)", 3, "the intercept, the variance and an effect");
    checkLength(times, "times", N, "length(y) = %d", N);
    checkLength(x, "x", N, "length(y) = %d", N);
    checkFinite(yv, N, "y");
    checkFinite(xv, N, "x");
    checkIncreasingTimes(tv, N, "times");
}

LevelForms levelForms(const LevelData *D, double s, double shape1, double shape2)
{
    LevelForms f = {R_NegInf, 0.0, 0.0, 0.0};
    if (thetaOutOfReach(s)) return f;
    const LogisticPoint t = logisticPoint(std::fmin(s, QUAD_S_FORMS)), at = logisticPoint(s);
    double G[9];
    const double logDet = ar1RunsGram(&D->runs, &t, G);
    const double q1 = G[0], b = G[3], d1 = G[6], c = G[4], dx = G[7], e = G[8];
    f.A = c - b * b / q1;
    const double Bres = dx - b * d1 / q1;       // x'W1 y_res
    const double Cres = e - d1 * d1 / q1;       // y_res'W1 y_res
    f.CA = Cres - Bres * Bres / f.A;
    if (f.CA < 0.0) f.CA = 0.0;
    f.B = Bres + D->bOls * f.A;
    f.logBase = 0.5 * logDet - 0.5 * std::log(q1) + logBetaPriorLogistic(&at, shape1, shape2);
    return f;
}

namespace {

// Inner components (over w at fixed theta): the marginal likelihood drives
// the refinement; the moments and CDF points ride along on its panels. The
// slots IN_INSIDE .. IN_LESS are filled by levelOuter from the pieces of
// d's line (levelPieces), not by the rule over w.
enum {
    IN_ML, IN_INSIDE, IN_OUTSIDE, IN_GREATER, IN_LESS,
    IN_CONTROL,
    IN_D1 = IN_CONTROL, IN_D2, IN_S1, IN_S2,
    IN_FIXED   // then the effect CDF points, then the sigma CDF points
};

struct Level {
    LevelData data;
    int N;
    double nu, r, r2, shape1, shape2, lo, hi;
    // Tolerances: the marginal likelihood to the requested accuracy, the
    // posterior probabilities to probabilityTol of it; the rule
    // over w for the marginal likelihood (innerTol) ten times finer than the
    // one over s, with which its error bounds add up: inner values whose
    // errors change from node to node of the rule over s would otherwise
    // pass for its own convergence (two peaks in w: a small prior scale and
    // a clear effect); the pieces of d's line as the probabilities.
    double outerTol[IN_CONTROL + 1], innerTol, pieceTol;
    double ES, ESig;        // E[S], E[sigma] / sqrt(Q)
    int nEff, nSig, nIn;
    double cutoff;          // below it a node's share is negligible: no CDF points
    double piecesCutoff;    // below it no pieces (levelOuter)
    int baseOnly;           // the marginal-likelihood component only (scans)
    const unsigned char *outerSummed;   // the main pass's flags (QuadFreeze), or null
    const double *effPts, *sigPts;
    ScaleTable table;       // K_nu of the integral over sigma
    EffectPieces pieces;    // d's line cut at lo, 0 and hi
    EffectPieces mainPieces;   // the same, each as the main pass needs it (and its floor)
    // the piece holding the bulk of the mass at the mode, had at each theta
    // as the marginal likelihood less the others
    BulkPiece bulk;
    // at the current theta
    double logBase, A, B, CA;
    int evaluations;
};

// The closed-form pieces at theta (the Gram matrix of (1, x, y)).
void levelAtTheta(Level *L, double s)
{
    const LevelForms f = levelForms(&L->data, s, L->shape1, L->shape2);
    L->logBase = f.logBase;
    L->A = f.A;
    L->B = f.B;
    L->CA = f.CA;
}

// The tolerance of the rules over w for a rule over s to tol (see Level).
double levelInnerTol(double tol) { return 0.1 * tol; }

double levelNull(const Level *L)
{
    if (L->logBase == R_NegInf) return R_NegInf;
    return L->logBase - 0.5 * L->nu * std::log(L->CA + L->B * L->B / L->A);
}

// The inner integrand at w, theta fixed by levelAtTheta: the marginal
// likelihood in log space, and riding on it (quadDEExp's riders) the ratios
// of the moments and CDF points to it.
void levelInner(double w, void *ctx, double *logf, double *sgn)
{
    Level *L = (Level *) ctx;
    // g and the prior of w from one exponential
    const double ew = std::exp(w), g = L->r2 * ew, gA = g * L->A;
    const double Q = L->CA + L->B * L->B / (L->A * (1.0 + gA));
    const double base = L->logBase + logInvGammaPriorLogExp(w, ew) - 0.5 * std::log1p(gA)
                        - 0.5 * L->nu * std::log(Q);
    quadZero(logf, sgn, L->baseOnly ? 1 : L->nIn, IN_CONTROL);
    if (!std::isfinite(base)) return;
    logf[IN_ML] = base;
    sgn[IN_ML] = 1.0;
    if (L->baseOnly) return;
    const double mu = g * L->B / (1.0 + gA), v = g / (1.0 + gA);
    // E[d] = mu sqrt(nu / Q) E[S], E[d^2] = v + mu^2 nu / Q,
    // E[sigma] = sqrt(Q) E[sigma / sqrt(Q)], E[sigma^2] = Q / (nu - 2).
    logf[IN_D1] = mu * std::sqrt(L->nu / Q) * L->ES;
    logf[IN_D2] = v + mu * mu * L->nu / Q;
    logf[IN_S1] = std::sqrt(Q) * L->ESig;
    logf[IN_S2] = L->nu > 2.0 ? Q / (L->nu - 2.0) : 0.0;
    // The CDF points serve quantiles and densities only (absolute accuracy);
    // below the cutoff a node's share of them is negligible.
    if (!(base > L->cutoff)) return;
    const double lambda = mu * std::sqrt(L->nu / (v * Q)), sd = std::sqrt(v);
    for (int k = 0; k < L->nEff; k++) {
        double lin, lout;
        logIntervalProbs(R_NegInf, L->effPts[k], sd, lambda, L->nu, &lin, &lout);
        logf[IN_FIXED + k] = std::exp(lin);
    }
    // P(sigma <= c) = P(1 / sigma^2 >= 1 / c^2), 1 / sigma^2 ~ Gamma(nu/2, rate Q/2)
    for (int k = 0; k < L->nSig; k++) {
        const double c = L->sigPts[k];
        logf[IN_FIXED + L->nEff + k] =
            c > 0.0 ? Rf_pgamma(1.0 / (c * c), 0.5 * L->nu, 2.0 / Q, 0, 0) : 0.0;
    }
}

// The marginal likelihood alone: what the scans for the peak need.
void levelInnerBase(double w, void *ctx, double *logf, double *sgn)
{
    Level *L = (Level *) ctx;
    L->baseOnly = 1;
    levelInner(w, L, logf, sgn);
    L->baseOnly = 0;
}

// levelInnerBase's ceiling on [w, inf) for w >= 0, past the prior's mode:
// there the prior density and (1 + gA)^(-1/2) fall, and the residual is no
// less than C_A.
double levelCeiling(double w, void *ctx)
{
    const Level *L = (const Level *) ctx;
    if (!(w >= 0.0) || !(L->CA > 0.0)) return R_PosInf;
    const double ew = std::exp(w);
    return L->logBase + logInvGammaPriorLogExp(w, ew) - 0.5 * std::log1p(L->r2 * ew * L->A)
           - 0.5 * L->nu * std::log(L->CA);
}

// Integrates levelInner over w at the current theta into r (nIn values).
// Below w = -8 the prior density of w is below e^-1400.
void levelInnerIntegral(Level *L, QuadResult *r)
{
    int scanned;
    quadDEExp(levelInner, L, L->nIn, IN_CONTROL, 1, &L->innerTol, QUAD_W_FROM, r, &scanned,
              levelInnerBase, L, levelCeiling, L->cutoff, nullptr);
    L->evaluations += scanned + r->evaluations;
}

// ---------------------------------------------------------------------------
// The posterior probabilities of d from pieces of its line
// ---------------------------------------------------------------------------

// At fixed theta the effect model's integrand over d itself is
//   log p(y | theta, d) + log Cauchy(d; 0, r),
//   log p(y | theta, d) = logBase - (nu / 2) log C - d^2 A C_A / (2 C)
//                         + K_nu(d B / sqrt(C)) - K_nu(0),
// C = C_A + B^2 / A (quadrature/scale.cpp, L = d B, Q = d^2 A; its integral over
// d is the rule over w's, the same marginal likelihood). Its integrals over
// the pieces of the line between lo, 0 and hi are posterior masses at theta
// (kernel: effectPieces), each to relative accuracy however small, with no
// special function of the standardised effect's posterior: sums of them
// make every probability.
int levelPieces(Level *L, const EffectPieces *E, double *logP, double *logE)
{
    return effectPieces(&L->table, E, L->logBase, L->A, L->B, L->CA, logP, logE,
                        &L->evaluations);
}

// levelPieces as piecesWithBulk's rule.
void levelPiecesRule(const EffectPieces *E, void *ctx, double *logP, double *logE)
{
    levelPieces((Level *) ctx, E, logP, logE);
}

// The four pieces at the current theta, whose total is the marginal
// likelihood there (logMl, its bound logMlErr, from the rule over w).
void levelPiecesAt(Level *L, double logMl, double logMlErr, double *logP, double *logE)
{
    piecesWithBulk(levelPiecesRule, L, &L->mainPieces, &L->bulk, logMl, logMlErr, logP, logE);
}

void pieceSums(const Level *L, const double *logP, const double *logE, double *logV,
               double *logB)
{
    effectPieceSums(&L->pieces, logP, logE, logV, logB);
}

// Outer components (over s): the inner ones, theta and theta^2 under the
// effect model, then the inner error bounds. The model without effect is
// integrated on its own (nullOuter): its mass can lie elsewhere in theta.
void mlOuter(double s, void *ctx, double *logf, double *sgn);

struct Outer {
    Level *L;
    int nOut;
    QuadResult inner;
};

int outTheta(const Level *L) { return L->nIn; }
int outInnerError(const Level *L) { return L->nIn + 2; }
int outNull(const Level *L) { return 2 * L->nIn + 2; }

void levelOuter(double s, void *ctx, double *logf, double *sgn)
{
    Outer *O = (Outer *) ctx;
    Level *L = O->L;
    if (L->outerSummed && quadFirstAlone(L->outerSummed)) {
        // the companions are settled: the marginal likelihood alone
        mlOuter(s, L, logf, sgn);
        return;
    }
    levelAtTheta(L, s);
    quadZero(logf, sgn, O->nOut, O->nOut);
    if (!std::isfinite(L->logBase)) return;
    const LogisticPoint t = logisticPoint(s);
    // the marginal likelihood, the moments and the CDF points over w
    levelInnerIntegral(L, &O->inner);
    quadResultTerms(&O->inner, L->nIn, logf, sgn, outInnerError(L));
    logf[outTheta(L)] = logf[IN_ML] + t.logTheta;
    logf[outTheta(L) + 1] = logf[IN_ML] + 2.0 * t.logTheta;
    sgn[outTheta(L)] = sgn[outTheta(L) + 1] = sgn[IN_ML];
    // the probabilities from the pieces of d's line, where this theta's
    // share can matter: a node e^-45 below the peak changes no probability
    // that is not remote (at least e^-20 of the marginal likelihood at the
    // mode) by more than e^-25 of itself
    if (!(logf[IN_ML] > L->piecesCutoff)) return;
    double lp[4], le[4], lv[4], lb[4];
    levelPiecesAt(L, O->inner.logValue[IN_ML], O->inner.logError[IN_ML], lp, le);
    pieceSums(L, lp, le, lv, lb);
    for (int c = 0; c < 4; c++) {
        logf[IN_INSIDE + c] = lv[c];
        sgn[IN_INSIDE + c] = std::isfinite(lv[c]) ? 1.0 : 0.0;
        logf[outInnerError(L) + IN_INSIDE + c] = lb[c];
        sgn[outInnerError(L) + IN_INSIDE + c] = std::isfinite(lb[c]) ? 1.0 : 0.0;
    }
}

void nullOuter(double s, void *ctx, double *logf, double *sgn)
{
    Level *L = (Level *) ctx;
    levelAtTheta(L, s);
    *logf = levelNull(L);
    *sgn = std::isfinite(*logf) ? 1.0 : 0.0;
}

// The maximum over a w grid of the inner integrand (a cheap stand-in for the
// inner integral when locating the mass in s).
double innerProfile(Level *L, double *lf, double *sg)
{
    double best = R_NegInf;
    for (double w = -6.0; w <= 60.0; w += 3.0) {
        levelInnerBase(w, L, lf, sg);
        if (lf[IN_ML] > best) best = lf[IN_ML];
    }
    return best;
}

struct ProfileContext {
    Level *L;
    double *lf, *sg;
    int null;
};

double profileAt(double s, void *ctx)
{
    ProfileContext *P = (ProfileContext *) ctx;
    levelAtTheta(P->L, s);
    if (P->null) return levelNull(P->L);
    return innerProfile(P->L, P->lf, P->sg);
}

// One probability (IN_INSIDE .. IN_LESS) whose mass over theta lies apart
// from the marginal likelihood's, integrated over s with its own nodes.
struct Remote {
    Level *L;
    int which;
    EffectPieces pieces;   // those of the probability alone
};

// Its log mass and error bound at s (quadRemote's mass).
void remoteMass(double s, void *ctx, double logFloor, int, double *logValue, double *logBound)
{
    Remote *R = (Remote *) ctx;
    levelAtTheta(R->L, s);
    EffectPieces E = R->pieces;
    E.logFloor = logFloor;
    double lp[4], le[4], lv[4], lb[4];
    levelPieces(R->L, &E, lp, le);
    pieceSums(R->L, lp, le, lv, lb);
    *logValue = lv[R->which - IN_INSIDE];
    *logBound = lb[R->which - IN_INSIDE];
}

// The effect model's marginal likelihood alone over s: the inner integral
// and its error bound (logf[0], logf[1]).
void mlOuter(double s, void *ctx, double *logf, double *sgn)
{
    Level *L = (Level *) ctx;
    levelAtTheta(L, s);
    logf[0] = logf[1] = R_NegInf;
    sgn[0] = sgn[1] = 0.0;
    if (!std::isfinite(L->logBase)) return;
    double lv, sg, le;
    QuadResult r = {&lv, &sg, &le, 0, 0, 0};
    int scanned;
    quadDEExp(levelInnerBase, L, 1, 1, 1, &L->innerTol, QUAD_W_FROM, &r, &scanned, nullptr, nullptr,
               levelCeiling, R_NegInf, nullptr);
    L->evaluations += scanned + r.evaluations;
    logf[0] = lv;
    sgn[0] = sg;
    logf[1] = le;
    sgn[1] = std::isfinite(le) ? 1.0 : 0.0;
}

// Many prior scales on shared nodes: the likelihood at (theta, g) does not
// depend on the scale, so each node in u = log g serves every scale, whose
// prior density of u differs by its shift log r^2:
//   log p(u) = -log(2 pi) / 2 - (u - log r^2) / 2 - r^2 e^-u / 2.
struct Scales {
    Level *L;
    int n;
    const double *r2, *logR2;
    QuadResult inner;
    double *lf, *sg;    // scalesScan's scratch, n each
    double *tols;       // the rules over u: innerTol for every scale
    unsigned char *summed; // 2 n flags: the components the rule over s still sums
    int m;                 // their number at this node, and in order:
    int *at;               // their indices,
    double *mr2, *mlogR2;  // their r^2 and log r^2
};

// Over u at the current theta, component k the effect model at scale k.
void scalesInner(double u, void *ctx, double *logf, double *sgn)
{
    const Scales *S = (const Scales *) ctx;
    const Level *L = S->L;
    const double g = std::exp(u), gA = g * L->A, eu = 1.0 / g;
    const double Q = L->CA + L->B * L->B / (L->A * (1.0 + gA));
    const double lik = L->logBase - 0.5 * std::log(2.0 * M_PI) - 0.5 * u
                       - 0.5 * std::log1p(gA) - 0.5 * L->nu * std::log(Q);
    for (int k = 0; k < S->m; k++) {
        logf[k] = lik + 0.5 * S->mlogR2[k] - 0.5 * S->mr2[k] * eu;
        sgn[k] = std::isfinite(logf[k]) ? 1.0 : 0.0;
    }
}

// The largest of the scales' integrands: where the scan looks for the mass.
void scalesScan(double u, void *ctx, double *logf, double *sgn)
{
    const Scales *S = (const Scales *) ctx;
    scalesInner(u, ctx, S->lf, S->sg);
    double best = R_NegInf;
    for (int k = 0; k < S->m; k++)
        if (S->lf[k] > best) best = S->lf[k];
    logf[0] = best;
    sgn[0] = std::isfinite(best) ? 1.0 : 0.0;
}

// scalesScan's ceiling on [u, inf) once u is past every scale's prior mode
// (u = log r^2), as levelCeiling.
double scalesCeiling(double u, void *ctx)
{
    const Scales *S = (const Scales *) ctx;
    const Level *L = S->L;
    if (!(L->CA > 0.0)) return R_PosInf;
    double prior = R_NegInf;
    const double eu = std::exp(-u);
    for (int k = 0; k < S->m; k++) {
        if (!(u >= S->mlogR2[k])) return R_PosInf;
        const double p = 0.5 * S->mlogR2[k] - 0.5 * S->mr2[k] * eu;
        if (p > prior) prior = p;
    }
    return L->logBase - 0.5 * std::log(2.0 * M_PI) - 0.5 * u + prior
           - 0.5 * std::log1p(L->A / eu) - 0.5 * L->nu * std::log(L->CA);
}

// Over s: the n values, then their inner error bounds; the scales the rule
// over s has finished with are left out (sign 0).
void scalesOuter(double s, void *ctx, double *logf, double *sgn)
{
    Scales *S = (Scales *) ctx;
    Level *L = S->L;
    levelAtTheta(L, s);
    quadZero(logf, sgn, 2 * S->n, 2 * S->n);
    if (!std::isfinite(L->logBase)) return;
    S->m = 0;
    for (int k = 0; k < S->n; k++)
        if (S->summed[k]) {
            S->at[S->m] = k;
            S->mr2[S->m] = S->r2[k];
            S->mlogR2[S->m++] = S->logR2[k];
        }
    if (S->m == 0) return;
    int scanned;
    quadDEExp(scalesInner, S, S->m, S->m, S->m, S->tols, QUAD_W_FROM + S->mlogR2[0], &S->inner,
              &scanned, scalesScan, S, scalesCeiling, R_NegInf, nullptr);
    L->evaluations += scanned + S->inner.evaluations;
    for (int j = 0; j < S->m; j++) {
        const int k = S->at[j];
        logf[k] = S->inner.logValue[j];
        sgn[k] = S->inner.sign[j];
        logf[S->n + k] = S->inner.logError[j];
        sgn[S->n + k] = std::isfinite(S->inner.logError[j]) ? 1.0 : 0.0;
    }
}

} // namespace

// The level model's integration as the driver runs it (driver.h): the
// model, the main pass's integrand, the remote probabilities (remote[c] = 1
// for IN_INSIDE + c) and the theta points of the density.
struct LevelRun {
    Level *L;
    Outer O;
    double probTol;
    int remote[4];
    const double *thp;
    int nTh;
};

// Step 1: the peaks in s of the effect model and of the model without
// effect, and the cut-offs from the effect model's.
static void levelPeaks(void *ctx, double *peak, double *scale)
{
    Level *L = ((LevelRun *) ctx)->L;
    double *lf = scratch(L->nIn), *sg = scratch(L->nIn);
    ProfileContext pc = {L, lf, sg, 0};
    double pvalue[2];
    L->cutoff = R_NegInf;
    // (each point of the effect model's profile is a scan over w: its peak,
    // which only centres the rule over s and sets the cutoffs below, from
    // the coarse search)
    logisticPeakCoarse(profileAt, &pc, &peak[0], &scale[0], &pvalue[0]);
    pc.null = 1;
    logisticPeak(profileAt, &pc, &peak[1], &scale[1], &pvalue[1]);
    // Nodes e^-60 below the largest value of the integrand change no CDF
    // point by more than e^-60 of the total.
    L->cutoff = pvalue[0] - QUAD_NODE_CUTOFF;
    // the inner integral's largest value is about the profile's peak times
    // the width of the peak in w (within a few units of log)
    L->piecesCutoff = pvalue[0] - QUAD_PIECES_CUTOFF;
}

// Step 2: a probability whose conditional value at the mode s is below e^-20
// (isRemote) has its mass elsewhere in theta: nodes placed for the marginal
// likelihood would not find it, so it is left out of the main pass's error
// control (its tolerance +Inf there) and integrated in a pass of its own,
// its nodes placed by it. Sets the main pass's pieces (each wanted by its
// share at the mode) and the bulk piece.
static void levelRemoteBegin(void *ctx, double s)
{
    LevelRun *R = (LevelRun *) ctx;
    Level *L = R->L;
    levelAtTheta(L, s);
    double lp[4], le[4];
    levelPieces(L, &L->pieces, lp, le);
    effectPiecesMainPass(&L->pieces, lp, R->remote, &L->outerTol[IN_INSIDE], &L->mainPieces,
                         &L->bulk);
}

// Step 4: the remote probabilities' own passes about the mode s.
static int levelRemotePasses(void *ctx, double s, ThetaTotals *t)
{
    LevelRun *R = (LevelRun *) ctx;
    int converged = 1;
    for (int c = 0; c < 4; c++) {
        if (!R->remote[c]) continue;
        const int k = IN_INSIDE + c;
        Remote one = {R->L, k, effectPiecesFor(&R->L->pieces, c)};
        const int ok = quadRemote(remoteMass, &one, R->probTol, s, &t->value[k], &t->sign[k],
                                  &t->bound[k]);
        converged = converged && ok;
    }
    return converged;
}

// Step 5: the model without effect about its own peak, at outNull.
static int levelNullModel(void *ctx, const double *peak, const double *scale, ThetaTotals *t)
{
    Level *L = ((LevelRun *) ctx)->L;
    const int n = outNull(L);
    QuadResult r0 = {t->value + n, t->sign + n, t->bound + n, 0, 0, 0};
    quadDESinh(nullOuter, L, 1, 1, &L->outerTol[IN_CONTROL], peak[1], scale[1], 8, &r0,
               nullptr);
    return r0.converged;
}

// Step 6: the posterior density of theta, from the marginal likelihood's
// inner integral.
static SEXP levelDensity(void *ctx, const ThetaTotals *t)
{
    LevelRun *R = (LevelRun *) ctx;
    return thetaDensity(mlOuter, R->L, 2, 0, R->thp, R->nTh, t->value[IN_ML]);
}

// Step 7: the list RquadTwoSampleAR returns (level_model.h) from the
// integrals (levelOuter's order, the remote passes' in place, the model
// without effect at outNull) and the theta densities (protected by the
// caller). Unprotected.
static SEXP levelResult(void *ctx, const ThetaTotals *t, int converged, SEXP thetaDens)
{
    const Level *L = ((LevelRun *) ctx)->L;
    const double *total = t->value, *totalSign = t->sign, *bound = t->bound;
    const double lm = total[IN_ML];
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 8));
    SEXP logMl = Rf_allocVector(REALSXP, 2);
    SET_VECTOR_ELT(out, 0, logMl);
    REAL(logMl)[0] = lm;
    REAL(logMl)[1] = total[outNull(L)];
    SEXP relErr = Rf_allocVector(REALSXP, 2);
    SET_VECTOR_ELT(out, 1, relErr);
    REAL(relErr)[0] = std::exp(bound[IN_ML] - lm);
    REAL(relErr)[1] = std::exp(bound[outNull(L)] - total[outNull(L)]);
    // log posterior probabilities: inside, outside, greater, less, each over
    // the sum with its complement (the pieces' own total); and their
    // relative error bounds
    SEXP logProb = Rf_allocVector(REALSXP, 8);
    SET_VECTOR_ELT(out, 2, logProb);
    logPairProbabilities(total + IN_INSIDE, bound + IN_INSIDE, 2, REAL(logProb),
                         REAL(logProb) + 4);
    // moments: E d, E d^2, E theta, E theta^2, E sigma, E sigma^2 (y's units)
    SEXP mom = Rf_allocVector(REALSXP, 6);
    SET_VECTOR_ELT(out, 3, mom);
    REAL(mom)[0] = totalSign[IN_D1] * std::exp(total[IN_D1] - lm);
    REAL(mom)[1] = std::exp(total[IN_D2] - lm);
    REAL(mom)[2] = std::exp(total[outTheta(L)] - lm);
    REAL(mom)[3] = std::exp(total[outTheta(L) + 1] - lm);
    REAL(mom)[4] = std::exp(total[IN_S1] - lm);
    REAL(mom)[5] = std::exp(total[IN_S2] - lm);
    const int nFixed[2] = {L->nEff, L->nSig};
    putExpBlocks(out, 4, total + IN_FIXED, nFixed, 2, lm);
    SET_VECTOR_ELT(out, 6, thetaDens);
    const double direct = L->table.direct;
    SET_VECTOR_ELT(out, 7, quadInfo(L->evaluations, converged, &direct));
    UNPROTECT(1);
    return out;
}

// .Call("RquadTwoSampleAR", y, times, x, priorScale, thetaShape1,
//       thetaShape2, interval, relTol, effectPoints, sigmaPoints, thetaPoints)
SEXP RquadTwoSampleAR(SEXP y, SEXP times, SEXP x, SEXP priorScale,
                      SEXP thetaShape1, SEXP thetaShape2, SEXP interval,
                      SEXP relTol, SEXP effectPoints, SEXP sigmaPoints,
                      SEXP thetaPoints)
{
    const double *yv = argRealArray(y, "y");
    const double *tv = argRealArray(times, "times");
    const double *xv = argRealArray(x, "x");
    const double scale = argRealFirst(priorScale, "priorScale");
    const double shape1 = argRealFirst(thetaShape1, "thetaShape1");
    const double shape2 = argRealFirst(thetaShape2, "thetaShape2");
    const double *iv = argRealArray(interval, "interval");
    const double tol = argRealFirst(relTol, "relTol");
    const double *ep = argRealArray(effectPoints, "effectPoints");
    const double *sp = argRealArray(sigmaPoints, "sigmaPoints");
    const double *thp = argRealArray(thetaPoints, "thetaPoints");
    const int N = (int) Rf_xlength(y);
    checkLevelSeries(times, x, yv, tv, xv, N);
    checkLength(interval, "interval", 2, "a lower and an upper bound%s", "");
    checkPositive(scale, "priorScale");
    checkPositive(shape1, "thetaShape1");
    checkPositive(shape2, "thetaShape2");
    thetaPriorBegin(shape1, shape2);
    checkRelTol(tol);
    if (!(iv[0] < iv[1]))
        Rf_error("`interval` must be increasing, not [%g, %g]", iv[0], iv[1]);
    const int nEff = (int) Rf_xlength(effectPoints), nSig = (int) Rf_xlength(sigmaPoints);
    const int nTh = (int) Rf_xlength(thetaPoints);
    checkFinite(ep, nEff, "effectPoints");
    checkNotNaN(sp, nSig, "sigmaPoints");
    checkNotNaN(thp, nTh, "thetaPoints");

    Level L;
    std::memset(&L, 0, sizeof L);
    L.data = levelDataBegin(yv, xv, tv, N);
    L.N = N;
    L.nu = N - 1.0;
    L.r = scale;
    L.r2 = scale * scale;
    L.shape1 = shape1;
    L.shape2 = shape2;
    L.lo = iv[0];
    L.hi = iv[1];
    const double probTol = probabilityTol(tol);
    for (int c = 0; c < IN_CONTROL; c++) L.outerTol[c] = c == IN_ML ? tol : probTol;
    L.outerTol[IN_CONTROL] = tol;   // the model without effect
    L.innerTol = levelInnerTol(tol);
    L.pieceTol = probTol;
    scaleMeans(L.nu, &L.ES, &L.ESig);
    L.nEff = nEff;
    L.nSig = nSig;
    L.effPts = ep;
    L.sigPts = sp;
    L.nIn = IN_FIXED + nEff + nSig;
    L.table = scaleTableBegin(L.nu);
    effectPiecesBegin(&L.pieces, L.r, L.lo, L.hi, L.pieceTol);

    L.cutoff = R_NegInf;
    L.piecesCutoff = R_NegInf;
    LevelRun R;
    R.L = &L;
    R.O.L = &L;
    R.O.nOut = 2 * L.nIn + 2;
    R.O.inner = {scratch(L.nIn), scratch(L.nIn), scratch(L.nIn), 0, 0, 0};
    R.probTol = probTol;
    R.thp = thp;
    R.nTh = nTh;
    // the main pass computes the marginal likelihood alone once its
    // companions are settled (levelOuter)
    unsigned char *summed = (unsigned char *) R_alloc((size_t) R.O.nOut, 1);
    std::memset(summed, 1, (size_t) R.O.nOut);
    const QuadFreeze freeze = {QUAD_FREEZE_REST, summed};
    L.outerSummed = summed;
    ThetaModel M = {&R, levelOuter, &R.O, R.O.nOut, IN_CONTROL, L.nIn, outInnerError(&L),
                    L.outerTol, &freeze, R.O.nOut + 1, nullptr, &L.piecesCutoff,
                    levelPeaks, levelRemoteBegin, levelRemotePasses, levelNullModel,
                    levelDensity, levelResult};
    return thetaRun(&M);
}


// RquadTwoSampleAR_scales's integration as the driver runs it (driver.h):
// the model without effect the main pass, the n scales (S, in ascending
// order; null without scales) the other models, their log marginal
// likelihoods and relative error bounds by the user's order of the scales
// (order[k]: the user's index of the k-th smallest) in logMl and relErr.
struct ScalesRun {
    Level *L;
    ProfileContext pc;
    Scales *S;
    int n;
    const int *order;
    const double *tols;
    double *logMl, *relErr;
};

// Step 1: the peaks in s of the model without effect and of the effect
// model at the middle scale.
static void scalesPeaks(void *ctx, double *peak, double *scale)
{
    ScalesRun *R = (ScalesRun *) ctx;
    double value;
    R->pc.null = 1;
    logisticPeak(profileAt, &R->pc, &peak[0], &scale[0], &value);
    if (!R->S) return;
    R->pc.null = 0;
    R->L->r2 = R->S->r2[R->n / 2];
    logisticPeak(profileAt, &R->pc, &peak[1], &scale[1], &value);
}

// Step 5: every scale's marginal likelihood on the shared nodes, each scale
// frozen once it has met its tolerance (QUAD_FREEZE_EACH).
static int scalesPass(void *ctx, const double *peak, const double *scale, ThetaTotals *)
{
    ScalesRun *R = (ScalesRun *) ctx;
    if (!R->S) return 1;
    const int n = R->n;
    double *tv2 = scratch(2 * n), *ts2 = scratch(2 * n), *tb2 = scratch(2 * n);
    QuadResult r = {tv2, ts2, tb2, 0, 0, 0};
    const QuadFreeze freeze = {QUAD_FREEZE_EACH, R->S->summed};
    quadDESinh(scalesOuter, R->S, 2 * n, n, R->tols, peak[1], scale[1], 8, &r, &freeze);
    for (int k = 0; k < n; k++) {
        double s1;
        const double b = logAddSigned(tb2[k], 1.0, tv2[n + k], 1.0, &s1);
        R->logMl[R->order[k]] = tv2[k];
        R->relErr[R->order[k]] = std::exp(b - tv2[k]);
    }
    return r.converged;
}

// Step 7: the list RquadTwoSampleAR_scales returns (level_model.h).
// Unprotected.
static SEXP scalesResult(void *ctx, const ThetaTotals *t, int converged, SEXP)
{
    const ScalesRun *R = (const ScalesRun *) ctx;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP logMl = Rf_allocVector(REALSXP, R->n);
    SET_VECTOR_ELT(out, 0, logMl);
    SEXP relErr = Rf_allocVector(REALSXP, R->n);
    SET_VECTOR_ELT(out, 1, relErr);
    for (int k = 0; k < R->n; k++) {
        REAL(logMl)[k] = R->logMl[k];
        REAL(relErr)[k] = R->relErr[k];
    }
    SEXP nullMl = Rf_allocVector(REALSXP, 2);
    SET_VECTOR_ELT(out, 2, nullMl);
    REAL(nullMl)[0] = t->value[0];
    REAL(nullMl)[1] = std::exp(t->bound[0] - t->value[0]);
    SET_VECTOR_ELT(out, 3, quadInfo(R->L->evaluations, converged, nullptr));
    UNPROTECT(1);
    return out;
}

// .Call("RquadTwoSampleAR_scales", y, times, x, priorScales, thetaShape1,
//       thetaShape2, relTol)
SEXP RquadTwoSampleAR_scales(SEXP y, SEXP times, SEXP x, SEXP priorScales,
                             SEXP thetaShape1, SEXP thetaShape2, SEXP relTol)
{
    const double *yv = argRealArray(y, "y");
    const double *tv = argRealArray(times, "times");
    const double *xv = argRealArray(x, "x");
    const double *rv = argRealArray(priorScales, "priorScales");
    const double shape1 = argRealFirst(thetaShape1, "thetaShape1");
    const double shape2 = argRealFirst(thetaShape2, "thetaShape2");
    const double tol = argRealFirst(relTol, "relTol");
    const int N = (int) Rf_xlength(y);
    const int nScales = (int) Rf_xlength(priorScales);
    checkLevelSeries(times, x, yv, tv, xv, N);
    for (int k = 0; k < nScales; k++) checkPositive(rv[k], "priorScales");
    checkPositive(shape1, "thetaShape1");
    checkPositive(shape2, "thetaShape2");
    thetaPriorBegin(shape1, shape2);
    checkRelTol(tol);

    // The moments at the time points once (levelDataBegin); every scale
    // reuses them.
    Level L;
    std::memset(&L, 0, sizeof L);
    L.data = levelDataBegin(yv, xv, tv, N);
    L.N = N;
    L.nu = N - 1.0;
    L.shape1 = shape1;
    L.shape2 = shape2;
    L.nIn = 1;
    L.cutoff = R_NegInf;
    L.outerTol[IN_ML] = tol;
    L.innerTol = levelInnerTol(tol);
    ScalesRun R = {&L, {&L, scratch(IN_FIXED), scratch(IN_FIXED), 1}, nullptr, nScales,
                   nullptr, nullptr, scratch(nScales), scratch(nScales)};
    // The scales in ascending order share the nodes of both rules (each
    // scale's components controlled to tol); the rule over s is centred at
    // the middle scale's peak, its reach set by every scale's own terms.
    Scales S;
    if (nScales > 0) {
        int *order = (int *) R_alloc((size_t) nScales, sizeof(int));
        for (int k = 0; k < nScales; k++) order[k] = k;
        std::sort(order, order + nScales, [&](int a, int b) { return rv[a] < rv[b]; });
        double *r2 = scratch(nScales), *logR2 = scratch(nScales), *tols = scratch(nScales);
        double *innerTols = scratch(nScales);
        for (int k = 0; k < nScales; k++) {
            r2[k] = rv[order[k]] * rv[order[k]];
            logR2[k] = std::log(r2[k]);
            tols[k] = tol;
            innerTols[k] = L.innerTol;
        }
        S = {&L, nScales, r2, logR2, {scratch(nScales), scratch(nScales), scratch(nScales), 0, 0, 0},
             scratch(nScales), scratch(nScales), innerTols,
             (unsigned char *) R_alloc(2 * (size_t) nScales, 1), 0,
             (int *) R_alloc((size_t) nScales, sizeof(int)), scratch(nScales), scratch(nScales)};
        R.S = &S;
        R.order = order;
        R.tols = tols;
    }
    // The model without effect, which does not depend on the scale, is the
    // main pass; the scales follow as the other models.
    const ThetaModel M = {&R, nullOuter, &L, 1, 1, 0, 0, &tol, nullptr, 1, nullptr, nullptr,
                          scalesPeaks, nullptr, nullptr, scalesPass, nullptr, scalesResult};
    return thetaRun(&M);
}
