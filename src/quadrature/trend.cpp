// trend.cpp: the trend models' marginal likelihoods (both tested
// coefficients, each alone, neither), the posterior probabilities and
// summaries of the two standardised effects, by deterministic integration
// over theta, g1 and g3; and the .Call entry point.
//
// Given theta the flat-prior coefficients integrate out (R, lp, as for the
// closed forms), leaving the Gram matrix under R of the tested columns
// (S_tt, 2 x 2), of the tested columns with y (s_ty) and of y (s_yy). With V
// = S_tt^-1, the generalised least-squares fit bhat = V s_ty and its
// residual C = s_yy - s_ty'bhat, and G = diag(g1, g3),
//   log p(y | theta, g1, g3) = d / 2 + lp / 2 + lgamma(nu / 2)
//       - log det(I + G S_tt) / 2 - (nu / 2) log(C + bhat'(V + G)^-1 bhat),
// nu = N - 2: again a residual as a sum of non-negative terms. Dropping a
// tested column adds its share of the fit to C (bhat_3^2 / V_33 for the
// slope change), which gives the one-effect and null models the same way.
// Given theta, g1, g3 and sigma the tested coefficients are normal with mean
// G (V + G)^-1 bhat and covariance sigma^2 (S_tt + G^-1)^-1, so each
// standardised effect is distributed as in the level model (level.cpp).
//
// theta is integrated in its logistic coordinate, g1 and g3 in w = log(g /
// r^2), each by double-exponential quadrature around its peak (the full
// model nested three deep: theta, then w1, then w3). The posterior
// probabilities of each effect (of an interval, of a sign) do not come from
// those nodes: at each theta node the effect's line is cut into pieces and
// integrated with the other effect's w (piecesOverW), so that a small
// probability is integrated relative to itself, not to the marginal
// likelihood, at the theta nodes that carry the marginal likelihood (the
// piece with the bulk of the mass is the marginal likelihood at theta less
// the others: piecesWithBulk); one whose mass lies at other theta (below
// e^-20 of its effect's total at the mode) gets a pass over theta of its
// own, unless its mass still lies about the mode (probabilityNearMode).
#include "trend_model.h"
#include "checks.h"
#include <cmath>
#include <cstring>

namespace {

// Components of the full model's innermost integrand (over w3). The first
// F_CONTROL drive the refinement.
enum {
    F_ML, F_IN1, F_OUT1, F_GT1, F_LT1, F_IN3, F_OUT3, F_GT3, F_LT3,
    F_CONTROL,
    F_D1 = F_CONTROL, F_D1SQ, F_D3, F_D3SQ, F_S1, F_S2,
    F_FIXED   // then the CDF points of d_level, of d_slope and of sigma
};

struct Trend {
    AR1Runs runs;
    int N;
    double nu, r1sq, r3sq, shape1, shape2, lo1, hi1, lo3, hi3;
    double c1, c3;          // OLS coefficients of y on the tested columns
    double ES, ESig;        // E[S], E[sigma] / sqrt(Q)
    int nE1, nE3, nSig, nF;
    const double *e1, *e3, *sp;
    double cutoff;
    int baseOnly;           // the marginal-likelihood component only (scans)
    const unsigned char *outerSummed;   // the main pass's flags (QuadFreeze), or null
    double tol[F_CONTROL];
    ScaleTable table;       // K_nu of the integral over sigma
    EffectPieces pieces1, pieces3;   // each effect's line cut at lo, 0 and hi
    EffectPieces mainPieces[2];      // the same, each piece as the main pass needs it
    // per effect (0 level, 1 slope change) the piece holding the bulk of
    // its mass at the mode, had at each theta as the marginal likelihood
    // less the others
    BulkPiece bulk[2];
    double piecesCutoff;    // below it no pieces (fullOuter)
    // at the current theta
    double logBase, S11, S13, S33, detS, V11, V13, V33, bh1, bh3, C;
    double C1, b1, C3, b3, C0;
    // at the current w1 (setW1); Q3 the residual's limit as g3 grows
    // (fullCeilingW3)
    double g1, invG1, logPriorW1, Q3;
    QuadResult inner;
    int evaluations;
};

// The level change's prior variance at w1 (and its prior density, the same
// for every node of the rule over w3).
void setW1(Trend *T, double w1)
{
    const double ew = std::exp(w1);
    T->g1 = T->r1sq * ew;
    T->invG1 = 1.0 / T->g1;
    T->logPriorW1 = logInvGammaPriorLogExp(w1, ew);
    T->Q3 = T->C + T->bh1 * T->bh1 / (T->V11 + T->g1);
}

// One effect's pieces (which: 1 level change, 3 slope change).
const EffectPieces *piecesOf(const Trend *T, int which)
{
    return which == 1 ? &T->pieces1 : &T->pieces3;
}

void trendAtTheta(Trend *T, double s)
{
    if (thetaOutOfReach(s)) { T->logBase = R_NegInf; return; }
    const LogisticPoint t = logisticPoint(std::fmin(s, QUAD_S_FORMS)), at = logisticPoint(s);
    double G[25], S[9];
    const double d = ar1RunsGram(&T->runs, &t, G);
    const double lp = integrateFlat(G, 5, S);
    T->S11 = S[0]; T->S13 = S[3]; T->S33 = S[4];
    const double s1y = S[6], s3y = S[7], syy = S[8];
    T->detS = T->S11 * T->S33 - T->S13 * T->S13;
    T->V11 = T->S33 / T->detS; T->V33 = T->S11 / T->detS; T->V13 = -T->S13 / T->detS;
    const double g1 = T->V11 * s1y + T->V13 * s3y, g3 = T->V13 * s1y + T->V33 * s3y;
    double C = syy - (s1y * g1 + s3y * g3);
    if (C < 0.0) C = 0.0;
    T->C = C;
    T->bh1 = T->c1 + g1;
    T->bh3 = T->c3 + g3;
    // one column dropped: its share of the fit goes to the residual
    T->C1 = C + T->bh3 * T->bh3 / T->V33;
    T->b1 = T->bh1 - T->V13 / T->V33 * T->bh3;
    T->C3 = C + T->bh1 * T->bh1 / T->V11;
    T->b3 = T->bh3 - T->V13 / T->V11 * T->bh1;
    T->C0 = T->C1 + T->b1 * T->b1 * T->S11;
    T->logBase = d / 2 + lp / 2 + std::lgamma(0.5 * T->nu)
                 + logBetaPriorLogistic(&at, T->shape1, T->shape2);
}


// The full model at (theta, w1, w3), theta and g1 fixed by the callers: the
// marginal likelihood in log space, the moments and CDF points riding on it
// as their ratios to it (quadDEExp's riders).
void fullInner(double w3, void *ctx, double *logf, double *sgn)
{
    Trend *T = (Trend *) ctx;
    const double ew3 = std::exp(w3), g1 = T->g1, g3 = T->r3sq * ew3;
    // the marginal likelihood alone: only its component is written
    const bool mlOnly = T->baseOnly;
    quadZero(logf, sgn, mlOnly ? 1 : T->nF, F_CONTROL);
    // det(I + G S_tt) and the residual C + bhat'(V + G)^-1 bhat
    const double detFactor = 1.0 + g1 * T->S11 + g3 * T->S33 + g1 * g3 * T->detS;
    const double M11 = T->V11 + g1, M33 = T->V33 + g3, M13 = T->V13;
    const double invDetM = 1.0 / (M11 * M33 - M13 * M13);
    const double t1 = (M33 * T->bh1 - M13 * T->bh3) * invDetM;
    const double t3 = (M11 * T->bh3 - M13 * T->bh1) * invDetM;
    const double Q = T->C + (T->bh1 * t1 + T->bh3 * t3);
    const double base = T->logBase + T->logPriorW1
                        + logInvGammaPriorLogExp(w3, ew3) - 0.5 * std::log(detFactor)
                        - 0.5 * T->nu * std::log(Q);
    if (!std::isfinite(base)) return;
    logf[F_ML] = base;
    sgn[F_ML] = 1.0;
    // Below the cutoff a node's share of the moments and CDF points is
    // negligible (the probabilities come from the pieces: fullOuter).
    if (mlOnly || !(base > T->cutoff)) return;
    // posterior means G (V + G)^-1 bhat and variances (S_tt + G^-1)^-1
    const double mu1 = g1 * t1, mu3 = g3 * t3;
    const double a = T->S11 + T->invG1, b = T->S33 + 1.0 / g3;
    const double invDet = 1.0 / (a * b - T->S13 * T->S13);
    const double v1 = b * invDet, v3 = a * invDet;
    const double nuQ = T->nu / Q;
    const double scale = std::sqrt(nuQ) * T->ES;
    logf[F_D1] = mu1 * scale;
    logf[F_D1SQ] = v1 + mu1 * mu1 * nuQ;
    logf[F_D3] = mu3 * scale;
    logf[F_D3SQ] = v3 + mu3 * mu3 * nuQ;
    logf[F_S1] = std::sqrt(Q) * T->ESig;
    logf[F_S2] = T->nu > 2.0 ? Q / (T->nu - 2.0) : 0.0;
    int k = F_FIXED;
    // The CDF points serve quantiles and densities: the normal form of each
    // conditional CDF (pnt at every node of three nested rules costs seconds).
    if (T->nE1 > 0) {
        const double sd1 = std::sqrt(v1), lam1 = mu1 * std::sqrt(nuQ / v1);
        for (int j = 0; j < T->nE1; j++, k++)
            logf[k] = std::exp(logEffectCdfNormal(T->e1[j] / sd1, lam1, T->nu, 0));
    }
    if (T->nE3 > 0) {
        const double sd3 = std::sqrt(v3), lam3 = mu3 * std::sqrt(nuQ / v3);
        for (int j = 0; j < T->nE3; j++, k++)
            logf[k] = std::exp(logEffectCdfNormal(T->e3[j] / sd3, lam3, T->nu, 0));
    }
    for (int j = 0; j < T->nSig; j++, k++) {
        const double c = T->sp[j];
        logf[k] = c > 0.0 ? Rf_pgamma(1.0 / (c * c), 0.5 * T->nu, 2.0 / Q, 0, 0) : 0.0;
    }
}

// fullInner's first component only: what the scans for the peak need.
void fullInnerBase(double w3, void *ctx, double *logf, double *sgn)
{
    Trend *T = (Trend *) ctx;
    const int was = T->baseOnly;
    T->baseOnly = 1;
    fullInner(w3, T, logf, sgn);
    T->baseOnly = was;
}

// Ceilings of the scans (QuadCeiling) past the prior's mode in w, where the
// prior density and det(I + G S_tt)^(-1/2) fall with g and the residual is
// no less than its limit for an infinite g: over w3 at (theta, w1),
// C + bh1^2 / (V11 + g1); over w1 with w3 free (middleProfile), C, the w3
// prior at its mode.
double fullCeilingW3(double w3, void *ctx)
{
    const Trend *T = (const Trend *) ctx;
    const double Q = T->Q3;
    if (!(w3 >= 0.0) || !(Q > 0.0)) return R_PosInf;
    const double ew3 = std::exp(w3), g1 = T->g1, g3 = T->r3sq * ew3;
    const double detFactor = 1.0 + g1 * T->S11 + g3 * (T->S33 + g1 * T->detS);
    return T->logBase + T->logPriorW1 + logInvGammaPriorLogExp(w3, ew3)
           - 0.5 * std::log(detFactor) - 0.5 * T->nu * std::log(Q);
}

double fullCeilingW1(double w1, void *ctx)
{
    const Trend *T = (const Trend *) ctx;
    if (!(w1 >= 0.0) || !(T->C > 0.0)) return R_PosInf;
    const double ew1 = std::exp(w1);
    return T->logBase + logInvGammaPriorLogExp(w1, ew1) + logInvGammaPriorLogExp(0.0, 1.0)
           - 0.5 * std::log1p(T->r1sq * ew1 * T->S11) - 0.5 * T->nu * std::log(T->C);
}

// The full model's marginal likelihood alone over w3 at (theta, w1): value
// and error bound in logf[0], logf[1].
void fullMiddleML(double w1, void *ctx, double *logf, double *sgn)
{
    Trend *T = (Trend *) ctx;
    setW1(T, w1);
    double lv, sg, le;
    QuadResult r = {&lv, &sg, &le, 0, 0, 0};
    int scanned;
    quadDEExp(fullInnerBase, T, 1, 1, 1, T->tol, QUAD_W_FROM, &r, &scanned, nullptr, nullptr,
               fullCeilingW3, T->cutoff, nullptr);
    T->evaluations += scanned + r.evaluations;
    logf[0] = lv;
    sgn[0] = sg;
    logf[1] = le;
    sgn[1] = std::isfinite(le) ? 1.0 : 0.0;
}

// Over w3 at (theta, w1): values then error bounds (2 nF components).
void fullMiddle(double w1, void *ctx, double *logf, double *sgn)
{
    Trend *T = (Trend *) ctx;
    setW1(T, w1);
    int scanned;
    quadDEExp(fullInner, T, T->nF, F_CONTROL, 1, T->tol, QUAD_W_FROM, &T->inner, &scanned,
              fullInnerBase, T, fullCeilingW3, T->cutoff, nullptr);
    T->evaluations += scanned + T->inner.evaluations;
    quadResultTerms(&T->inner, T->nF, logf, sgn, T->nF);
}

// The largest full-model integrand over a w3 grid at w1 (to find the peak
// in w1 without integrating over w3), up to where fullCeilingW3 says that
// nothing further right can rise above it.
void middleProfile(double w1, void *ctx, double *logf, double *sgn)
{
    Trend *T = (Trend *) ctx;
    setW1(T, w1);
    double best = R_NegInf;
    double *lf = logf, *sg = sgn;
    for (double w3 = -6.0; w3 <= 40.0; w3 += 2.0) {
        if (best > R_NegInf && fullCeilingW3(w3, T) <= best) break;
        fullInnerBase(w3, T, lf, sg);
        if (lf[F_ML] > best) best = lf[F_ML];
    }
    logf[0] = best;
    sgn[0] = std::isfinite(best) ? 1.0 : 0.0;
}

// One effect's standardised value d fixed, the other effect integrated
// out under its normal prior of variance g sigma^2 (g = g3 for the level
// change, which = 1; g1 for the slope change, which = 3): with rho = 1 / (1
// + g S_oo) the quadratic form in beta = d sigma is
//   A (beta - bh)^2 - 2 ... = A beta^2 - 2 beta B + C_J,
//   A = (S_ee + g det S) rho, B = A bh_e + S_13 rho bh_o,
//   C_A = C_J - B^2 / A = C + rho bh_o^2 det S / A,
// (e the effect, o the other; both residuals sums of non-negative terms),
// and det(I + g S_oo)^(-1/2) = rho^(1/2): the level model's form, so the
// pieces of d's line come from the kernel (effectPieces).
struct PieceForms {
    double logBase, A, B, CA;
};

PieceForms trendPieceForms(const Trend *T, int which, double w)
{
    PieceForms f;
    const double g = (which == 1 ? T->r3sq : T->r1sq) * std::exp(w);
    const double See = which == 1 ? T->S11 : T->S33, Soo = which == 1 ? T->S33 : T->S11;
    const double bhe = which == 1 ? T->bh1 : T->bh3, bho = which == 1 ? T->bh3 : T->bh1;
    const double rho = 1.0 / (1.0 + g * Soo);
    f.A = (See + g * T->detS) * rho;
    f.B = f.A * bhe + T->S13 * rho * bho;
    f.CA = T->C + rho * bho * bho * T->detS / f.A;
    f.logBase = T->logBase + logInvGammaPriorLog(w) + 0.5 * std::log(rho);
    return f;
}

struct PiecesOverW {
    Trend *T;
    int which;
    const EffectPieces *E;   // the effect's pieces and their tolerances
    const unsigned char *summed;   // 8 flags: the components the rule over w still sums
};

// The four pieces at w (values, then the log error bounds of the rule
// along d: 8 components); those the rule over w has finished with are off.
void piecesAtW(double w, void *ctx, double *logf, double *sgn)
{
    PiecesOverW *P = (PiecesOverW *) ctx;
    Trend *T = P->T;
    const PieceForms f = trendPieceForms(T, P->which, w);
    EffectPieces E = *P->E;
    for (int k = 0; k < 4; k++)
        if (!P->summed[k]) E.off[k] = 1;
    effectPieces(&T->table, &E, f.logBase, f.A, f.B, f.CA, logf, logf + 4, &T->evaluations);
    for (int c = 0; c < 8; c++) sgn[c] = std::isfinite(logf[c]) ? 1.0 : 0.0;
}

// A cheap stand-in for the scan in w: the integrand at the standardised
// least-squares effect.
void piecesScan(double w, void *ctx, double *logf, double *sgn)
{
    PiecesOverW *P = (PiecesOverW *) ctx;
    Trend *T = P->T;
    const PieceForms f = trendPieceForms(T, P->which, w);
    logf[0] = effectPieceCentre(&T->table, P->E, f.logBase, f.A, f.B, f.CA);
    sgn[0] = std::isfinite(logf[0]) ? 1.0 : 0.0;
}

// The effect's four pieces at the current theta (trendAtTheta) over the
// other effect's w, E its pieces (piecesOf, or a copy with some off): log
// masses in logP, log error bounds (the rule over w's and the integrated
// ones along d) in logE.
void piecesOverW(Trend *T, int which, const EffectPieces *E, double *logP, double *logE)
{
    // An error below e^logFloor in the integral over w is negligible: below
    // e^(logFloor - 6) at each of its nodes, whose weights add up to the few
    // dozen units of w the rule spans (e^4 at most: their sum stays below
    // e^-2 of the floor).
    EffectPieces atW = *E;
    atW.logFloor = E->logFloor - 6.0;
    unsigned char summed[8];
    const QuadFreeze freeze = {QUAD_FREEZE_EACH, summed};
    PiecesOverW P = {T, which, &atW, summed};
    double lv[8], sg[8], le[8];
    QuadResult r = {lv, sg, le, 0, 0, 0};
    int scanned;
    quadDEExp(piecesAtW, &P, 8, 8, 4, E->tol, QUAD_W_FROM, &r, &scanned, piecesScan, &P, nullptr,
              E->logFloor - 20.0, &freeze);
    double s1;
    for (int k = 0; k < 4; k++) {
        logP[k] = lv[k];
        logE[k] = logAddSigned(le[k], 1.0, lv[4 + k], 1.0, &s1);
    }
}

// piecesOverW as piecesWithBulk's rule.
struct PiecesRuleArgs {
    Trend *T;
    int which;
};

void trendPiecesRule(const EffectPieces *E, void *ctx, double *logP, double *logE)
{
    const PiecesRuleArgs *A = (const PiecesRuleArgs *) ctx;
    piecesOverW(A->T, A->which, E, logP, logE);
}

// The effect's (e: 0 level, 1 slope change) four probabilities at the
// current theta, whose pieces add up to the full model's marginal
// likelihood there (logMl, its bound logMlErr): log masses in logV, log
// error bounds in logB.
void effectProbsAtTheta(Trend *T, int e, double logMl, double logMlErr, double *logV,
                        double *logB)
{
    PiecesRuleArgs A = {T, e == 0 ? 1 : 3};
    const EffectPieces *E = &T->mainPieces[e];
    double lp[4], le[4];
    piecesWithBulk(trendPiecesRule, &A, E, &T->bulk[e], logMl, logMlErr, lp, le);
    effectPieceSums(E, lp, le, logV, logB);
}

// Over w1 and w3 at theta: values, theta and theta^2, then error bounds
// (2 nF + 2 components).
struct FullOuter {
    Trend *T;
    QuadResult middle;
};

void fullOuter(double s, void *ctx, double *logf, double *sgn)
{
    FullOuter *O = (FullOuter *) ctx;
    Trend *T = O->T;
    const int nF = T->nF;
    int scanned;
    if (T->outerSummed && quadFirstAlone(T->outerSummed)) {
        // the companions are settled: the marginal likelihood alone
        logf[0] = R_NegInf;
        sgn[0] = 0.0;
        trendAtTheta(T, s);
        if (!std::isfinite(T->logBase)) return;
        double lv[2], sg[2], le[2];
        QuadResult r = {lv, sg, le, 0, 0, 0};
        quadDEExp(fullMiddleML, T, 2, 2, 1, T->tol, QUAD_W_FROM, &r, &scanned, middleProfile, T,
                   fullCeilingW1, T->cutoff, nullptr);
        logf[0] = lv[0];
        sgn[0] = sg[0];
        return;
    }
    quadZero(logf, sgn, 2 * nF + 2, 2 * nF + 2);
    trendAtTheta(T, s);
    if (!std::isfinite(T->logBase)) return;
    quadDEExp(fullMiddle, T, 2 * nF, 2 * nF, 1, T->tol, QUAD_W_FROM, &O->middle, &scanned,
               middleProfile, T, fullCeilingW1, T->cutoff, nullptr);
    const LogisticPoint t = logisticPoint(s);
    for (int c = 0; c < nF; c++) {
        logf[c] = O->middle.logValue[c];
        sgn[c] = O->middle.sign[c];
        double s1;
        logf[nF + 2 + c] = logAddSigned(O->middle.logError[c], 1.0,
                                        O->middle.logValue[nF + c], 1.0, &s1);
        sgn[nF + 2 + c] = std::isfinite(logf[nF + 2 + c]) ? 1.0 : 0.0;
    }
    logf[nF] = logf[F_ML] + t.logTheta;
    logf[nF + 1] = logf[F_ML] + 2.0 * t.logTheta;
    sgn[nF] = sgn[nF + 1] = sgn[F_ML];
    // Each effect's probabilities from the pieces of its line, the other
    // effect's prior variance integrated over its w, where this theta's
    // share can matter (as in the level model).
    if (!(logf[F_ML] > T->piecesCutoff)) return;
    for (int e = 0; e < 2; e++) {
        double lv[4], lb[4];
        effectProbsAtTheta(T, e, logf[F_ML], logf[nF + 2 + F_ML], lv, lb);
        const int c0 = e == 0 ? F_IN1 : F_IN3;
        for (int c = 0; c < 4; c++) {
            logf[c0 + c] = lv[c];
            sgn[c0 + c] = std::isfinite(lv[c]) ? 1.0 : 0.0;
            logf[nF + 2 + c0 + c] = lb[c];
            sgn[nF + 2 + c0 + c] = std::isfinite(lb[c]) ? 1.0 : 0.0;
        }
    }
}

// One probability (k = 0 .. 3: inside, outside, greater, less) of one
// effect whose mass over theta lies apart from the marginal likelihood's,
// integrated over s with its own nodes; its pieces alone are controlled.
struct RemoteTrend {
    Trend *T;
    int which, k;
    EffectPieces pieces;
};

// Its log mass and error bound at s (quadRemote's mass).
void remoteTrendMass(double s, void *ctx, double logFloor, int search, double *logValue,
                     double *logBound)
{
    RemoteTrend *R = (RemoteTrend *) ctx;
    *logValue = *logBound = R_NegInf;
    trendAtTheta(R->T, s);
    if (!std::isfinite(R->T->logBase)) return;
    EffectPieces E = R->pieces;
    E.logFloor = logFloor;
    // the search for the peak needs the mass to a few digits (finer than
    // COARSE_PIECE, below which the pieces are wanted wherever they lie
    // along d)
    if (search)
        for (int k = 0; k < 4; k++) E.tol[k] = std::fmax(E.tol[k], 0.1 * COARSE_PIECE);
    double lp[4], le[4], lv[4], lb[4];
    piecesOverW(R->T, R->which, &E, lp, le);
    effectPieceSums(&R->pieces, lp, le, lv, lb);
    *logValue = lv[R->k];
    *logBound = lb[R->k];
}

// The one-effect models over their w (which: 1 level only, 3 slope only).
struct OneEffect {
    Trend *T;
    int which;
    QuadResult inner;
};

void oneInner(double w, void *ctx, double *logf, double *sgn)
{
    const OneEffect *E = (const OneEffect *) ctx;
    const Trend *T = E->T;
    const double S = E->which == 1 ? T->S11 : T->S33;
    const double b = E->which == 1 ? T->b1 : T->b3, C = E->which == 1 ? T->C1 : T->C3;
    const double g = (E->which == 1 ? T->r1sq : T->r3sq) * std::exp(w);
    const double Q = C + b * b / (1.0 / S + g);
    *logf = T->logBase + logInvGammaPriorLog(w) - 0.5 * std::log1p(g * S)
            - 0.5 * T->nu * std::log(Q);
    *sgn = std::isfinite(*logf) ? 1.0 : 0.0;
}

// oneInner's ceiling past the prior's mode (as fullCeilingW3; the residual
// no less than the one-effect fit's).
double oneCeiling(double w, void *ctx)
{
    const OneEffect *E = (const OneEffect *) ctx;
    const Trend *T = E->T;
    const double S = E->which == 1 ? T->S11 : T->S33, C = E->which == 1 ? T->C1 : T->C3;
    if (!(w >= 0.0) || !(C > 0.0)) return R_PosInf;
    const double ew = std::exp(w), g = (E->which == 1 ? T->r1sq : T->r3sq) * ew;
    return T->logBase + logInvGammaPriorLogExp(w, ew) - 0.5 * std::log1p(g * S)
           - 0.5 * T->nu * std::log(C);
}

void oneOuter(double s, void *ctx, double *logf, double *sgn)
{
    OneEffect *E = (OneEffect *) ctx;
    trendAtTheta(E->T, s);
    logf[0] = logf[1] = R_NegInf;
    sgn[0] = sgn[1] = 0.0;
    if (!std::isfinite(E->T->logBase)) return;
    int scanned;
    quadDEExp(oneInner, E, 1, 1, 1, E->T->tol, QUAD_W_FROM, &E->inner, &scanned, nullptr, nullptr,
               oneCeiling, R_NegInf, nullptr);
    E->T->evaluations += scanned + E->inner.evaluations;
    logf[0] = E->inner.logValue[0];
    sgn[0] = E->inner.sign[0];
    logf[1] = E->inner.logError[0];
    sgn[1] = std::isfinite(logf[1]) ? 1.0 : 0.0;
}

void nullOuter(double s, void *ctx, double *logf, double *sgn)
{
    Trend *T = (Trend *) ctx;
    trendAtTheta(T, s);
    *logf = std::isfinite(T->logBase) ? T->logBase - 0.5 * T->nu * std::log(T->C0) : R_NegInf;
    *sgn = std::isfinite(*logf) ? 1.0 : 0.0;
}

// Profiles in s (maxima over coarse w grids) for locating the peaks.
struct Profile {
    Trend *T;
    int model;   // 0 full, 1 level only, 3 slope only, 4 null
    double *lf, *sg;
};

double profileAt(double s, void *ctx)
{
    Profile *P = (Profile *) ctx;
    Trend *T = P->T;
    trendAtTheta(T, s);
    if (!std::isfinite(T->logBase)) return R_NegInf;
    if (P->model == 4) return T->logBase - 0.5 * T->nu * std::log(T->C0);
    static const double grid[] = {-6.0, -3.0, 0.0, 3.0, 6.0, 10.0, 16.0, 24.0, 36.0};
    double best = R_NegInf;
    if (P->model == 0) {
        for (double w1 : grid) {
            setW1(T, w1);
            for (double w3 : grid) {
                fullInnerBase(w3, T, P->lf, P->sg);
                if (P->lf[F_ML] > best) best = P->lf[F_ML];
            }
        }
        return best;
    }
    OneEffect E = {T, P->model, T->inner};
    for (double w : grid) {
        double l, sg;
        oneInner(w, &E, &l, &sg);
        if (l > best) best = l;
    }
    return best;
}

QuadResult newResult(int n)
{
    QuadResult r;
    r.logValue = scratch(n);
    r.sign = scratch(n);
    r.logError = scratch(n);
    r.evaluations = r.panels = r.converged = 0;
    return r;
}

} // namespace

// The columns: the flat ones in an orthogonal basis, the tested ones and y
// with their least-squares fits on them taken off, y also off the tested
// columns (the OLS coefficients c1, c3 restore the fit).
TrendColumns trendColumnsBegin(const double *y, const double *times, const double *X, int N,
                               const char *label)
{
    const char *sep = *label ? " " : "";
    const size_t n = (size_t) N;
    double *Z = scratch(5 * n);
    for (size_t i = 0; i < n; i++) {
        Z[i] = X[i];
        Z[n + i] = X[2 * n + i];
        Z[2 * n + i] = X[n + i];
        Z[3 * n + i] = X[3 * n + i];
        Z[4 * n + i] = y[i];
    }
    projectOut(Z + n, Z, N);
    for (int c = 2; c < 5; c++) {
        projectOut(Z + c * n, Z, N);
        projectOut(Z + c * n, Z + n, N);
    }
    double *x1 = Z + 2 * n, *x3 = Z + 3 * n, *yr = Z + 4 * n;
    const double ssFlat = dot(yr, yr, N);
    const double a11 = dot(x1, x1, N), a13 = dot(x1, x3, N), a33 = dot(x3, x3, N);
    const double det = a11 * a33 - a13 * a13;
    if (!(det > 1e-12 * a11 * a33))
        Rf_error("%s%sthe level and slope columns of `X` are collinear with the flat ones",
                 label, sep);
    const double b1 = dot(x1, yr, N), b3 = dot(x3, yr, N);
    TrendColumns out;
    out.c1 = (a33 * b1 - a13 * b3) / det;
    out.c3 = (a11 * b3 - a13 * b1) / det;
    double ss = 0.0;
    for (size_t i = 0; i < n; i++) {
        yr[i] -= out.c1 * x1[i] + out.c3 * x3[i];
        ss += yr[i] * yr[i];
    }
    // relative to y's variation around the flat columns: what is left of a
    // y on the lines is rounding
    if (!(ss > 1e-24 * ssFlat))
        Rf_error("%s%s`y` lies on the straight lines of the design: the error variance is 0",
                 label, sep);
    out.runs = ar1RunsBegin(times, N, Z, 5);
    return out;
}

// The trend models' integration as the driver runs it (driver.h): the
// models, the full model's integrand over theta, the remote probabilities
// (remote[e][c], as trendRemoteBegin), the one-effect and null models'
// integrals (oneV, oneS, oneE: log values, signs and bounds, the rule's plus
// the inner rules' in [k][0]) and the theta points of the density.
struct TrendRun {
    Trend *T;
    FullOuter O;
    double tol, probTol;
    int withProbs;
    int remote[2][4];
    double peakValue, peakScale;   // the full model's profile at its peak in s, and
                                   // its scale there (trendPeaks)
    double oneV[3][2], oneS[3][2], oneE[3][2];
    const double *thp;
    int nTh;
};

// Step 1: the peaks in s of the four models (full, level only, slope only,
// null: profileAt's models 0, 1, 3, 4), and the full model's cut-offs from
// its peak (T->cutoff, T->piecesCutoff; no probabilities and their
// tolerances +Inf without withProbs).
static void trendPeaks(void *ctx, double *peak, double *scale)
{
    TrendRun *R = (TrendRun *) ctx;
    Trend *T = R->T;
    const double tol = R->tol;
    const int withProbs = R->withProbs;
    Profile pr = {T, 0, scratch(T->nF), scratch(T->nF)};
    double value[4];
    const int models[4] = {0, 1, 3, 4};
    for (int k = 0; k < 4; k++) {
        pr.model = models[k];
        logisticPeak(profileAt, &pr, &peak[k], &scale[k], &value[k]);
    }
    R->peakValue = value[0];
    R->peakScale = scale[0];
    // A node's error is negligible below logNodeFloor of the integral, which
    // is at least the peak's value times its width in s (the rules over w
    // add widths of a unit or more); e^-60 of the peak at the finest.
    T->cutoff = std::fmax(value[0] - QUAD_NODE_CUTOFF,
                          logNodeFloor(value[0] + std::log(std::fmin(scale[0], 1.0)), tol) - 20.0);
    // a theta e^-45 below the peak changes no probability above e^-20 of the
    // marginal likelihood by more than e^-25 of itself
    T->piecesCutoff = withProbs ? value[0] - QUAD_PIECES_CUTOFF : R_PosInf;
    if (!withProbs)
        for (int c = F_IN1; c < F_CONTROL; c++) T->tol[c] = R_PosInf;
}

// Step 4: the remote probabilities' own passes over theta (remote from
// trendRemoteBegin, mode s), written over their entries of the totals.
// Returns 1 when each met probTol.
static int trendRemotePasses(void *ctx, double s, ThetaTotals *t)
{
    TrendRun *Run = (TrendRun *) ctx;
    Trend *T = Run->T;
    int converged = 1;
    for (int e = 0; e < 2; e++)
        for (int c = 0; c < 4; c++) {
            if (!Run->remote[e][c]) continue;
            const int k = (e == 0 ? F_IN1 : F_IN3) + c, which = e == 0 ? 1 : 3;
            RemoteTrend R = {T, which, c, effectPiecesFor(piecesOf(T, which), c)};
            const int ok = quadRemoteWith(remoteTrendMass, &R, Run->probTol, s, &t->value[k],
                                          &t->sign[k], &t->bound[k], QUAD_SECOND_GEOMETRIC,
                                          QUAD_REMOTE_FALL);
            converged = converged && ok;
        }
    return converged;
}

// The pieces of probability c of an effect (which: 1 level, 3 slope change)
// at theta's logistic coordinate s, to the remote search's few digits and
// an error floor logFloor: their log masses written over logP's pieces of
// c (the others untouched); returns the probability's log mass.
static double probabilityPiecesAt(Trend *T, int which, int c, double s, double logFloor,
                                  double *logP)
{
    trendAtTheta(T, s);
    if (!std::isfinite(T->logBase)) return R_NegInf;
    EffectPieces E = effectPiecesFor(piecesOf(T, which), c);
    for (int k = 0; k < 4; k++) E.tol[k] = std::fmax(E.tol[k], 0.1 * COARSE_PIECE);
    E.logFloor = logFloor;
    double lp[4], le[4], v = R_NegInf, s1;
    piecesOverW(T, which, &E, lp, le);
    for (int k = 0; k < 4; k++)
        if (!E.off[k]) {
            if (logP) logP[k] = lp[k];
            v = logAddSigned(v, 1.0, lp[k], 1.0, &s1);
        }
    return v;
}

// Whether the mass over s of a probability that is small at the mode s0
// (below e^-20 of its effect's total there) still lies where the main
// pass's nodes are, about s0 with the marginal likelihood's scale sd: the
// parabola through its log mass at s0 and s0 +- sd (log0 at s0, the others
// to e^-30 of it) concave, its peak within sd of s0 and its width within a
// factor of two of sd. Such a probability is integrated with the marginal
// likelihood, to relative accuracy at each node (the pieces are), and needs
// no pass of its own.
static int probabilityNearMode(Trend *T, int which, int c, double s0, double sd, double log0)
{
    if (!std::isfinite(log0) || !(sd > 0.0)) return 0;
    const double lm = probabilityPiecesAt(T, which, c, s0 - sd, log0 - QUAD_SEARCH_FLOOR, nullptr);
    const double lq = probabilityPiecesAt(T, which, c, s0 + sd, log0 - QUAD_SEARCH_FLOOR, nullptr);
    const double curv = lm - 2.0 * log0 + lq;
    if (!(curv < 0.0) || !std::isfinite(curv)) return 0;
    const double shift = 0.5 * (lm - lq) / curv;   // in units of sd
    const double width = 1.0 / std::sqrt(-curv);
    return std::fabs(shift) <= 1.0 && width >= 0.5 && width <= 2.0;
}

// Step 2: the remote probabilities of each effect (remote[e][c], e = 0 the
// level change, 1 the slope change; as levelRemoteBegin) at the mode s,
// their tolerances +Inf in the main pass, and the main pass's pieces and
// bulk piece; none without probabilities (withProbs = 0). A probability
// whose conditional value at the mode is below e^-20 of its effect's total
// has its mass elsewhere in theta (a slope outside a narrow interval on a
// long series: likelier as theta nears 1), unless probabilityNearMode finds
// it about the mode (a clear level change's other sign on a long series,
// e^-25 of the total at every theta): then it stays in the main pass.
static void trendRemoteBegin(void *ctx, double s)
{
    TrendRun *R = (TrendRun *) ctx;
    Trend *T = R->T;
    const int withProbs = R->withProbs;
    int (*remote)[4] = R->remote;
    trendAtTheta(T, s);
    for (int e = 0; e < 2; e++) {
        double lp[4], le[4];
        for (int c = 0; c < 4; c++) remote[e][c] = 0;
        T->bulk[e].k = -1;
        T->mainPieces[e] = *piecesOf(T, e == 0 ? 1 : 3);
        if (!withProbs || !std::isfinite(T->logBase)) continue;
        // What is decided from the pieces here (which are remote, each
        // piece's tolerance by its share, the bulk piece) needs them to a
        // few digits (those of the remote search) and none below e^-40 of
        // the full model's profile at the mode: a probability that is not
        // remote is at least e^-20 of the pieces' total, the marginal
        // likelihood at this theta, which lies within a few units of the
        // profile (its largest integrand over a grid in w1 and w3 times a
        // width of a unit or more).
        const EffectPieces *E = piecesOf(T, e == 0 ? 1 : 3);
        EffectPieces coarse = *E;
        for (int k = 0; k < 4; k++) coarse.tol[k] = std::fmax(E->tol[k], 0.1 * COARSE_PIECE);
        coarse.logFloor = R->peakValue - 2.0 * QUAD_REMOTE_SHARE;
        piecesOverW(T, e == 0 ? 1 : 3, &coarse, lp, le);
        effectPiecesRemote(E, lp, remote[e]);
        // A probability small at the mode whose mass lies about it stays in
        // the main pass, its pieces at the mode taken again to their own
        // few digits (the coarse ones stop at e^-40 of the total) for the
        // tolerances by share.
        for (int c = 0; c < 4; c++) {
            if (!remote[e][c]) continue;
            double own[4] = {lp[0], lp[1], lp[2], lp[3]};
            const double log0 = probabilityPiecesAt(T, e == 0 ? 1 : 3, c, s, R_NegInf, own);
            if (!probabilityNearMode(T, e == 0 ? 1 : 3, c, s, R->peakScale, log0)) continue;
            remote[e][c] = 0;
            for (int k = 0; k < 4; k++)
                if (E->member[c][k]) lp[k] = own[k];
        }
        trendAtTheta(T, s);
        for (int c = 0; c < 4; c++)
            if (remote[e][c]) T->tol[(e == 0 ? F_IN1 : F_IN3) + c] = R_PosInf;
        T->mainPieces[e] = effectPiecesByShare(E, lp, remote[e]);
        T->bulk[e] = bulkPieceBegin(&T->mainPieces[e], lp);
    }
}

// Step 5: the one-effect models (level change only, slope change only) and
// the null model over theta about their peaks: log values in R->oneV[k][0],
// their bounds (the rule's plus the inner rules') in R->oneE[k][0]. Returns 1
// when all three met their tolerance.
static int trendOneEffects(void *ctx, const double *peak, const double *scale, ThetaTotals *)
{
    TrendRun *R = (TrendRun *) ctx;
    Trend *T = R->T;
    double (*oneV)[2] = R->oneV, (*oneS)[2] = R->oneS, (*oneE)[2] = R->oneE;
    int converged = 1;
    for (int k = 0; k < 2; k++) {
        OneEffect E = {T, k == 0 ? 1 : 3, newResult(1)};
        QuadResult r = {oneV[k], oneS[k], oneE[k], 0, 0, 0};
        quadDESinh(oneOuter, &E, 2, 1, T->tol, peak[1 + k], scale[1 + k], 8, &r, nullptr);
        double s1;
        oneE[k][0] = logAddSigned(oneE[k][0], 1.0, oneV[k][1], 1.0, &s1);
        converged = converged && r.converged;
    }
    {
        QuadResult r = {oneV[2], oneS[2], oneE[2], 0, 0, 0};
        quadDESinh(nullOuter, T, 1, 1, T->tol, peak[3], scale[3], 8, &r, nullptr);
        converged = converged && r.converged;
    }
    return converged;
}

// Step 6: the posterior density of theta under the full model at the points
// R->thp: its marginal likelihood's integral over w1 and w3 alone, through
// the full model's outer integrand. Unprotected.
static SEXP trendThetaDensity(void *ctx, const ThetaTotals *t)
{
    TrendRun *R = (TrendRun *) ctx;
    Trend *T = R->T;
    const int nF = T->nF;
    SEXP thetaDens;
    T->nF = 1;
    T->baseOnly = 1;
    T->piecesCutoff = R_PosInf;   // no probabilities here
    thetaDens = thetaDensity(fullOuter, &R->O, 2 * nF + 2, F_ML, R->thp, R->nTh,
                             t->value[F_ML]);
    T->nF = nF;
    T->baseOnly = 0;
    return thetaDens;
}

// Step 7: the list RquadTwoSampleAR_trend returns (trend_model.h) from the
// full model's integrals (the totals), the one-effect and null models' (oneV,
// oneE) and the theta densities (protected by the caller). Unprotected.
static SEXP trendResult(void *ctx, const ThetaTotals *t, int converged, SEXP thetaDens)
{
    const TrendRun *R = (const TrendRun *) ctx;
    const Trend *T = R->T;
    const double *total = t->value, *totalSign = t->sign, *bound = t->bound;
    const int withProbs = R->withProbs;
    const double (*oneV)[2] = R->oneV, (*oneE)[2] = R->oneE;
    const int nF = T->nF;
    const double lm = total[F_ML];
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 9));
    SEXP logMl = Rf_allocVector(REALSXP, 4);
    SET_VECTOR_ELT(out, 0, logMl);
    REAL(logMl)[0] = lm;
    REAL(logMl)[1] = oneV[0][0];
    REAL(logMl)[2] = oneV[1][0];
    REAL(logMl)[3] = oneV[2][0];
    SEXP relErr = Rf_allocVector(REALSXP, 4);
    SET_VECTOR_ELT(out, 1, relErr);
    REAL(relErr)[0] = std::exp(bound[F_ML] - lm);
    for (int k = 0; k < 3; k++) REAL(relErr)[1 + k] = std::exp(oneE[k][0] - oneV[k][0]);
    SEXP logProb = Rf_allocVector(REALSXP, 16);
    SET_VECTOR_ELT(out, 2, logProb);
    // each probability over the sum with its complement (the pieces' own
    // total), with the relative error bounds of both
    logPairProbabilities(total + F_IN1, bound + F_IN1, 4, REAL(logProb), REAL(logProb) + 8);
    if (!withProbs)
        for (int c = 0; c < 16; c++) REAL(logProb)[c] = R_NaN;
    SEXP mom = Rf_allocVector(REALSXP, 8);
    SET_VECTOR_ELT(out, 3, mom);
    REAL(mom)[0] = totalSign[F_D1] * std::exp(total[F_D1] - lm);
    REAL(mom)[1] = std::exp(total[F_D1SQ] - lm);
    REAL(mom)[2] = totalSign[F_D3] * std::exp(total[F_D3] - lm);
    REAL(mom)[3] = std::exp(total[F_D3SQ] - lm);
    REAL(mom)[4] = std::exp(total[nF] - lm);
    REAL(mom)[5] = std::exp(total[nF + 1] - lm);
    REAL(mom)[6] = std::exp(total[F_S1] - lm);
    REAL(mom)[7] = std::exp(total[F_S2] - lm);
    const int nFixed[3] = {T->nE1, T->nE3, T->nSig};
    putExpBlocks(out, 4, total + F_FIXED, nFixed, 3, lm);
    SET_VECTOR_ELT(out, 7, thetaDens);
    const double direct = T->table.direct;
    SET_VECTOR_ELT(out, 8, quadInfo(T->evaluations, converged, &direct));
    UNPROTECT(1);
    return out;
}

// .Call("RquadTwoSampleAR_trend", y, times, X, priorScale, thetaShape1,
//       thetaShape2, interval, intervalSlope, relTol, effectPoints,
//       slopePoints, sigmaPoints, thetaPoints, probabilities)
// The steps are TrendRun's, above, run by the driver (driver.h).
SEXP RquadTwoSampleAR_trend(SEXP y, SEXP times, SEXP X, SEXP priorScale,
                            SEXP thetaShape1, SEXP thetaShape2, SEXP interval,
                            SEXP intervalSlope, SEXP relTol, SEXP effectPoints,
                            SEXP slopePoints, SEXP sigmaPoints, SEXP thetaPoints,
                            SEXP probabilities)
{
    const double *yv = argRealArray(y, "y");
    const double *tv = argRealArray(times, "times");
    const double *Xv = argRealArray(X, "X");
    const double *ps = argRealArray(priorScale, "priorScale");
    const double shape1 = argRealFirst(thetaShape1, "thetaShape1");
    const double shape2 = argRealFirst(thetaShape2, "thetaShape2");
    const double *iv1 = argRealArray(interval, "interval");
    const double *iv3 = argRealArray(intervalSlope, "intervalSlope");
    const double tol = argRealFirst(relTol, "relTol");
    const double *ep1 = argRealArray(effectPoints, "effectPoints");
    const double *ep3 = argRealArray(slopePoints, "slopePoints");
    const double *sp = argRealArray(sigmaPoints, "sigmaPoints");
    const double *thp = argRealArray(thetaPoints, "thetaPoints");
    const int withProbs = argInt(probabilities, "probabilities") != 0;
    const int N = (int) Rf_xlength(y);
    checkAtLeast(N, "length(y)", 5, "two flat-prior coefficients, two effects and the variance");
    checkLength(times, "times", N, "length(y) = %d", N);
    checkLength(X, "X", 4 * (R_xlen_t) N, "N x 4 with N = %d", N);
    checkLength(priorScale, "priorScale", 2, "the scales of the level and the slope change%s", "");
    checkLength(interval, "interval", 2, "a lower and an upper bound%s", "");
    checkLength(intervalSlope, "intervalSlope", 2, "a lower and an upper bound%s", "");
    checkFinite(yv, N, "y");
    checkFinite(Xv, 4 * (R_xlen_t) N, "X");
    checkIncreasingTimes(tv, N, "times");
    checkPositive(ps[0], "priorScale[1]");
    checkPositive(ps[1], "priorScale[2]");
    checkPositive(shape1, "thetaShape1");
    checkPositive(shape2, "thetaShape2");
    thetaPriorBegin(shape1, shape2);
    checkRelTol(tol);
    if (!(iv1[0] < iv1[1]) || !(iv3[0] < iv3[1]))
        Rf_error("`interval` and `intervalSlope` must be increasing");
    const int nE1 = (int) Rf_xlength(effectPoints), nE3 = (int) Rf_xlength(slopePoints);
    const int nSig = (int) Rf_xlength(sigmaPoints), nTh = (int) Rf_xlength(thetaPoints);
    checkFinite(ep1, nE1, "effectPoints");
    checkFinite(ep3, nE3, "slopePoints");
    checkNotNaN(sp, nSig, "sigmaPoints");
    checkNotNaN(thp, nTh, "thetaPoints");
    for (int i = 0; i < N; i++)
        if (Xv[i] != 1.0) Rf_error("column 1 of `X` must be all ones");

    const TrendColumns cols = trendColumnsBegin(yv, tv, Xv, N, "");

    Trend T;
    std::memset(&T, 0, sizeof T);
    T.runs = cols.runs;
    T.N = N;
    T.nu = N - 2.0;
    T.r1sq = ps[0] * ps[0];
    T.r3sq = ps[1] * ps[1];
    T.shape1 = shape1;
    T.shape2 = shape2;
    T.lo1 = iv1[0]; T.hi1 = iv1[1]; T.lo3 = iv3[0]; T.hi3 = iv3[1];
    T.c1 = cols.c1;
    T.c3 = cols.c3;
    scaleMeans(T.nu, &T.ES, &T.ESig);
    T.nE1 = nE1; T.nE3 = nE3; T.nSig = nSig;
    T.e1 = ep1; T.e3 = ep3; T.sp = sp;
    T.nF = F_FIXED + nE1 + nE3 + nSig;
    const double probTol = probabilityTol(tol);
    for (int c = 0; c < F_CONTROL; c++) T.tol[c] = c == F_ML ? tol : probTol;
    T.inner = newResult(T.nF);
    T.cutoff = R_NegInf;
    T.piecesCutoff = R_NegInf;
    T.table = scaleTableBegin(T.nu);
    effectPiecesBegin(&T.pieces1, ps[0], T.lo1, T.hi1, probTol);
    effectPiecesBegin(&T.pieces3, ps[1], T.lo3, T.hi3, probTol);
    const int nF = T.nF;

    // The full model's main pass: marginal likelihood, moments and CDF points
    // over w1 and w3, each effect's probabilities from the pieces of its
    // line; it computes the marginal likelihood alone once its companions
    // are settled (fullOuter).
    TrendRun R;
    R.T = &T;
    R.O = {&T, newResult(2 * nF)};
    R.tol = tol;
    R.probTol = probTol;
    R.withProbs = withProbs;
    R.thp = thp;
    R.nTh = nTh;
    const int nOut = 2 * nF + 2;
    unsigned char *summed = (unsigned char *) R_alloc((size_t) nOut, 1);
    std::memset(summed, 1, (size_t) nOut);
    const QuadFreeze freeze = {QUAD_FREEZE_REST, summed};
    T.outerSummed = summed;
    ThetaModel M = {&R, fullOuter, &R.O, nOut, F_CONTROL, nF, nF + 2, T.tol, &freeze, nOut,
                    nullptr, &T.piecesCutoff, trendPeaks, trendRemoteBegin, trendRemotePasses,
                    trendOneEffects, trendThetaDensity, trendResult, QUAD_SECOND_GEOMETRIC};
    return thetaRun(&M);
}
