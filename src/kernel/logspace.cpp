// Log-space arithmetic: log(1 + x), log(1 + e^x) and the log of sums and
// means of exponentials, accumulated one term at a time.
#include "kernel.h"
#include "checks.h"
#include <cmath>

double LogOnePlusX(double x)
{
    if (x <= -1.0)
        Rf_error("Attempt to compute log(1+x) on x<=-1!");
    if (std::fabs(x) > 0.375)
        return std::log(x + 1.0);
    // 2 atanh(u) with u = x / (2 + x), as a rational function of u^2.
    const double u = x / (2.0 + x);
    const double w = u * u;
    const double P = ((-0.0178874546012214 * w + 0.405303492862024) * w - 1.29418923021993) * w + 1.0;
    const double Q = w * ((-0.0845104217945565 * w + 0.747811014037616) * w - 1.62752256355323) + 1.0;
    return (u + u) * (P / Q);
}

double LogOnePlusExpX(double x)
{
    if (x > 36.04365338911715)        // ln 2^52: 1 + e^x rounds to e^x
        return x;
    if (x > -1.3862943611198906)      // ln 0.25
        return std::log(std::exp(x) + 1.0);
    return LogOnePlusX(std::exp(x));
}

double logSumExpLogs(const double *logValues, int n)
{
    if (n < 1)
        return R_NegInf;              // the empty sum is 0
    double s = logValues[0];
    for (int k = 1; k < n; k++) {
        // A sum of zeros so far (s = -Inf) has no reference point: the next
        // term starts it (-Inf + LogOnePlusExpX(+Inf) would be NaN).
        if (s == R_NegInf)
            s = logValues[k];
        else
            s = s + LogOnePlusExpX(logValues[k] - s);
    }
    return s;
}

double logMeanExpLogs(const double *logValues, int n)
{
    if (n < 1)
        return R_NaN;                 // the mean of nothing is undefined
    return logSumExpLogs(logValues, n) - std::log((double) n);
}

/* .Call("RLogMeanExpLogs", values, count)
 *   values  double vector holding at least `count` log values
 *   count   number of values to average (0 gives NaN)
 */
SEXP RLogMeanExpLogs(SEXP values, SEXP count)
{
    const int n = argInt(count, "count");
    double *logValues = argRealArray(values, "values");
    checkAtLeast(n, "count", 0, "a number of values");
    checkLength(values, "values", n, "count = %d", n);
    checkNotNaN(logValues, n, "values");

    SEXP ans = PROTECT(Rf_allocVector(REALSXP, 1));
    REAL(ans)[0] = logMeanExpLogs(logValues, n);
    UNPROTECT(1);
    return ans;
}
