// Reading and checking the arguments of the .Call entry points. Every check
// raises an R error that names the argument and says what was given and
// what was needed, before the entry point allocates or draws anything.
#include "kernel.h"
#include "checks.h"
#include <cmath>
#include <cstdarg>
#include <cstdio>

// Turns R objects into C values and stops with an R error when one breaks a rule the numerical
// code relies on. The readers settle the type and hand back a scalar or a pointer; the checks then
// test lengths, values and ranges, returning nothing when they pass. No state is kept between
// calls, but order matters: a length has to be checked before the elements are read, and missing
// positions before anything walks along them. Rf_error jumps back to R and does not return, so a
// failed test needs no status.
static const char *typeName(SEXP x)
{
    return Rf_type2char(TYPEOF(x));
}

// Rf_asInteger and Rf_asReal coerce every atomic type but raw, on which
// they raise an error that does not name the argument.
static void notRaw(SEXP x, const char *name)
{
    if (TYPEOF(x) == RAWSXP)
        Rf_error("`%s` must be a number, not raw", name);
}

int argInt(SEXP x, const char *name)
{
    notRaw(x, name);
    const int v = Rf_asInteger(x);
    // An empty vector or text that is not a number also coerces to NA_INTEGER, so both are refused
    // here.
    if (v == NA_INTEGER)
        Rf_error("`%s` must be a whole number, not NA", name);
    return v;
}

double argReal(SEXP x, const char *name)
{
    notRaw(x, name);
    return Rf_asReal(x);
}

double argRealFirst(SEXP x, const char *name)
{
    if (TYPEOF(x) != REALSXP)
        Rf_error("`%s` must be a double vector, not %s", name, typeName(x));
    if (XLENGTH(x) < 1)
        Rf_error("`%s` has 0 elements, needs at least 1", name);
    return REAL(x)[0];
}

// The pointer leads into the R vector itself, not a copy, and is valid only while x is protected.
// The length is left to checkLength.
double *argRealArray(SEXP x, const char *name)
{
    if (TYPEOF(x) != REALSXP)
        Rf_error("`%s` must be a double vector, not %s", name, typeName(x));
    return REAL(x);
}

int *argIntArray(SEXP x, const char *name)
{
    if (TYPEOF(x) != INTSXP)
        Rf_error("`%s` must be an integer vector, not %s", name, typeName(x));
    return INTEGER(x);
}

void checkAtLeast(int value, const char *name, int min, const char *why)
{
    if (value < min)
        Rf_error("`%s` = %d, needs at least %d (%s)", name, value, min, why);
}

// Extra elements are accepted. The reason is cut off at 199 characters if its format expands to
// more.
void checkLength(SEXP x, const char *name, R_xlen_t need, const char *why, ...)
{
    const R_xlen_t have = XLENGTH(x);
    if (have >= need)
        return;
    char reason[200];
    va_list ap;
    va_start(ap, why);
    std::vsnprintf(reason, sizeof reason, why, ap);
    va_end(ap);
    Rf_error("`%s` has %lld elements, %s needs %lld", name, (long long) have,
             reason, (long long) need);
}

void checkFinite(const double *v, R_xlen_t n, const char *name)
{
    for (R_xlen_t i = 0; i < n; i++)
        if (!std::isfinite(v[i]))
            Rf_error("`%s` must be finite, element %lld is %s (placeholders at "
                     "missing positions too)", name, (long long) i + 1,
                     ISNA(v[i]) ? "NA" : (ISNAN(v[i]) ? "NaN" : "infinite"));
}

void checkNotConstant(const double *y, int N, const int *missIdx, int nMiss,
                      const char *name)
{
    // k moves along missIdx in step with i, which works only for ascending positions. With y = {5,
    // 0, 5, 7} and missIdx = {1}, the 0 is skipped, the second 5 equals the first, and 7 ends the
    // search.
    int k = 0, first = -1;
    if (N - nMiss < 2)
        return;   // a single observed value is not a constant series
    for (int i = 0; i < N; i++) {
        if (k < nMiss && missIdx[k] == i) {
            k++;
            continue;
        }
        if (first < 0)
            first = i;
        else if (y[i] != y[first])
            return;
    }
    Rf_error("the observed values of `%s` are all equal (%g): a constant series "
             "has no error variance to estimate", name, y[first]);
}

void checkMissIdx(const int *missIdx, int nMiss, int N, const char *name)
{
    for (int k = 0; k < nMiss; k++) {
        // NA_INTEGER is negative and would fail the range test too; testing it first gives the
        // clearer message.
        if (missIdx[k] == NA_INTEGER)
            Rf_error("`%s`[%d] is NA, needs a 0-based position 0..%d", name,
                     k + 1, N - 1);
        if (missIdx[k] < 0 || missIdx[k] >= N)
            Rf_error("`%s`[%d] = %d lies outside the 0-based positions 0..%d",
                     name, k + 1, missIdx[k], N - 1);
        if (k > 0 && missIdx[k] <= missIdx[k - 1])
            Rf_error("`%s` must be strictly ascending, element %d (%d) follows %d",
                     name, k + 1, missIdx[k], missIdx[k - 1]);
    }
    // Positions that passed the loop are distinct and in range, so this is reached only with nMiss
    // equal to N, such as {0, 1, 2} for N = 3.
    if (nMiss > 0 && nMiss >= N)
        Rf_error("`%s` marks all %d observations missing, at least one must be "
                 "observed", name, N);
}

// REAL and INTEGER are taken without a type test, so the caller must have settled both types.
// checkNotConstant comes last because it relies on the lengths and on ascending positions.
void checkSampledSeries(SEXP y, int N, SEXP missIdx, int nMiss)
{
    checkAtLeast(nMiss, "nMiss", 0, "a count of missing positions");
    checkLength(y, "y", N, "N = %d", N);
    checkFinite(REAL(y), N, "y");
    checkLength(missIdx, "missIdx", nMiss, "nMiss = %d", nMiss);
    checkMissIdx(INTEGER(missIdx), nMiss, N, "missIdx");
    checkNotConstant(REAL(y), N, INTEGER(missIdx), nMiss, "y");
}

void checkProgress(SEXP progressFn, SEXP rho, int progressEvery)
{
    if (progressEvery == 0)
        return;   // the callback is never evaluated, any object will do
    if (!Rf_isFunction(progressFn))
        Rf_error("`progressFn` must be a function when progressEvery = %d, not %s",
                 progressEvery, typeName(progressFn));
    if (!Rf_isEnvironment(rho))
        Rf_error("`rho` must be an environment when progressEvery = %d, not %s",
                 progressEvery, typeName(rho));
}

void checkIncreasingTimes(const double *t, R_xlen_t n, const char *name)
{
    for (R_xlen_t i = 0; i < n; i++) {
        if (!std::isfinite(t[i]))
            Rf_error("`%s` must be finite, element %lld is not", name, (long long) i + 1);
        // Equal neighbours fail too, so every gap between accepted times is above 0.
        if (i > 0 && !(t[i] > t[i - 1]))
            Rf_error("`%s` must be strictly increasing, element %lld is not above "
                     "the one before", name, (long long) i + 1);
    }
}

void checkPositive(double value, const char *name)
{
    // The negated comparison also catches NaN, for which every ordering test is false; infinity is
    // left to isfinite.
    if (!(value > 0.0) || !std::isfinite(value))
        Rf_error("`%s` must be a positive finite number, not %g", name, value);
}

void checkRelTol(double tol)
{
    if (!(tol >= 1e-14 && tol <= 0.1))
        Rf_error("`relTol` = %g must be between 1e-14 and 0.1", tol);
}

// ---------------------------------------------------------------------------
// Range checks (checks.h)
// ---------------------------------------------------------------------------

void checkTheta(double theta, const char *name)
{
    // The upper end is included, so an accepted theta can still make 1 - theta^2 zero. NaN fails.
    if (!(theta > -1.0 && theta <= 1.0))
        Rf_error("`%s` = %g must lie in (-1, 1]", name, theta);
}

void checkProposalSd(double sd, const char *name)
{
    // Unlike checkPositive, this accepts 0.
    if (!(sd >= 0.0) || !std::isfinite(sd))
        Rf_error("`%s` must be a finite number of at least 0, not %g", name, sd);
}

void checkThetaShapes(double shape1, double shape2, const char *name1,
                      const char *name2)
{
    checkPositive(shape1, name1);
    checkPositive(shape2, name2);
}

void checkFlag(int value, const char *name)
{
    if (value != 0 && value != 1)
        Rf_error("`%s` = %d must be 0 or 1", name, value);
}

// Infinite bounds pass, and the order of lo and hi is not compared.
void checkIntervalBounds(double lo, double hi, const char *loName, const char *hiName)
{
    if (ISNAN(lo))
        Rf_error("`%s` must be a number, not NaN", loName);
    if (ISNAN(hi))
        Rf_error("`%s` must be a number, not NaN", hiName);
}

void checkLagMatrix(const int *lagMatrix, int N, const char *name)
{
    // The matrix is column-major: for N = 3 the elements read are 1, 2 and 5. Indexing in size_t
    // keeps n * j from overflowing int when N is large. Whether the lags add up along the series
    // is not tested here; ar1IncreasingTimes decides that.
    const size_t n = (size_t) N;
    for (size_t j = 0; j < n; j++)
        for (size_t i = j + 1; i < n; i++) {
            const int v = lagMatrix[i + n * j];
            if (v == NA_INTEGER)
                Rf_error("`%s`[%d, %d] is NA, needs a time distance of at least 1 "
                         "(the strict lower triangle is read)", name, (int) i + 1,
                         (int) j + 1);
            if (v < 1)
                Rf_error("`%s`[%d, %d] = %d must be a time distance of at least 1 "
                         "(the strict lower triangle is read)", name, (int) i + 1,
                         (int) j + 1, v);
        }
}

// Infinities pass here, which is the difference from checkFinite.
void checkNotNaN(const double *v, R_xlen_t n, const char *name)
{
    for (R_xlen_t i = 0; i < n; i++)
        if (ISNAN(v[i]))
            Rf_error("`%s` element %lld is %s", name, (long long) i + 1,
                     ISNA(v[i]) ? "NA" : "NaN");
}
