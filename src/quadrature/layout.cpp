// layout.cpp: the observed values standardised and the variation checks of
// a series, each in a pass or two over the values (layout.h).
#include "layout.h"
#include <cmath>

static void checkSeriesArgs(SEXP y, SEXP phase, R_xlen_t N)
{
    argRealArray(y, "y");
    argIntArray(phase, "phase");
    checkLength(phase, "phase", N, "one per value of `y` (%lld)", (long long) N);
}

extern "C" SEXP RquadLayout(SEXP y, SEXP units, SEXP phase)
{
    const R_xlen_t N = Rf_xlength(y);
    checkSeriesArgs(y, phase, N);
    const double *yv = REAL(y), *uv = argRealArray(units, "units");
    checkLength(units, "units", N, "one per value of `y` (%lld)", (long long) N);
    const int *pv = INTEGER(phase);
    R_xlen_t n = 0;
    double m0 = 0.0;
    bool whole = true;
    for (R_xlen_t i = 0; i < N; i++) {
        if (ISNAN(yv[i])) continue;
        n++;
        const double a = std::fabs(yv[i]);
        if (a > m0) m0 = a;
        const double u = uv[i], au = std::fabs(u);
        if (!(std::fabs(u - std::nearbyint(u)) < 1e-8 * (au > 1.0 ? au : 1.0))) whole = false;
    }
    checkAtLeast((int) (n < 2 ? n : 2), "the number of observed values", 2, "a standard deviation");
    if (!(m0 > 0.0)) Rf_error("`y` has no variation: every observed value is 0");
    const char *names[] = {"y", "phase", "units", "centre", "scale", "x", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP z = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 0, z);
    SEXP ph = Rf_allocVector(INTSXP, n);
    SET_VECTOR_ELT(out, 1, ph);
    SEXP un = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 2, un);
    SEXP xc = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 5, xc);
    double *zv = REAL(z), *unv = REAL(un), *xv = REAL(xc);
    int *phv = INTEGER(ph);
    R_xlen_t k = 0;
    long double sum = 0.0;
    for (R_xlen_t i = 0; i < N; i++) {
        if (ISNAN(yv[i])) continue;
        zv[k] = yv[i] / m0;
        sum += zv[k];
        phv[k] = pv[i];
        xv[k] = pv[i] != 0 ? 0.5 : -0.5;
        unv[k] = whole ? std::nearbyint(uv[i]) : uv[i];
        k++;
    }
    // mean(y / m0) as R's mean() refines it, then the centred values with
    // their own mean (about 1e-17: one long double sum) and sum of squares
    sum /= n;
    long double t = 0.0;
    for (R_xlen_t i = 0; i < n; i++) t += zv[i] - sum;
    const double mz = (double) (sum + t / n);
    long double sumz = 0.0;
    for (R_xlen_t i = 0; i < n; i++) {
        zv[i] -= mz;
        sumz += zv[i];
    }
    const double mzz = (double) (sumz / n);
    long double ss = 0.0;
    for (R_xlen_t i = 0; i < n; i++) {
        const double d = zv[i] - mzz;
        ss += d * d;
    }
    const double sz = std::sqrt((double) ss / (double) (n - 1));
    for (R_xlen_t i = 0; i < n; i++) zv[i] /= sz;
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(mz * m0));
    SET_VECTOR_ELT(out, 4, Rf_ScalarReal(sz * m0));
    UNPROTECT(1);
    return out;
}

extern "C" SEXP RseriesVariation(SEXP y, SEXP phase)
{
    const R_xlen_t N = Rf_xlength(y);
    checkSeriesArgs(y, phase, N);
    const double *yv = REAL(y);
    const int *pv = INTEGER(phase);
    double size = 0.0, lo = R_PosInf, hi = R_NegInf;
    R_xlen_t n = 0;
    for (R_xlen_t i = 0; i < N; i++) {
        if (ISNAN(yv[i])) continue;
        n++;
        const double a = std::fabs(yv[i]);
        if (a > size) size = a;
        if (yv[i] < lo) lo = yv[i];
        if (yv[i] > hi) hi = yv[i];
    }
    // (a check against a tolerance: plain double sums, y / size as a product)
    double res = 0.0;
    if (size > 0.0) {
        const double inv = 1.0 / size;
        double s[2] = {0.0, 0.0};
        R_xlen_t c[2] = {0, 0};
        for (R_xlen_t i = 0; i < N; i++) {
            if (ISNAN(yv[i])) continue;
            const int p = pv[i] != 0;
            s[p] += yv[i] * inv;
            c[p]++;
        }
        const double m[2] = {c[0] ? s[0] / c[0] : 0.0, c[1] ? s[1] / c[1] : 0.0};
        double ss = 0.0;
        for (R_xlen_t i = 0; i < N; i++) {
            if (ISNAN(yv[i])) continue;
            const double d = yv[i] * inv - m[pv[i] != 0];
            ss += d * d;
        }
        res = std::sqrt(ss);
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 4));
    REAL(out)[0] = size;
    REAL(out)[1] = hi - lo;
    REAL(out)[2] = res;
    REAL(out)[3] = (double) n;
    UNPROTECT(1);
    return out;
}

extern "C" SEXP RseriesTimes(SEXP time, SEXP phase)
{
    const double *tv = argRealArray(time, "time");
    const R_xlen_t N = Rf_xlength(time);
    const int *pv = argIntArray(phase, "phase");
    const R_xlen_t np = Rf_xlength(phase);
    int status = 0;
    for (R_xlen_t i = 0; i < N; i++)
        if (!std::isfinite(tv[i])) {
            status = 1;
            break;
        }
    if (status == 0)
        for (R_xlen_t i = 1; i < N; i++)
            if (!(tv[i] - tv[i - 1] > 0.0)) {
                status = 2;
                break;
            }
    R_xlen_t nEnds = 0;
    for (R_xlen_t i = 1; i < np; i++) nEnds += pv[i] != pv[i - 1];
    const char *names[] = {"status", "ends", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
    SEXP ends = Rf_allocVector(INTSXP, nEnds);
    SET_VECTOR_ELT(out, 1, ends);
    R_xlen_t k = 0;
    for (R_xlen_t i = 1; i < np; i++)
        if (pv[i] != pv[i - 1]) INTEGER(ends)[k++] = (int) i;
    UNPROTECT(1);
    return out;
}
