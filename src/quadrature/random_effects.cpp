// random_effects.cpp: the inner integrals of the random-effects level model
// (see random_effects.h), one case at a time over all outer nodes.
#include "random_effects.h"
#include "level_model.h"
#include "quadrature.h"
#include <cmath>
#include <cstring>

namespace {

// One case's table: G values on [lo, lo + span] (step du), the end slopes
// and the curvature of the continuation.
struct CaseTable {
    const double *v;
    int G;
    double lo, hi, du, slopeLo, slopeHi, halfCurv;
};

// l(d) from the table: local cubic interpolation through the four nearest
// points inside, the parabola beyond.
inline double tableValue(const CaseTable &T, double d)
{
    if (d < T.lo) {
        const double x = d - T.lo;
        return T.v[0] + T.slopeLo * x - T.halfCurv * x * x;
    }
    if (d > T.hi) {
        const double x = d - T.hi;
        return T.v[T.G - 1] + T.slopeHi * x - T.halfCurv * x * x;
    }
    const double pos = (d - T.lo) / T.du;      // 0 .. G - 1
    int j = (int) std::floor(pos);
    if (j < 1) j = 1;
    if (j > T.G - 3) j = T.G - 3;
    const double t = pos - j;
    const double f0 = T.v[j - 1], f1 = T.v[j], f2 = T.v[j + 1], f3 = T.v[j + 2];
    return f1 + t * ((f2 - f0) / 2 +
                     t * ((2 * f0 - 5 * f1 + 4 * f2 - f3) / 2 +
                          t * (3 * (f1 - f2) + f3 - f0) / 2));
}

// The tabulation of one case's log p(y | d) at nD effects on one rule over
// theta's logistic coordinate s. At fixed theta, d enters only through the
// error-scale integral with L = d B and Q = d^2 A (quadrature/scale.cpp), so
// the O(N) forms (A, B, C and the log determinant) are taken once per node
// of s and shared by every effect.
struct Tabulation {
    CommonEffectArgs a;              // the case, its effects and the settings
    double peakD;
    int evaluations;
    const unsigned char *summed;     // the rule's flags: 0 for a frozen effect
};

// At s: component j < nD is log p(y | d_j, theta) (with the constant of
// RquadCommonEffectAR), component nD + j the log bound of its error-scale
// integral; a frozen effect is left out (sign 0).
void tabulationOuter(double s, void *ctx, double *logf, double *sgn)
{
    Tabulation *T = (Tabulation *) ctx;
    const LevelForms f = levelForms(&T->a.data, s, T->a.shape1, T->a.shape2);
    const double C = f.CA + f.B * f.B / f.A;
    const bool none = !std::isfinite(f.logBase) || !(C > 0.0);
    for (int j = 0; j < T->a.nD; j++) {
        logf[j] = logf[T->a.nD + j] = R_NegInf;
        sgn[j] = sgn[T->a.nD + j] = 0.0;
        if (none || !T->summed[j]) continue;
        const double d = T->a.d[j];
        double le;
        const double lv = logScaleIntegral(T->a.nu, C, d * f.B, d * d * f.A, T->a.innerTol, &le,
                                           &T->evaluations);
        logf[j] = f.logBase + lv;
        sgn[j] = std::isfinite(logf[j]) ? 1.0 : 0.0;
        logf[T->a.nD + j] = f.logBase + le;
        sgn[T->a.nD + j] = std::isfinite(logf[T->a.nD + j]) ? 1.0 : 0.0;
    }
}

// log p(y | peakD, theta) at s: the profile whose peak centres the rule.
double tabulationProfile(double s, void *ctx)
{
    Tabulation *T = (Tabulation *) ctx;
    const LevelForms f = levelForms(&T->a.data, s, T->a.shape1, T->a.shape2);
    const double C = f.CA + f.B * f.B / f.A;
    if (!std::isfinite(f.logBase) || !(C > 0.0)) return R_NegInf;
    double le;
    const double d = T->peakD;
    return f.logBase + logScaleIntegral(T->a.nu, C, d * f.B, d * d * f.A, T->a.innerTol, &le,
                                        &T->evaluations);
}

void tabulationPeak(void *ctx, double *peak, double *scale)
{
    double value;
    logisticPeak(tabulationProfile, ctx, &peak[0], &scale[0], &value);
}

} // namespace

SEXP RquadCommonEffectTable(SEXP y, SEXP times, SEXP x, SEXP effects, SEXP thetaShape1,
                            SEXP thetaShape2, SEXP relTol)
{
    const CommonEffectArgs a = readCommonEffectArgs(y, times, x, effects, thetaShape1,
                                                    thetaShape2, relTol, 1);
    const double *dv = a.d;
    const int nD = a.nD;
    const double tol = a.tol;
    Tabulation T;
    std::memset(&T, 0, sizeof T);
    T.a = a;
    // theta's peak at the middle of the effects (a table's centre)
    double lo = dv[0], hi = dv[0];
    for (int j = 1; j < nD; j++) {
        if (dv[j] < lo) lo = dv[j];
        if (dv[j] > hi) hi = dv[j];
    }
    T.peakD = 0.5 * (lo + hi);
    // every effect controlled to tol, frozen with its bound once it has met it
    unsigned char *summed = (unsigned char *) R_alloc(2 * nD, 1);
    T.summed = summed;
    const QuadFreeze freeze = {QUAD_FREEZE_EACH, summed};
    double *tols = (double *) R_alloc(nD, sizeof(double));
    for (int j = 0; j < nD; j++) tols[j] = tol;
    const ThetaModel M = {&T, tabulationOuter, &T, 2 * nD, nD, nD, nD, tols, &freeze, 2 * nD,
                          &T.evaluations, nullptr, tabulationPeak, nullptr, nullptr, nullptr,
                          nullptr, nullptr};
    double *lv = (double *) R_alloc(2 * nD, sizeof(double));
    double *sg = (double *) R_alloc(2 * nD, sizeof(double));
    double *le = (double *) R_alloc(2 * nD, sizeof(double));
    ThetaTotals t = {lv, sg, le};
    const int converged = thetaIntegrate(&M, &t);

    double *lpv, *relv;
    SEXP out = PROTECT(valuesWithErrors(nD, &lpv, &relv));
    for (int j = 0; j < nD; j++) {
        lpv[j] = lv[j];
        relv[j] = std::exp(le[j] - lv[j]);
    }
    SET_VECTOR_ELT(out, 2, quadInfo(T.evaluations, converged, nullptr));
    UNPROTECT(1);
    return out;
}

// .Call("RrandomEffectsInner", values, centre, width, reach, slopes, mu,
//       tau, step, span, moments): see random_effects.h for the arguments.
//
// For case i at the outer node (mu, tau) it computes
//   I_i(mu, tau) = int exp(l_i(d)) N(d; mu, tau^2) dd,
// the factor of case i in the random-effects likelihood given (mu, tau).
// The rule is centred on the product of the case's normal approximation
// N(centre_i, width_i^2) and N(mu, tau^2): mean c = mu + (centre_i - mu)
// tau^2 / (width_i^2 + tau^2), sd w = tau width_i / sqrt(width_i^2 +
// tau^2); d = c + w sinh(v) at v = 0, +-step, ... within +-span, weights
// step cosh(v). The normal density is written in z = (d - mu) / tau = shift
// + ratio sinh(v), shift = (c - mu) / tau and ratio = w / tau, both
// finite as tau -> 0 (ratio -> 1, shift -> 0), and its 1 / tau cancels the
// w of dd = w cosh(v) dv into ratio: so the rule's value goes smoothly to
// exp(l_i(mu)) as tau -> 0, and tau = 0 (the common-effect model) is a node
// like any other. The constants: span = 3.5 (R's re_inner_span) reaches
// sinh(3.5) = 16.5 sds of the product, where its density is below e^-130;
// step = 0.25 (re_inner_step): the trapezoidal rule in v errs by about
// e^(-pi^2 / (2 step)) = 3e-9 for a normal product (analytic in the strip
// |Im v| < pi / 4 of v), by under 1e-7 against half the step for cases of
// 10 to 60 sessions; R checks it at the posterior's nodes against half the
// step (re_posterior()).
// l_i is read from its table by local cubic (four-point Lagrange)
// interpolation, which needs G >= 4 points; the j of the left point is
// clamped to [1, G - 3] so that the four points stay inside the table.
// Beyond the table it continues as the parabola of the end's slope and
// curvature -1 / width_i^2, the curvature of the case's normal
// approximation (the table reaches `reach` = 6 widths, where l_i has
// fallen by 15 or more). A node whose d or log term is not finite (tau
// infinite, an overflow far out) contributes nothing. With moments, the
// conditional mean and second moment of d_i given (mu, tau) come from the
// same nodes (the same weights times d and d^2).
extern "C" SEXP RrandomEffectsInner(SEXP values, SEXP centre, SEXP width, SEXP reach,
                                    SEXP slopes, SEXP mu, SEXP tau, SEXP step,
                                    SEXP span, SEXP moments)
{
    const double *vals = argRealArray(values, "values");
    const double *cv = argRealArray(centre, "centre");
    const double *wv = argRealArray(width, "width");
    const double *sl = argRealArray(slopes, "slopes");
    const double *muv = argRealArray(mu, "mu");
    const double *tauv = argRealArray(tau, "tau");
    const double W = argRealFirst(reach, "reach");
    const double h = argRealFirst(step, "step");
    const double V = argRealFirst(span, "span");
    const int mom = argInt(moments, "moments");
    const R_xlen_t k = Rf_xlength(centre);
    const R_xlen_t M = Rf_xlength(mu);
    SEXP dim = Rf_getAttrib(values, R_DimSymbol);
    if (!Rf_isInteger(dim) || Rf_length(dim) != 2 || INTEGER(dim)[1] != k)
        Rf_error("`values` must be a matrix with one column per case (%d)", (int) k);
    const int G = INTEGER(dim)[0];
    checkAtLeast(G, "nrow(values)", 4, "the cubic interpolation");
    checkLength(width, "width", k, "one per case (%d)", (int) k);
    checkLength(slopes, "slopes", 2 * k, "two per case (%d cases)", (int) k);
    checkLength(tau, "tau", M, "one per node of `mu` (%d)", (int) M);
    checkFinite(vals, (R_xlen_t) G * k, "values");
    checkFinite(cv, k, "centre");
    checkFinite(sl, 2 * k, "slopes");
    for (R_xlen_t i = 0; i < k; i++) checkPositive(wv[i], "width");
    checkPositive(W, "reach");
    checkPositive(h, "step");
    checkPositive(V, "span");
    for (R_xlen_t m = 0; m < M; m++)
        if (std::isnan(muv[m]) || tauv[m] < 0)
            Rf_error("`mu` must not be NaN and `tau` must be at least 0 (node %d)", (int) m + 1);

    // the rule's nodes in v: 0, +-h, ... within [-V, V]
    const int J = (int) std::floor(V / h + 1e-9);
    const int nv = 2 * J + 1;
    double *sv = (double *) R_alloc(nv, sizeof(double));
    double *lw = (double *) R_alloc(nv, sizeof(double));
    for (int j = 0; j < nv; j++) {
        const double v = (j - J) * h;
        sv[j] = std::sinh(v);
        lw[j] = std::log(h * std::cosh(v));
    }
    const double logRoot2Pi = 0.5 * std::log(2 * M_PI);

    SEXP out, sums = R_NilValue, logI = R_NilValue, mean = R_NilValue, second = R_NilValue;
    if (mom) {
        out = PROTECT(Rf_allocVector(VECSXP, 3));
        logI = Rf_allocMatrix(REALSXP, (int) M, (int) k);
        SET_VECTOR_ELT(out, 0, logI);
        mean = Rf_allocMatrix(REALSXP, (int) M, (int) k);
        SET_VECTOR_ELT(out, 1, mean);
        second = Rf_allocMatrix(REALSXP, (int) M, (int) k);
        SET_VECTOR_ELT(out, 2, second);
    } else {
        out = PROTECT(Rf_allocVector(REALSXP, M));
        sums = out;
        for (R_xlen_t m = 0; m < M; m++) REAL(sums)[m] = 0;
    }
    double *lg = (double *) R_alloc(nv, sizeof(double));
    double *dd = (double *) R_alloc(nv, sizeof(double));
    for (R_xlen_t i = 0; i < k; i++) {
        R_CheckUserInterrupt();
        const double ctr = cv[i], sd = wv[i], s2 = sd * sd;
        CaseTable T = {vals + (R_xlen_t) G * i, G, ctr - W * sd, ctr + W * sd,
                       2 * W * sd / (G - 1), sl[i], sl[k + i], 0.5 / s2};
        for (R_xlen_t m = 0; m < M; m++) {
            const double t = tauv[m], u = muv[m];
            double value = R_NegInf, e1 = NA_REAL, e2 = NA_REAL;
            if (std::isfinite(t)) {
                const double den = s2 + t * t;
                const double ratio = std::sqrt(s2 / den);          // w / tau
                const double w = t * ratio;
                const double shift = (ctr - u) * t / den;          // (c - mu) / tau
                const double c = u + (ctr - u) * t * t / den;
                double top = R_NegInf;
                for (int j = 0; j < nv; j++) {
                    const double d = c + w * sv[j];
                    const double z = shift + ratio * sv[j];
                    double l = tableValue(T, d) - 0.5 * z * z - logRoot2Pi + lw[j] +
                        std::log(ratio);
                    if (!std::isfinite(d) || std::isnan(l)) l = R_NegInf;
                    lg[j] = l;
                    dd[j] = d;
                    if (l > top) top = l;
                }
                if (top > R_NegInf) {
                    double s = 0, s1 = 0, s2m = 0;
                    for (int j = 0; j < nv; j++) {
                        const double e = std::exp(lg[j] - top);
                        s += e;
                        s1 += e * dd[j];
                        s2m += e * dd[j] * dd[j];
                    }
                    value = top + std::log(s);
                    e1 = s1 / s;
                    e2 = s2m / s;
                }
            }
            if (mom) {
                REAL(logI)[m + M * i] = value;
                REAL(mean)[m + M * i] = e1;
                REAL(second)[m + M * i] = e2;
            } else {
                REAL(sums)[m] += value;
            }
        }
    }
    UNPROTECT(1);
    return out;
}
