// random_effects.cpp: the inner integrals of the random-effects level model
// (see random_effects.h), one case at a time over all outer nodes.
#include "random_effects.h"
#include <cmath>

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

} // namespace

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
