// prepare.cpp: a two-phase series read, checked, summarised and laid out
// (prepare.h). Every loop streams over the values once; nothing but the
// outputs is allocated, and every output is allocated before the first
// loop, so no R call can raise an error while a loop's state is alive.
// NA and NaN are told by std::isnan: R's ISNAN is an out-of-line call in
// C++, which costs more than the rest of these loops together.
#include "prepare.h"
#include "args.h"
#include <cmath>

namespace {

// The exact scaling by 2^-exponent as two factors, each a power of two that
// is a normal double for every exponent a finite double can have (from -1073
// to 1024): y * lo * hi loses no digit where the result is normal.
struct PowerScale {
    double lo, hi;
};

PowerScale powerScale(int exponent)
{
    const int half = -exponent / 2;
    return {std::ldexp(1.0, half), std::ldexp(1.0, -exponent - half)};
}

// u rounded to the nearest whole number, ties to even (as R's round() and
// nearbyint() in the default rounding mode), without a call into the maths
// library: it runs once per time point.
inline double roundEven(double u)
{
    const double whole = 4503599627370496.0;  // 2^52: every double beyond is whole
    if (!(std::fabs(u) < whole)) return u;
    const long long t = (long long) u;  // truncated towards 0
    const double f = u - (double) t;    // exact
    if (f > 0.5 || (f == 0.5 && (t & 1))) return (double) (t + 1);
    if (f < -0.5 || (f == -0.5 && (t & 1))) return (double) (t - 1);
    return (double) t;
}

// R's is_whole() test of one time point: within 1e-8 of its rounded value,
// relative beyond 1.
inline bool nearWhole(double u, double rounded)
{
    const double a = std::fabs(u);
    return std::fabs(u - rounded) < 1e-8 * (a > 1.0 ? a : 1.0);
}

// The moments of all observed values from those of the two phases (the
// pairwise update of Chan, Golub and LeVeque): mean and sum of squared
// deviations, in the scaled units of m.
struct Pooled {
    R_xlen_t n;
    double mean, ss;
};

Pooled pooled(const PhaseMoments &m)
{
    const R_xlen_t n = m.n[0] + m.n[1];
    if (n == 0) return {0, 0.0, 0.0};
    const double w0 = (double) m.n[0] / (double) n, w1 = (double) m.n[1] / (double) n;
    const double d = m.mean[1] - m.mean[0];
    return {n, m.mean[0] + w1 * d, m.ss[0] + m.ss[1] + d * d * w0 * (double) m.n[1]};
}

// The counts and extremes of the values of one scan.
struct Counts {
    R_xlen_t observed[2], missing[2];
    double size, lo, hi;
};

// One part of a series read in place: its values written to dst (unless dst
// is the part itself), the phase of each (phaseIn, or the constant p when
// phaseIn is NULL) written to phaseOut (when not NULL), the counts and
// extremes updated. Returns the first NaN's position (from 1; 0 when none)
// and sets *infinite when a value is infinite. Integer and logical parts
// give NA for NA_INTEGER.
R_xlen_t scanPart(SEXP part, double *dst, const int *phaseIn, int *phaseOut, int p,
                  Counts &c, bool *infinite)
{
    const R_xlen_t n = XLENGTH(part);
    const double *dv = TYPEOF(part) == REALSXP ? REAL(part) : nullptr;
    const int *iv = dv ? nullptr : (TYPEOF(part) == INTSXP ? INTEGER(part) : LOGICAL(part));
    R_xlen_t firstNaN = 0;
    for (R_xlen_t i = 0; i < n; i++) {
        const double v = dv ? dv[i] : (iv[i] == NA_INTEGER ? NA_REAL : (double) iv[i]);
        if (dst != dv) dst[i] = v;
        const int q = phaseIn ? (phaseIn[i] != 0) : p;
        if (phaseOut) phaseOut[i] = q;
        if (std::isnan(v)) {
            c.missing[q]++;
            if (firstNaN == 0 && !R_IsNA(v)) firstNaN = i + 1;
            continue;
        }
        if (!std::isfinite(v)) {
            *infinite = true;
            continue;
        }
        c.observed[q]++;
        const double a = std::fabs(v);
        if (a > c.size) c.size = a;
        if (v < c.lo) c.lo = v;
        if (v > c.hi) c.hi = v;
    }
    return firstNaN;
}

void checkValues(SEXP x, const char *name)
{
    const int t = TYPEOF(x);
    if (t != REALSXP && t != INTSXP && t != LGLSXP)
        Rf_error("`%s` must be a double, integer or logical vector, not %s", name,
                 Rf_type2char(TYPEOF(x)));
}

void checkSameLength(SEXP x, const char *name, R_xlen_t N)
{
    if (XLENGTH(x) != N)
        Rf_error("`%s` has %lld elements, needs one per value of `y` (%lld)", name,
                 (long long) XLENGTH(x), (long long) N);
}

int flagArg(SEXP x, const char *name)
{
    if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
        Rf_error("`%s` must be TRUE or FALSE", name);
    return LOGICAL(x)[0];
}

} // namespace

PhaseMoments phaseMoments(const double *y, const int *phase, R_xlen_t N, double size)
{
    PhaseMoments m;
    std::frexp(size, &m.exponent);
    const PowerScale f = powerScale(m.exponent);
    m.shift = 0.0;
    for (R_xlen_t i = 0; i < N; i++)
        if (!std::isnan(y[i])) {
            m.shift = y[i] * f.lo * f.hi;
            break;
        }
    const double k = m.shift;
    // the means: plain sums, corrected in the second pass
    double s0 = 0.0, s1 = 0.0;
    R_xlen_t n0 = 0, n1 = 0;
    for (R_xlen_t i = 0; i < N; i++) {
        if (std::isnan(y[i])) continue;
        const double v = y[i] * f.lo * f.hi - k;
        if (phase[i] != 0) {
            s1 += v;
            n1++;
        } else {
            s0 += v;
            n0++;
        }
    }
    const double m0 = n0 ? s0 / (double) n0 : 0.0, m1 = n1 ? s1 / (double) n1 : 0.0;
    // the deviations: sum d^2 - (sum d)^2 / n, the mean moved by sum d / n
    double d0 = 0.0, d1 = 0.0, q0 = 0.0, q1 = 0.0;
    for (R_xlen_t i = 0; i < N; i++) {
        if (std::isnan(y[i])) continue;
        const double v = y[i] * f.lo * f.hi - k;
        if (phase[i] != 0) {
            const double d = v - m1;
            d1 += d;
            q1 += d * d;
        } else {
            const double d = v - m0;
            d0 += d;
            q0 += d * d;
        }
    }
    m.n[0] = n0;
    m.n[1] = n1;
    m.mean[0] = n0 ? m0 + d0 / (double) n0 : 0.0;
    m.mean[1] = n1 ? m1 + d1 / (double) n1 : 0.0;
    m.ss[0] = n0 ? std::fmax(q0 - d0 * d0 / (double) n0, 0.0) : 0.0;
    m.ss[1] = n1 ? std::fmax(q1 - d1 * d1 / (double) n1, 0.0) : 0.0;
    return m;
}

extern "C" SEXP RseriesPrepare(SEXP y1, SEXP y2, SEXP phase, SEXP copy)
{
    checkValues(y1, "y1");
    const bool twoParts = !Rf_isNull(y2);
    const R_xlen_t n1 = XLENGTH(y1), n2 = twoParts ? XLENGTH(y2) : 0, N = n1 + n2;
    if (twoParts) {
        checkValues(y2, "y2");
        if (!Rf_isNull(phase))
            Rf_error("`phase` must be NULL with two parts (the phases are those of y1 and y2)");
    } else {
        argIntArray(phase, "phase");
        checkSameLength(phase, "phase", N);
    }
    const bool write = twoParts || flagArg(copy, "copy") || TYPEOF(y1) != REALSXP;

    const char *names[] = {"y", "phase", "nan", "infinite", "observed", "missing", "size",
                           "range", "residual", "centre", "scale", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP y = write ? Rf_allocVector(REALSXP, N) : y1;
    SET_VECTOR_ELT(out, 0, y);
    SEXP ph = twoParts ? Rf_allocVector(INTSXP, N) : phase;
    SET_VECTOR_ELT(out, 1, ph);
    SEXP nan, infinite, observed, missing;
    SET_VECTOR_ELT(out, 2, nan = Rf_allocVector(REALSXP, 2));
    SET_VECTOR_ELT(out, 3, infinite = Rf_allocVector(LGLSXP, 2));
    SET_VECTOR_ELT(out, 4, observed = Rf_allocVector(REALSXP, 2));
    SET_VECTOR_ELT(out, 5, missing = Rf_allocVector(REALSXP, 2));
    SEXP stats[5];
    for (int k = 0; k < 5; k++) SET_VECTOR_ELT(out, 6 + k, stats[k] = Rf_allocVector(REALSXP, 1));

    Counts c = {{0, 0}, {0, 0}, 0.0, R_PosInf, R_NegInf};
    bool inf[2] = {false, false};
    double *yv = REAL(y);
    int *pv = INTEGER(ph);
    REAL(nan)[0] = (double) scanPart(y1, yv, twoParts ? nullptr : INTEGER(phase),
                                     twoParts ? pv : nullptr, 0, c, &inf[0]);
    REAL(nan)[1] = twoParts ? (double) scanPart(y2, yv + n1, nullptr, pv + n1, 1, c, &inf[1]) : 0.0;
    for (int k = 0; k < 2; k++) {
        LOGICAL(infinite)[k] = inf[k];
        REAL(observed)[k] = (double) c.observed[k];
        REAL(missing)[k] = (double) c.missing[k];
    }
    REAL(stats[0])[0] = c.size;
    REAL(stats[1])[0] = c.hi - c.lo;
    double residual = NA_REAL, centre = NA_REAL, scale = NA_REAL;
    const bool clean = REAL(nan)[0] == 0.0 && REAL(nan)[1] == 0.0 && !inf[0] && !inf[1];
    if (clean && c.size > 0.0) {
        const PhaseMoments m = phaseMoments(yv, pv, N, c.size);
        const Pooled all = pooled(m);
        // y / size is the scaled value over the mantissa of size
        residual = std::sqrt(m.ss[0] + m.ss[1]) / std::ldexp(c.size, -m.exponent);
        centre = std::ldexp(m.shift + all.mean, m.exponent);
        if (all.n >= 2) scale = std::ldexp(std::sqrt(all.ss / (double) (all.n - 1)), m.exponent);
    }
    REAL(stats[2])[0] = residual;
    REAL(stats[3])[0] = centre;
    REAL(stats[4])[0] = scale;
    UNPROTECT(1);
    return out;
}

extern "C" SEXP RseriesLayout(SEXP y, SEXP units, SEXP phase, SEXP observedOnly)
{
    const double *yv = argRealArray(y, "y");
    const R_xlen_t N = XLENGTH(y);
    const double *uv = argRealArray(units, "units");
    checkSameLength(units, "units", N);
    const int *pv = argIntArray(phase, "phase");
    checkSameLength(phase, "phase", N);
    const bool only = flagArg(observedOnly, "observed_only");

    // the observed values' count and size, whether the time points given
    // back are whole (and already exactly so)
    R_xlen_t n = 0;
    double size = 0.0;
    bool finite = true, whole = true, exact = true;
    for (R_xlen_t i = 0; i < N; i++) {
        const bool observed = !std::isnan(yv[i]);
        if (observed) {
            n++;
            const double a = std::fabs(yv[i]);
            if (a > size) size = a;
            if (!std::isfinite(a)) finite = false;
        }
        if (observed || !only) {
            const double r = roundEven(uv[i]);
            if (!nearWhole(uv[i], r)) whole = false;
            if (r != uv[i]) exact = false;
        }
    }
    checkAtLeast((int) (n < 2 ? n : 2), "the number of observed values", 2, "a standard deviation");
    if (!finite) Rf_error("`y` must be finite where it is observed");
    if (!(size > 0.0)) Rf_error("`y` has no variation: every observed value is 0");
    const PhaseMoments m = phaseMoments(yv, pv, N, size);
    const Pooled all = pooled(m);
    const double sd = std::sqrt(all.ss / (double) (n - 1));
    const PowerScale f = powerScale(m.exponent);

    const R_xlen_t nOut = only ? n : N;
    const bool samePhase = nOut == N, sameUnits = nOut == N && (!whole || exact);
    const char *names[] = {"y", "phase", "units", "centre", "scale", "x", "equally_spaced", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP z, ph, un, xc;
    SET_VECTOR_ELT(out, 0, z = Rf_allocVector(REALSXP, nOut));
    SET_VECTOR_ELT(out, 1, ph = samePhase ? phase : Rf_allocVector(INTSXP, nOut));
    SET_VECTOR_ELT(out, 2, un = sameUnits ? units : Rf_allocVector(REALSXP, nOut));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(std::ldexp(m.shift + all.mean, m.exponent)));
    SET_VECTOR_ELT(out, 4, Rf_ScalarReal(std::ldexp(sd, m.exponent)));
    SET_VECTOR_ELT(out, 5, xc = Rf_allocVector(REALSXP, nOut));
    SEXP spaced = Rf_allocVector(LGLSXP, 1);
    SET_VECTOR_ELT(out, 6, spaced);
    double *zv = REAL(z), *xv = REAL(xc);
    int *phv = samePhase ? nullptr : INTEGER(ph);
    double *unv = sameUnits ? nullptr : REAL(un);
    bool unitGaps = whole;
    double previous = 0.0;
    R_xlen_t k = 0;
    for (R_xlen_t i = 0; i < N; i++) {
        const bool observed = !std::isnan(yv[i]);
        if (only && !observed) continue;
        zv[k] = observed ? ((yv[i] * f.lo * f.hi - m.shift) - all.mean) / sd : NA_REAL;
        xv[k] = pv[i] != 0 ? 0.5 : -0.5;
        if (phv) phv[k] = pv[i];
        const double u = whole ? roundEven(uv[i]) : uv[i];
        if (unv) unv[k] = u;
        if (k > 0 && u - previous != 1.0) unitGaps = false;
        previous = u;
        k++;
    }
    LOGICAL(spaced)[0] = unitGaps;
    UNPROTECT(1);
    return out;
}

extern "C" SEXP RseriesLineResidual(SEXP y, SEXP phase, SEXP units)
{
    const double *yv = argRealArray(y, "y");
    const R_xlen_t N = XLENGTH(y);
    const int *pv = argIntArray(phase, "phase");
    checkSameLength(phase, "phase", N);
    const double *tv = argRealArray(units, "units");
    checkSameLength(units, "units", N);
    double size = 0.0, first = R_NaReal;
    for (R_xlen_t i = 0; i < N; i++)
        if (!std::isnan(yv[i])) {
            if (std::isnan(first)) first = yv[i];
            if (std::fabs(yv[i]) > size) size = std::fabs(yv[i]);
        }
    if (!(size > 0.0) || !std::isfinite(size))
        Rf_error("`y` must have a finite observed value other than 0");
    int exponent;
    std::frexp(size, &exponent);
    const PowerScale f = powerScale(exponent);
    // v = the scaled value less the first one (as phaseMoments): per phase
    // the means of v and t, then the centred cross moments with the means
    // corrected (the two-pass formula), then the residuals
    const double k = first * f.lo * f.hi;
    double n[2] = {0.0, 0.0}, sv[2] = {0.0, 0.0}, st[2] = {0.0, 0.0};
    for (R_xlen_t i = 0; i < N; i++) {
        if (std::isnan(yv[i])) continue;
        const int p = pv[i] != 0;
        n[p] += 1.0;
        sv[p] += yv[i] * f.lo * f.hi - k;
        st[p] += tv[i];
    }
    double mv[2], mt[2];
    for (int p = 0; p < 2; p++) {
        if (n[p] < 2.0) Rf_error("each phase needs at least 2 observed values");
        mv[p] = sv[p] / n[p];
        mt[p] = st[p] / n[p];
    }
    double dv[2] = {0.0, 0.0}, dt[2] = {0.0, 0.0}, tt[2] = {0.0, 0.0}, tv2[2] = {0.0, 0.0};
    for (R_xlen_t i = 0; i < N; i++) {
        if (std::isnan(yv[i])) continue;
        const int p = pv[i] != 0;
        const double a = (yv[i] * f.lo * f.hi - k) - mv[p], b = tv[i] - mt[p];
        dv[p] += a;
        dt[p] += b;
        tt[p] += b * b;
        tv2[p] += b * a;
    }
    double slope[2];
    for (int p = 0; p < 2; p++) {
        const double stt = tt[p] - dt[p] * dt[p] / n[p];
        if (!(stt > 0.0)) Rf_error("each phase needs observed values at 2 distinct time points");
        slope[p] = (tv2[p] - dt[p] * dv[p] / n[p]) / stt;
        mv[p] += dv[p] / n[p];
        mt[p] += dt[p] / n[p];
    }
    double ss = 0.0;
    for (R_xlen_t i = 0; i < N; i++) {
        if (std::isnan(yv[i])) continue;
        const int p = pv[i] != 0;
        const double r = ((yv[i] * f.lo * f.hi - k) - mv[p]) - slope[p] * (tv[i] - mt[p]);
        ss += r * r;
    }
    return Rf_ScalarReal(std::sqrt(ss) / std::ldexp(size, -exponent));
}

namespace {

// The codes of the values v[0 .. n-1] (by ==) among their first max
// distinct ones, kinds written to first[] as positions from 1: the number of
// kinds, or -1 when there are more.
template <typename T>
int valueCodes(const T *v, R_xlen_t n, int max, int *code, double *first)
{
    int kinds = 0;
    T seen[64];
    int last = 0;  // the kind of the previous element: runs are the rule
    for (R_xlen_t i = 0; i < n; i++) {
        const T a = v[i];
        int k;
        if (kinds > 0 && a == seen[last]) {
            k = last;
        } else {
            for (k = 0; k < kinds; k++)
                if (a == seen[k]) break;
            if (k == kinds) {
                if (kinds == max) return -1;
                seen[kinds] = a;
                first[kinds] = (double) (i + 1);
                kinds++;
            }
        }
        code[i] = k;
        last = k;
    }
    return kinds;
}

} // namespace

extern "C" SEXP RvalueCodes(SEXP x, SEXP maxKinds)
{
    const int max = argInt(maxKinds, "max_kinds");
    if (max < 1 || max > 64) Rf_error("`max_kinds` = %d, needs 1 to 64", max);
    const int t = TYPEOF(x);
    if (t != INTSXP && t != LGLSXP && t != REALSXP && t != STRSXP)
        Rf_error("`x` must be an integer, logical, double or character vector, not %s",
                 Rf_type2char(TYPEOF(x)));
    const R_xlen_t n = XLENGTH(x);
    SEXP code = PROTECT(Rf_allocVector(INTSXP, n));
    double first[64];
    int kinds;
    if (t == REALSXP) kinds = valueCodes(REAL(x), n, max, INTEGER(code), first);
    else if (t == STRSXP) kinds = valueCodes(STRING_PTR_RO(x), n, max, INTEGER(code), first);
    else kinds = valueCodes(t == INTSXP ? INTEGER(x) : LOGICAL(x), n, max, INTEGER(code), first);
    if (kinds < 0) {
        UNPROTECT(1);
        return R_NilValue;
    }
    const char *names[] = {"code", "first", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, code);
    SEXP f = Rf_allocVector(REALSXP, kinds);
    SET_VECTOR_ELT(out, 1, f);
    for (int k = 0; k < kinds; k++) REAL(f)[k] = first[k];
    UNPROTECT(2);
    return out;
}
