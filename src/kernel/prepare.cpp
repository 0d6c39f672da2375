// prepare.cpp: a two-phase series read, checked, summarised and laid out
// (prepare.h). Every loop streams over the values once; nothing but the
// outputs is allocated, and every output is allocated before the first
// loop, so no R call can raise an error while a loop's state is alive.
// NA and NaN are told by std::isnan: R's ISNAN is an out-of-line call in
// C++, which costs more than the rest of these loops together.
#include "prepare.h"
#include "args.h"
#include <climits>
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

// The counts and extremes of the values of one scan, and its first sums
// for phaseMoments.
struct Counts {
    R_xlen_t observed[2], missing[2];
    double size, lo, hi;
    FirstSums sums;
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
    // (the counts and extremes in local scalars for the loop: through the
    // reference every update would wait on the last one's store)
    R_xlen_t obs0 = 0, obs1 = 0, miss0 = 0, miss1 = 0;
    double size = c.size, lo = c.lo, hi = c.hi, sum0 = 0.0, sum1 = 0.0;
    double shift = c.sums.shift;
    bool inf = false, shifted = c.observed[0] + c.observed[1] > 0;
    for (R_xlen_t i = 0; i < n; i++) {
        const double v = dv ? dv[i] : (iv[i] == NA_INTEGER ? NA_REAL : (double) iv[i]);
        if (dst != dv) dst[i] = v;
        const int q = phaseIn ? (phaseIn[i] != 0) : p;
        if (phaseOut) phaseOut[i] = q;
        if (std::isnan(v)) {
            if (q) miss1++;
            else miss0++;
            if (firstNaN == 0 && !R_IsNA(v)) firstNaN = i + 1;
            continue;
        }
        if (!std::isfinite(v)) {
            inf = true;
            continue;
        }
        if (!shifted) {
            shift = v;
            shifted = true;
        }
        if (q) {
            obs1++;
            sum1 += v - shift;
        } else {
            obs0++;
            sum0 += v - shift;
        }
        const double a = std::fabs(v);
        if (a > size) size = a;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    c.observed[0] += obs0;
    c.observed[1] += obs1;
    c.missing[0] += miss0;
    c.missing[1] += miss1;
    c.size = size;
    c.lo = lo;
    c.hi = hi;
    c.sums.n[0] = c.observed[0];
    c.sums.n[1] = c.observed[1];
    c.sums.sum[0] += sum0;
    c.sums.sum[1] += sum1;
    c.sums.shift = shift;
    if (inf) *infinite = true;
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

// One phase's sums for its least-squares line of v on t: the first pass's
// sums, the means, the second pass's centred moments, the fit.
struct LineSums {
    double n = 0.0, v = 0.0, t = 0.0, mv = 0.0, mt = 0.0;
    double dv = 0.0, dt = 0.0, tt = 0.0, tv = 0.0, slope = 0.0;
    void centre()
    {
        mv = v / n;
        mt = t / n;
    }
    // the slope from the corrected moments and the means moved by the
    // second pass's mean deviations; false when the times do not vary
    bool fit()
    {
        const double stt = tt - dt * dt / n;
        if (!(stt > 0.0)) return false;
        slope = (tv - dt * dv / n) / stt;
        mv += dv / n;
        mt += dt / n;
        return true;
    }
};

// A series as its arguments give it: y (N doubles), units (N doubles) and
// phase (N integers), types and lengths checked.
struct SeriesArgs {
    const double *y, *units;
    const int *phase;
    R_xlen_t N;
};

SeriesArgs seriesArgs(SEXP y, SEXP units, SEXP phase)
{
    const double *yv = argRealArray(y, "y");
    const R_xlen_t N = XLENGTH(y);
    const double *uv = argRealArray(units, "units");
    checkSameLength(units, "units", N);
    const int *pv = argIntArray(phase, "phase");
    checkSameLength(phase, "phase", N);
    return {yv, uv, pv, N};
}

int flagArg(SEXP x, const char *name)
{
    if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
        Rf_error("`%s` must be TRUE or FALSE", name);
    return LOGICAL(x)[0];
}

} // namespace

PhaseMoments phaseMoments(const double *y, const int *phase, R_xlen_t N, double size,
                          const FirstSums *first)
{
    PhaseMoments m;
    double s0 = 0.0, s1 = 0.0;
    R_xlen_t n0 = 0, n1 = 0;
    const bool plain = first && size >= PLAIN_SIZE_MIN && size <= PLAIN_SIZE_MAX;
    if (plain) {
        m.exponent = 0;
        m.shift = first->shift;
        n0 = first->n[0];
        n1 = first->n[1];
        s0 = first->sum[0];
        s1 = first->sum[1];
    } else {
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
    }
    const PowerScale f = powerScale(m.exponent);
    const double k = m.shift;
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

extern "C" SEXP RseriesPrepare(SEXP y1, SEXP y2, SEXP phase, SEXP copy, SEXP moments)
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
    const bool summarise = flagArg(moments, "moments");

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

    Counts c = {{0, 0}, {0, 0}, 0.0, R_PosInf, R_NegInf, {{0, 0}, {0.0, 0.0}, 0.0}};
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
    if (summarise && clean && c.size > 0.0) {
        const PhaseMoments m = phaseMoments(yv, pv, N, c.size, &c.sums);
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
    const SeriesArgs a = seriesArgs(y, units, phase);
    const double *yv = a.y, *uv = a.units;
    const int *pv = a.phase;
    const R_xlen_t N = a.N;
    const bool only = flagArg(observedOnly, "observed_only");

    // the observed values' count and size, whether the time points given
    // back are whole (and already exactly so)
    R_xlen_t n = 0, n0 = 0;
    double size = 0.0, shift = 0.0, sum0 = 0.0, sum1 = 0.0;
    bool finite = true, whole = true, exact = true;
    for (R_xlen_t i = 0; i < N; i++) {
        const bool observed = !std::isnan(yv[i]);
        if (observed) {
            if (n == 0) shift = yv[i];
            n++;
            const double a = std::fabs(yv[i]);
            if (a > size) size = a;
            if (!std::isfinite(a)) finite = false;
            if (pv[i] != 0) {
                sum1 += yv[i] - shift;
            } else {
                sum0 += yv[i] - shift;
                n0++;
            }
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
    const FirstSums first = {{n0, n - n0}, {sum0, sum1}, shift};
    const PhaseMoments m = phaseMoments(yv, pv, N, size, &first);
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
    const SeriesArgs a = seriesArgs(y, units, phase);
    const double *yv = a.y, *tv = a.units;
    const int *pv = a.phase;
    const R_xlen_t N = a.N;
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
    // corrected (the two-pass formula), then the residuals. (Each phase's
    // sums in their own scalars, copied in and out of LineSums around each
    // pass: sums reached through a reference or an index chain every
    // update through memory, four times slower.)
    const double k = first * f.lo * f.hi, g = f.lo * f.hi;
    LineSums s0, s1;
    {
        double n0 = 0.0, n1 = 0.0, v0 = 0.0, v1 = 0.0, t0 = 0.0, t1 = 0.0;
        for (R_xlen_t i = 0; i < N; i++) {
            if (std::isnan(yv[i])) continue;
            const double v = yv[i] * g - k;
            if (pv[i] != 0) {
                n1 += 1.0;
                v1 += v;
                t1 += tv[i];
            } else {
                n0 += 1.0;
                v0 += v;
                t0 += tv[i];
            }
        }
        s0.n = n0; s0.v = v0; s0.t = t0;
        s1.n = n1; s1.v = v1; s1.t = t1;
    }
    if (s0.n < 2.0 || s1.n < 2.0) Rf_error("each phase needs at least 2 observed values");
    s0.centre();
    s1.centre();
    {
        const double mv0 = s0.mv, mt0 = s0.mt, mv1 = s1.mv, mt1 = s1.mt;
        double dv0 = 0.0, dt0 = 0.0, tt0 = 0.0, tv0 = 0.0;
        double dv1 = 0.0, dt1 = 0.0, tt1 = 0.0, tv1 = 0.0;
        for (R_xlen_t i = 0; i < N; i++) {
            if (std::isnan(yv[i])) continue;
            const double v = yv[i] * g - k;
            if (pv[i] != 0) {
                const double a = v - mv1, b = tv[i] - mt1;
                dv1 += a; dt1 += b; tt1 += b * b; tv1 += b * a;
            } else {
                const double a = v - mv0, b = tv[i] - mt0;
                dv0 += a; dt0 += b; tt0 += b * b; tv0 += b * a;
            }
        }
        s0.dv = dv0; s0.dt = dt0; s0.tt = tt0; s0.tv = tv0;
        s1.dv = dv1; s1.dt = dt1; s1.tt = tt1; s1.tv = tv1;
    }
    if (!s0.fit() || !s1.fit())
        Rf_error("each phase needs observed values at 2 distinct time points");
    double ss0 = 0.0, ss1 = 0.0;
    {
        const double mv0 = s0.mv, mt0 = s0.mt, b0 = s0.slope;
        const double mv1 = s1.mv, mt1 = s1.mt, b1 = s1.slope;
        for (R_xlen_t i = 0; i < N; i++) {
            if (std::isnan(yv[i])) continue;
            const double v = yv[i] * g - k;
            if (pv[i] != 0) {
                const double r = (v - mv1) - b1 * (tv[i] - mt1);
                ss1 += r * r;
            } else {
                const double r = (v - mv0) - b0 * (tv[i] - mt0);
                ss0 += r * r;
            }
        }
    }
    const double ss = ss0 + ss1;
    return Rf_ScalarReal(std::sqrt(ss) / std::ldexp(size, -exponent));
}

extern "C" SEXP RtrendDesign(SEXP phase, SEXP units, SEXP boundary)
{
    const int *pv = argIntArray(phase, "phase");
    const R_xlen_t N = XLENGTH(phase);
    const double *uv = argRealArray(units, "units");
    if (XLENGTH(units) != N)
        Rf_error("`units` has %lld elements, needs one per phase (%lld)",
                 (long long) XLENGTH(units), (long long) N);
    const double b = argRealFirst(boundary, "boundary");
    if (N > INT_MAX) Rf_error("the design has %lld rows, more than a matrix can", (long long) N);
    SEXP X = PROTECT(Rf_allocMatrix(REALSXP, (int) N, 4));
    double *x = REAL(X);
    for (R_xlen_t i = 0; i < N; i++) {
        const double c = pv[i] != 0 ? 0.5 : -0.5, t = uv[i] - b;
        x[i] = 1.0;
        x[i + N] = c;
        x[i + 2 * N] = t;
        x[i + 3 * N] = c * t;
    }
    UNPROTECT(1);
    return X;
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
