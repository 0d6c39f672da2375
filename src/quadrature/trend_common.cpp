// trend_common.cpp: the trend model's common effects over several cases,
// and the .Call entry points.
//
// Every case k has its own intercept and pre-phase slope (flat priors), its
// own sigma (density 1/sigma) and theta (Beta), and shares the standardised
// level change d1 = beta1 / sigma_k and slope change d3 = beta3 / sigma_k
// with the other cases. With the flat coefficients integrated out (the
// precision R under which the flat columns are orthogonalised away, as for
// the single-case model in trend.cpp), tau = 1 / sigma and, under R,
// S the 2 x 2 Gram matrix of the tested columns, s = X_t'Ry and C_y = y'Ry,
//   p(y | d, theta) = det(W)^(1/2) det(X_f'WX_f)^(-1/2)
//       * int_0^inf tau^(N-3) exp(-(C_y tau^2 - 2 tau d's + d'Sd) / 2) dtau
// up to (2 pi)^(-(N-2)/2): the tau integral of quadrature/scale.cpp with nu =
// N - 2, L = d's and Q = d'Sd. Its constant is taken off so that log p(y |
// 0) is RquadTwoSampleAR_trend's null model. With V = S^-1 the generalised
// least-squares fit bhat = V s and its residual C, s = S bhat and C_y = C +
// bhat'S bhat, computed from columns whose least-squares fits are taken off
// (so that a large level or slope in y does not cancel digits).
//
// theta is integrated per case in its logistic coordinate by the
// double-exponential rule around its peak, searched for at every d with the
// tau integral taken by Laplace's method. The common effects have
// independent Cauchy(0, r1) and Cauchy(0, r3) priors (the g priors of the
// single-case model integrated out), and the product over the cases is
// integrated over them by double-exponential rules around the posterior
// mode and widths (Newton's method on numerical derivatives): d1 outside,
// d3 inside for the marginal likelihood, the moments and the marginal
// density of d1, then d3 outside, d1 inside for the marginal density of d3
// (whose marginal likelihood, the same integral in the other order, bounds
// the error of the first). The models with d3 = 0 (level change only) and
// d1 = 0 (slope change only) are one-dimensional integrals.
#include "trend_model.h"
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// One case: its columns' precision forms and the current theta's values.
struct TrendCase {
    AR1Runs runs;
    double nu, c1, c3, shape1, shape2, tol, innerTol;
    double logConst;        // lgamma(nu / 2) - lbeta(shape1, shape2)
    double d1, d3;
    // at the current theta: the log of the factors without tau, S, s, C_y
    double logBase, S11, S13, S33, s1, s3, Cy;
    // the same at the whole s from QUAD_S_LO to QUAD_S_HI (the grid of
    // logisticPeak's search), 7 values each
    double *cache;
    int evaluations, converged, lastConverged;
};

const int CACHE_N = (int) (QUAD_S_HI - QUAD_S_LO) + 1;

// The columns as in trend.cpp: the flat ones in an orthogonal basis,
// the tested ones and y with their least-squares fits on them taken off, y
// also off the tested columns (c1, c3 restore that fit).
void caseBegin(TrendCase *K, const double *y, const double *times, const double *X, int N,
               const char *label)
{
    const TrendColumns cols = trendColumnsBegin(y, times, X, N, label);
    K->runs = cols.runs;
    K->c1 = cols.c1;
    K->c3 = cols.c3;
    K->nu = N - 2.0;
}

void caseAtTheta(TrendCase *K, double s)
{
    K->logBase = R_NegInf;
    if (thetaOutOfReach(s)) return;
    const LogisticPoint t = logisticPoint(std::fmin(s, QUAD_S_FORMS)), at = logisticPoint(s);
    double G[25], S[9];
    const double ld = ar1RunsGram(&K->runs, &t, G);
    const double lp = integrateFlat(G, 5, S);
    const double S11 = S[0], S13 = S[3], S33 = S[4], r1 = S[6], r3 = S[7], ryy = S[8];
    const double det = S11 * S33 - S13 * S13;
    if (!(det > 0.0)) return;
    const double g1 = (S33 * r1 - S13 * r3) / det, g3 = (S11 * r3 - S13 * r1) / det;
    double C = ryy - (r1 * g1 + r3 * g3);
    if (C < 0.0) C = 0.0;
    const double bh1 = K->c1 + g1, bh3 = K->c3 + g3;
    K->S11 = S11; K->S13 = S13; K->S33 = S33;
    K->s1 = S11 * bh1 + S13 * bh3;
    K->s3 = S13 * bh1 + S33 * bh3;
    K->Cy = C + bh1 * K->s1 + bh3 * K->s3;
    // the prior of theta in s as logBetaPriorLogistic, its constant kept
    K->logBase = 0.5 * ld + 0.5 * lp + K->shape1 * at.logTheta + K->shape2 * at.logComp +
                 K->logConst;
}

inline double caseL(const TrendCase *K) { return K->d1 * K->s1 + K->d3 * K->s3; }
inline double caseQ(const TrendCase *K)
{
    return K->d1 * K->d1 * K->S11 + 2.0 * K->d1 * K->d3 * K->S13 + K->d3 * K->d3 * K->S33;
}

// Over s: log p(y | d, theta) and its error bound.
void caseTheta(double s, void *ctx, double *logf, double *sgn)
{
    TrendCase *K = (TrendCase *) ctx;
    caseAtTheta(K, s);
    logf[0] = logf[1] = R_NegInf;
    sgn[0] = sgn[1] = 0.0;
    if (!std::isfinite(K->logBase)) return;
    double le;
    const double lv = logScaleIntegral(K->nu, K->Cy, caseL(K), caseQ(K), K->innerTol, &le,
                                       &K->evaluations);
    logf[0] = K->logBase + lv;
    logf[1] = K->logBase + le;
    sgn[0] = std::isfinite(logf[0]) ? 1.0 : 0.0;
    sgn[1] = std::isfinite(logf[1]) ? 1.0 : 0.0;
}

double caseProfile(double s, void *ctx)
{
    TrendCase *K = (TrendCase *) ctx;
    if (K->cache && s >= QUAD_S_LO && s <= QUAD_S_HI && s == std::floor(s)) {
        const double *c = K->cache + 7 * (int) (s - QUAD_S_LO);
        K->logBase = c[0]; K->S11 = c[1]; K->S13 = c[2]; K->S33 = c[3];
        K->s1 = c[4]; K->s3 = c[5]; K->Cy = c[6];
    } else
        caseAtTheta(K, s);
    if (!std::isfinite(K->logBase)) return R_NegInf;
    return K->logBase + logScaleLaplace(K->nu, K->Cy, caseL(K), caseQ(K));
}

// The driver's step 1 (driver.h) at the current effects: theta's peak.
void casePeak(void *ctx, double *peak, double *scale)
{
    double value;
    logisticPeak(caseProfile, ctx, &peak[0], &scale[0], &value);
}

// log p(y | d1, d3) with theta, sigma and the flat coefficients integrated
// out; its relative error bound in *relErr. theta by the driver's main pass
// alone: the value with its inner bound (component 1), the outer rule's
// bound plus the integrated bounds of the inner ones in le[0].
double caseLogLik(TrendCase *K, double d1, double d3, double *relErr)
{
    K->d1 = d1;
    K->d3 = d3;
    const ThetaModel M = {K, caseTheta, K, 2, 1, 1, 1, &K->tol, nullptr, 2, &K->evaluations,
                          nullptr, casePeak, nullptr, nullptr, nullptr, nullptr, nullptr};
    double lv[2], sg[2], le[2];
    ThetaTotals t = {lv, sg, le};
    K->lastConverged = thetaIntegrate(&M, &t);
    K->converged = K->converged && K->lastConverged;
    *relErr = std::isfinite(lv[0]) ? std::exp(le[0] - lv[0]) : 0.0;
    return lv[0];
}

// The cases together, the priors and the current state of the nested rules.
struct Common {
    TrendCase *cases;
    int nCases;
    double r1, r3, tol;
    double *at0;            // log p(y_k | 0, 0)
    int model;              // 0 both effects, 1 d1 only (d3 = 0), 3 d3 only (d1 = 0)
    // the posterior mode and widths: m, the covariance V (inverse of minus
    // the Hessian) and the conditional sds
    double m1, m3, V11, V13, V33, top;
    double d1, d3;          // the current outer value
    double *nodeX, *nodeF;  // the outer nodes and the log inner integrals there
    int nNodes, capNodes;
    int evaluations, converged;
};

inline double logCauchy(double d, double r)
{
    const double z = d / r;
    return -std::log(M_PI * r) - std::log1p(z * z);
}

// log of prod_k p(y_k | d) / p(y_k | 0) times the prior densities of the
// model's free effects; the sum of the cases' relative error bounds in
// *relErr.
double logPost(Common *P, double d1, double d3, double *relErr)
{
    double tot = 0.0, err = 0.0;
    if (P->model != 3) tot += logCauchy(d1, P->r1);
    if (P->model != 1) tot += logCauchy(d3, P->r3);
    int conv = 1;
    for (int k = 0; k < P->nCases; k++) {
        double e;
        tot += caseLogLik(&P->cases[k], d1, d3, &e) - P->at0[k];
        err += e;
        conv = conv && P->cases[k].lastConverged;
    }
    // a theta integral that missed its tolerance only counts where the
    // product is not negligible (far out it can be e^-10^12)
    if (!conv && tot > P->top - QUAD_NODE_CUTOFF) P->converged = 0;
    P->evaluations++;
    *relErr = err;
    return tot;
}

double logPostPlain(Common *P, double d1, double d3)
{
    double e;
    return logPost(P, d1, d3, &e);
}

void record(Common *P, double x, double logf)
{
    if (P->nNodes >= P->capNodes) return;
    P->nodeX[P->nNodes] = x;
    P->nodeF[P->nNodes] = logf;
    P->nNodes++;
}

inline void setSign(const double *logf, double *sgn, int n)
{
    for (int c = 0; c < n; c++) sgn[c] = std::isfinite(logf[c]) ? 1.0 : 0.0;
}

// d1 outside, d3 inside: the inner components h, d3 h, d3^2 h and the
// cases' error bounds times h.
void innerA(double d3, void *ctx, double *logf, double *sgn)
{
    Common *P = (Common *) ctx;
    double e;
    const double h = logPost(P, P->d1, d3, &e);
    const double la = std::log(std::fabs(d3));
    logf[0] = h;
    logf[1] = h + la;
    logf[2] = h + 2.0 * la;
    logf[3] = e > 0.0 ? h + std::log(e) : R_NegInf;
    setSign(logf, sgn, 4);
    sgn[1] = d3 > 0.0 ? sgn[1] : (d3 < 0.0 ? -sgn[1] : 0.0);
}

// Where the inner integral's centre lies e^-60 below the mode, its share
// cannot matter: one level of the rule, without error control.
int innerLevels(const Common *P, double h)
{
    return h > P->top - QUAD_NODE_CUTOFF ? 8 : 0;
}

// The outer components: I0, d1 I0, d1^2 I0, I1 (d3 h), I2 (d3^2 h), d1 I1,
// I3 (the cases' errors), the inner rule's error bound of I0.
enum { A_ML, A_D1, A_D1SQ, A_D3, A_D3SQ, A_D13, A_CASE, A_INNER, A_N };

void outerA(double d1, void *ctx, double *logf, double *sgn)
{
    Common *P = (Common *) ctx;
    R_CheckUserInterrupt();
    P->d1 = d1;
    const double centre = P->m3 + P->V13 / P->V11 * (d1 - P->m1);
    const double scale = std::sqrt(P->V33 - P->V13 * P->V13 / P->V11);
    double lv[4], sg[4], le[4];
    QuadResult r = {lv, sg, le, 0, 0, 0};
    const double tol[1] = {P->tol};
    const int levels = innerLevels(P, logPostPlain(P, d1, centre));
    quadDESinhSinh(innerA, P, 4, 1, tol, centre, scale, levels, &r, nullptr);
    if (levels > 0) P->converged = P->converged && r.converged;
    else le[0] = lv[0];   // no error estimate: the whole value
    const double la = std::log(std::fabs(d1));
    const double s1 = d1 > 0.0 ? 1.0 : (d1 < 0.0 ? -1.0 : 0.0);
    logf[A_ML] = lv[0];
    logf[A_D1] = lv[0] + la;
    logf[A_D1SQ] = lv[0] + 2.0 * la;
    logf[A_D3] = lv[1];
    logf[A_D3SQ] = lv[2];
    logf[A_D13] = lv[1] + la;
    logf[A_CASE] = lv[3];
    logf[A_INNER] = le[0];
    setSign(logf, sgn, A_N);
    sgn[A_D1] *= s1;
    sgn[A_D3] *= sg[1];
    sgn[A_D13] *= sg[1] * s1;
    record(P, d1, lv[0]);
}

// d3 outside, d1 inside: h only.
void innerB(double d1, void *ctx, double *logf, double *sgn)
{
    Common *P = (Common *) ctx;
    logf[0] = logPostPlain(P, d1, P->d3);
    sgn[0] = std::isfinite(logf[0]) ? 1.0 : 0.0;
}

void outerB(double d3, void *ctx, double *logf, double *sgn)
{
    Common *P = (Common *) ctx;
    R_CheckUserInterrupt();
    P->d3 = d3;
    const double centre = P->m1 + P->V13 / P->V33 * (d3 - P->m3);
    const double scale = std::sqrt(P->V11 - P->V13 * P->V13 / P->V33);
    double lv, sg, le;
    QuadResult r = {&lv, &sg, &le, 0, 0, 0};
    const int levels = innerLevels(P, logPostPlain(P, centre, d3));
    quadDESinhSinh(innerB, P, 1, 1, &P->tol, centre, scale, levels, &r, nullptr);
    if (levels > 0) P->converged = P->converged && r.converged;
    else le = lv;
    logf[0] = lv;
    logf[1] = le;
    setSign(logf, sgn, 2);
    record(P, d3, lv);
}

// One effect only (model 1: d1 with d3 = 0; model 3: d3 with d1 = 0): h and
// the cases' error bounds times h.
void oneEffect(double x, void *ctx, double *logf, double *sgn)
{
    Common *P = (Common *) ctx;
    R_CheckUserInterrupt();
    double e;
    logf[0] = P->model == 1 ? logPost(P, x, 0.0, &e) : logPost(P, 0.0, x, &e);
    logf[1] = e > 0.0 ? logf[0] + std::log(e) : R_NegInf;
    setSign(logf, sgn, 2);
}

// The posterior mode of the model's free effects by Newton's method on
// central differences, from the pooled least-squares estimate m (and its
// precision, the cases' S summed, Hessian of the start); then the
// covariance V at the mode. Steps of a tenth of the current sd; a step that
// lowers the value is halved.
void findMode(Common *P, double m1, double m3, double H11, double H13, double H33)
{
    const int f1 = P->model != 3, f3 = P->model != 1;
    double x1 = f1 ? m1 : 0.0, x3 = f3 ? m3 : 0.0;
    // the start's covariance, for the steps of the differences
    double detH = H11 * H33 - H13 * H13;
    double sd1 = f1 ? std::sqrt(f3 ? H33 / detH : 1.0 / H11) : 1.0;
    double sd3 = f3 ? std::sqrt(f1 ? H11 / detH : 1.0 / H33) : 1.0;
    double fx = logPostPlain(P, x1, x3);
    double h11 = -H11, h13 = -H13, h33 = -H33;
    for (int it = 0; it < 40; it++) {
        const double e1 = 0.1 * sd1, e3 = 0.1 * sd3;
        double g1 = 0.0, g3 = 0.0;
        double a11 = h11, a13 = h13, a33 = h33;
        if (f1) {
            const double fp = logPostPlain(P, x1 + e1, x3), fm = logPostPlain(P, x1 - e1, x3);
            g1 = (fp - fm) / (2.0 * e1);
            a11 = (fp - 2.0 * fx + fm) / (e1 * e1);
        }
        if (f3) {
            const double fp = logPostPlain(P, x1, x3 + e3), fm = logPostPlain(P, x1, x3 - e3);
            g3 = (fp - fm) / (2.0 * e3);
            a33 = (fp - 2.0 * fx + fm) / (e3 * e3);
        }
        if (f1 && f3) {
            const double fpp = logPostPlain(P, x1 + e1, x3 + e3),
                         fpm = logPostPlain(P, x1 + e1, x3 - e3),
                         fmp = logPostPlain(P, x1 - e1, x3 + e3),
                         fmm = logPostPlain(P, x1 - e1, x3 - e3);
            a13 = (fpp - fpm - fmp + fmm) / (4.0 * e1 * e3);
        }
        // a Hessian that is not negative definite (or not finite): the
        // start's
        const double da = a11 * a33 - a13 * a13;
        const int ok = std::isfinite(da) && (f1 ? a11 < 0.0 : 1) && (f3 ? a33 < 0.0 : 1) &&
                       (f1 && f3 ? da > 0.0 : 1);
        if (ok) { h11 = a11; h13 = a13; h33 = a33; }
        double s1 = 0.0, s3 = 0.0;
        if (f1 && f3) {
            const double dh = h11 * h33 - h13 * h13;
            s1 = -(h33 * g1 - h13 * g3) / dh;
            s3 = -(h11 * g3 - h13 * g1) / dh;
            sd1 = std::sqrt(-h33 / dh);
            sd3 = std::sqrt(-h11 / dh);
        } else if (f1) {
            s1 = -g1 / h11;
            sd1 = std::sqrt(-1.0 / h11);
        } else {
            s3 = -g3 / h33;
            sd3 = std::sqrt(-1.0 / h33);
        }
        // at most 3 sds at a time
        const double big = std::fmax(std::fabs(s1) / (3.0 * sd1), std::fabs(s3) / (3.0 * sd3));
        if (big > 1.0) { s1 /= big; s3 /= big; }
        if (!std::isfinite(s1) || !std::isfinite(s3)) break;
        double fn = logPostPlain(P, x1 + s1, x3 + s3);
        for (int k = 0; k < 30 && !(fn >= fx); k++) {
            s1 *= 0.5; s3 *= 0.5;
            fn = logPostPlain(P, x1 + s1, x3 + s3);
        }
        if (!(fn >= fx)) break;
        x1 += s1; x3 += s3; fx = fn;
        if (std::fabs(s1) < 1e-6 * sd1 && std::fabs(s3) < 1e-6 * sd3 && ok) break;
    }
    P->m1 = x1;
    P->m3 = x3;
    P->top = fx;
    if (f1 && f3) {
        const double dh = h11 * h33 - h13 * h13;
        P->V11 = -h33 / dh; P->V33 = -h11 / dh; P->V13 = h13 / dh;
    } else {
        P->V11 = f1 ? -1.0 / h11 : 1.0;
        P->V33 = f3 ? -1.0 / h33 : 1.0;
        P->V13 = 0.0;
    }
}

// The pooled start of findMode: per case the least-squares estimate of d at
// the theta peak of the model without effects, weighted by S (in units of
// d), the cases' S summed.
void pooledStart(Common *P, double *m1, double *m3, double *H11, double *H13, double *H33)
{
    double P11 = 0.0, P13 = 0.0, P33 = 0.0, u1 = 0.0, u3 = 0.0;
    for (int k = 0; k < P->nCases; k++) {
        TrendCase *K = &P->cases[k];
        K->d1 = K->d3 = 0.0;
        double peak, scale, value;
        logisticPeak(caseProfile, K, &peak, &scale, &value);
        caseAtTheta(K, peak);
        if (!std::isfinite(K->logBase)) continue;
        const double det = K->S11 * K->S33 - K->S13 * K->S13;
        const double bh1 = (K->S33 * K->s1 - K->S13 * K->s3) / det;
        const double bh3 = (K->S11 * K->s3 - K->S13 * K->s1) / det;
        const double C = K->Cy - (bh1 * K->s1 + bh3 * K->s3);
        const double sig = std::sqrt(std::fmax(C, 1e-300) / K->nu);
        const double e1 = bh1 / sig, e3 = bh3 / sig;
        P11 += K->S11; P13 += K->S13; P33 += K->S33;
        u1 += K->S11 * e1 + K->S13 * e3;
        u3 += K->S13 * e1 + K->S33 * e3;
    }
    // plus the curvature of the priors at 0
    P11 += 2.0 / (P->r1 * P->r1);
    P33 += 2.0 / (P->r3 * P->r3);
    *H11 = P11; *H13 = P13; *H33 = P33;
    if (P->model == 1) { *m1 = u1 / P11; *m3 = 0.0; return; }
    if (P->model == 3) { *m1 = 0.0; *m3 = u3 / P33; return; }
    const double det = P11 * P33 - P13 * P13;
    *m1 = (P33 * u1 - P13 * u3) / det;
    *m3 = (P11 * u3 - P13 * u1) / det;
}

// Reads and checks case k's series (y, times, X); label names it in errors.
void readCase(TrendCase *K, SEXP y, SEXP times, SEXP X, const char *label, int *nOut)
{
    char nm[64];
    std::snprintf(nm, sizeof nm, "%s y", label);
    const double *yv = argRealArray(y, nm);
    std::snprintf(nm, sizeof nm, "%s times", label);
    const double *tv = argRealArray(times, nm);
    std::snprintf(nm, sizeof nm, "%s X", label);
    const double *Xv = argRealArray(X, nm);
    const int N = (int) Rf_xlength(y);
    std::snprintf(nm, sizeof nm, "%s length(y)", label);
    checkAtLeast(N, nm, 5, "two flat-prior coefficients, two effects and the variance");
    if (Rf_xlength(times) != N || Rf_xlength(X) != 4 * (R_xlen_t) N)
        Rf_error("%s `times` has %lld values and `X` %lld: length(y) = %d needs %d and 4 x %d",
                 label, (long long) Rf_xlength(times), (long long) Rf_xlength(X), N, N, N);
    std::snprintf(nm, sizeof nm, "%s times", label);
    checkIncreasingTimes(tv, N, nm);
    std::snprintf(nm, sizeof nm, "%s X", label);
    checkLength(X, nm, 4 * (R_xlen_t) N, "N x 4 with N = %d", N);
    checkFinite(Xv, 4 * (R_xlen_t) N, nm);
    std::snprintf(nm, sizeof nm, "%s y", label);
    checkFinite(yv, N, nm);
    for (int i = 0; i < N; i++)
        if (Xv[i] != 1.0) Rf_error("%s column 1 of `X` must be all ones", label);
    caseBegin(K, yv, tv, Xv, N, label);
    *nOut = N;
}

void readCommonArgs(SEXP thetaShape1, SEXP thetaShape2, SEXP relTol, double *shape1,
                    double *shape2, double *tol)
{
    *shape1 = argRealFirst(thetaShape1, "thetaShape1");
    *shape2 = argRealFirst(thetaShape2, "thetaShape2");
    *tol = argRealFirst(relTol, "relTol");
    checkPositive(*shape1, "thetaShape1");
    checkPositive(*shape2, "thetaShape2");
    thetaPriorBegin(*shape1, *shape2);
    checkRelTol(*tol);
}

void caseSettings(TrendCase *K, double shape1, double shape2, double tol)
{
    K->shape1 = shape1;
    K->shape2 = shape2;
    K->tol = tol;
    K->innerTol = tol * 1e-2 > 1e-14 ? tol * 1e-2 : 1e-14;
    K->converged = 1;
    K->logConst = std::lgamma(0.5 * K->nu) - Rf_lbeta(shape1, shape2);
    K->cache = scratch(7 * CACHE_N);
    for (int k = 0; k < CACHE_N; k++) {
        caseAtTheta(K, QUAD_S_LO + k);
        double *c = K->cache + 7 * k;
        c[0] = K->logBase; c[1] = K->S11; c[2] = K->S13; c[3] = K->S33;
        c[4] = K->s1; c[5] = K->s3; c[6] = K->Cy;
    }
}

} // namespace

// .Call("RquadCommonLikelihoodAR_trend", y, times, X, effects, thetaShape1,
//       thetaShape2, relTol)
SEXP RquadCommonLikelihoodAR_trend(SEXP y, SEXP times, SEXP X, SEXP effects,
                                   SEXP thetaShape1, SEXP thetaShape2, SEXP relTol)
{
    double shape1, shape2, tol;
    readCommonArgs(thetaShape1, thetaShape2, relTol, &shape1, &shape2, &tol);
    const double *dv = argRealArray(effects, "effects");
    const R_xlen_t nE = Rf_xlength(effects);
    if (nE % 2 != 0)
        Rf_error("`effects` has %lld values: it needs pairs (d_level, d_slope)", (long long) nE);
    checkFinite(dv, nE, "effects");
    TrendCase K;
    std::memset(&K, 0, sizeof K);
    int N;
    readCase(&K, y, times, X, "case:", &N);
    caseSettings(&K, shape1, shape2, tol);
    const int nD = (int) (nE / 2);
    double *lpv, *relv;
    SEXP out = PROTECT(valuesWithErrors(nD, &lpv, &relv));
    for (int k = 0; k < nD; k++) {
        const void *vmax = vmaxget();
        double e;
        lpv[k] = caseLogLik(&K, dv[2 * k], dv[2 * k + 1], &e);
        relv[k] = e;
        vmaxset(vmax);
    }
    SET_VECTOR_ELT(out, 2, quadInfo(K.evaluations, K.converged, nullptr));
    UNPROTECT(1);
    return out;
}

// Reads and checks the cases of ys, times and Xs (P->nCases of them; errors
// start with "case k:"), takes their settings, and writes each case's log
// likelihood without effects to P->at0 (an error where it is not finite).
static void commonCasesBegin(Common *P, SEXP ys, SEXP times, SEXP Xs, double shape1,
                             double shape2, double tol)
{
    for (int k = 0; k < P->nCases; k++) {
        char label[32];
        std::snprintf(label, sizeof label, "case %d:", k + 1);
        TrendCase *K = &P->cases[k];
        std::memset(K, 0, sizeof *K);
        int N;
        readCase(K, VECTOR_ELT(ys, k), VECTOR_ELT(times, k), VECTOR_ELT(Xs, k), label, &N);
        caseSettings(K, shape1, shape2, tol);
    }
    for (int k = 0; k < P->nCases; k++) {
        double e;
        P->at0[k] = caseLogLik(&P->cases[k], 0.0, 0.0, &e);
        if (!std::isfinite(P->at0[k]))
            Rf_error("case %d: its likelihood without effects is not finite", k + 1);
    }
}

// The models with one common effect (level change only, then slope change
// only), each by the double-exponential rule about its own mode: log
// marginal likelihoods in oneV, relative error bounds in oneRel.
static void commonOneEffects(Common *P, double *oneV, double *oneRel)
{
    double m1, m3, H11, H13, H33, s1;
    for (int j = 0; j < 2; j++) {
        P->model = j == 0 ? 1 : 3;
        pooledStart(P, &m1, &m3, &H11, &H13, &H33);
        findMode(P, m1, m3, H11, H13, H33);
        double lv[2], sg[2], le[2];
        QuadResult r = {lv, sg, le, 0, 0, 0};
        quadDESinhSinh(oneEffect, P, 2, 1, &P->tol, j == 0 ? P->m1 : P->m3,
               std::sqrt(j == 0 ? P->V11 : P->V33), 8, &r, nullptr);
        P->converged = P->converged && r.converged;
        oneV[j] = lv[0];
        oneRel[j] = std::exp(logAddSigned(le[0], 1.0, lv[1], 1.0, &s1) - lv[0]);
    }
}

// .Call("RquadCommonEffectAR_trend", ys, times, Xs, priorScale, thetaShape1,
//       thetaShape2, relTol)
// (Some 110 lines: the list it returns has ten parts, written here beside
// the integrals they come from.)
SEXP RquadCommonEffectAR_trend(SEXP ys, SEXP times, SEXP Xs, SEXP priorScale,
                               SEXP thetaShape1, SEXP thetaShape2, SEXP relTol)
{
    if (TYPEOF(ys) != VECSXP || TYPEOF(times) != VECSXP || TYPEOF(Xs) != VECSXP)
        Rf_error("`ys`, `times` and `Xs` must be lists, one element per case");
    const int nCases = (int) Rf_xlength(ys);
    if (nCases < 1) Rf_error("`ys` has no case");
    if (Rf_xlength(times) != nCases || Rf_xlength(Xs) != nCases)
        Rf_error("`ys`, `times` and `Xs` must have one element per case (%d, %d and %d)",
                 nCases, (int) Rf_xlength(times), (int) Rf_xlength(Xs));
    const double *ps = argRealArray(priorScale, "priorScale");
    checkLength(priorScale, "priorScale", 2, "the scales of the level and the slope change%s",
                "");
    checkPositive(ps[0], "priorScale[1]");
    checkPositive(ps[1], "priorScale[2]");
    double shape1, shape2, tol;
    readCommonArgs(thetaShape1, thetaShape2, relTol, &shape1, &shape2, &tol);

    Common P;
    std::memset(&P, 0, sizeof P);
    P.cases = (TrendCase *) R_alloc(nCases, sizeof(TrendCase));
    P.nCases = nCases;
    P.at0 = scratch(nCases);
    P.r1 = ps[0];
    P.r3 = ps[1];
    P.tol = tol;
    P.converged = 1;
    P.top = R_PosInf;   // until the mode is found
    commonCasesBegin(&P, ys, times, Xs, shape1, shape2, tol);

    P.capNodes = 8192;

    // The full model, d1 outside.
    double m1, m3, H11, H13, H33;
    pooledStart(&P, &m1, &m3, &H11, &H13, &H33);
    findMode(&P, m1, m3, H11, H13, H33);
    const double mode[4] = {P.m1, P.m3, std::sqrt(P.V11), std::sqrt(P.V33)};
    double lvA[A_N], sgA[A_N], leA[A_N];
    QuadResult rA = {lvA, sgA, leA, 0, 0, 0};
    P.nodeX = scratch(P.capNodes);
    P.nodeF = scratch(P.capNodes);
    P.nNodes = 0;
    quadDESinhSinh(outerA, &P, A_N, 1, &P.tol, P.m1, std::sqrt(P.V11), 8, &rA, nullptr);
    P.converged = P.converged && rA.converged;
    double *x1 = P.nodeX, *f1 = P.nodeF;
    const int n1 = P.nNodes;
    // d3 outside
    double lvB[2], sgB[2], leB[2];
    QuadResult rB = {lvB, sgB, leB, 0, 0, 0};
    P.nodeX = scratch(P.capNodes);
    P.nodeF = scratch(P.capNodes);
    P.nNodes = 0;
    quadDESinhSinh(outerB, &P, 2, 1, &P.tol, P.m3, std::sqrt(P.V33), 8, &rB, nullptr);
    P.converged = P.converged && rB.converged;
    double *x3 = P.nodeX, *f3 = P.nodeF;
    const int n3 = P.nNodes;
    const double lm = lvA[A_ML];
    double s1;
    double errFull = logAddSigned(leA[A_ML], 1.0, lvA[A_CASE], 1.0, &s1);
    errFull = logAddSigned(errFull, 1.0, lvA[A_INNER], 1.0, &s1);
    double relFull = std::exp(errFull - lm) + std::fabs(std::expm1(lvB[0] - lm));

    // One effect each.
    double oneV[2], oneRel[2];
    commonOneEffects(&P, oneV, oneRel);

    SEXP out = PROTECT(Rf_allocVector(VECSXP, 10));
    SEXP logMl = Rf_allocVector(REALSXP, 3);
    SET_VECTOR_ELT(out, 0, logMl);
    REAL(logMl)[0] = lm;
    REAL(logMl)[1] = oneV[0];
    REAL(logMl)[2] = oneV[1];
    SEXP rel = Rf_allocVector(REALSXP, 3);
    SET_VECTOR_ELT(out, 1, rel);
    REAL(rel)[0] = relFull;
    REAL(rel)[1] = oneRel[0];
    REAL(rel)[2] = oneRel[1];
    SEXP mom = Rf_allocVector(REALSXP, 5);
    SET_VECTOR_ELT(out, 2, mom);
    const int mc[5] = {A_D1, A_D1SQ, A_D3, A_D3SQ, A_D13};
    for (int j = 0; j < 5; j++) REAL(mom)[j] = sgA[mc[j]] * std::exp(lvA[mc[j]] - lm);
    const double *nx[2] = {x1, x3}, *nf[2] = {f1, f3};
    const int nn[2] = {n1, n3};
    for (int j = 0; j < 2; j++) {
        SEXP xs = Rf_allocVector(REALSXP, nn[j]);
        SET_VECTOR_ELT(out, 3 + 2 * j, xs);
        SEXP fs = Rf_allocVector(REALSXP, nn[j]);
        SET_VECTOR_ELT(out, 4 + 2 * j, fs);
        for (int k = 0; k < nn[j]; k++) {
            REAL(xs)[k] = nx[j][k];
            REAL(fs)[k] = nf[j][k] - lm;
        }
    }
    SEXP md = Rf_allocVector(REALSXP, 4);
    SET_VECTOR_ELT(out, 7, md);
    for (int j = 0; j < 4; j++) REAL(md)[j] = mode[j];
    SEXP nulls = Rf_allocVector(REALSXP, nCases);
    SET_VECTOR_ELT(out, 8, nulls);
    for (int k = 0; k < nCases; k++) REAL(nulls)[k] = P.at0[k];
    double caseEval = 0.0;
    for (int k = 0; k < nCases; k++) caseEval += P.cases[k].evaluations;
    SET_VECTOR_ELT(out, 9, quadInfo(P.evaluations, P.converged, &caseEval));
    UNPROTECT(1);
    return out;
}
