// logspace.h: sums of numbers held as their logarithms (kernel/logspace.cpp),
// and LogSum, the one-term-at-a-time form the samplers accumulate with.
#ifndef QUENBY_LOGSPACE_H
#define QUENBY_LOGSPACE_H

#include "host.h"

extern "C" {

// log(1 + x). Raises "Attempt to compute log(1+x) on x<=-1!" for x <= -1.
// For |x| <= 0.375 a rational approximation of 2 atanh(x / (2 + x)) is used;
// the operations are evaluated in a fixed order so results agree bit for bit.
QUENBY_API double LogOnePlusX(double x);

// log(1 + exp(x)), with x returned as is above ln 2^52 and LogOnePlusX(exp(x))
// at and below ln 0.25.
QUENBY_API double LogOnePlusExpX(double x);

// log(sum_k exp(logValues[k])), accumulated in index order with the running
// value as reference point (no shift by the maximum). n = 0: -Inf, the log of
// an empty sum; no element is read. A leading run of -Inf terms (zeros) adds
// nothing: the first term above it starts the sum; all -Inf: -Inf.
QUENBY_API double logSumExpLogs(const double *logValues, int n);

// logSumExpLogs(logValues, n) - log(n). n = 0: NaN (the mean of nothing is
// undefined); no element is read.
QUENBY_API double logMeanExpLogs(const double *logValues, int n);

// .Call entry: RLogMeanExpLogs(values, count) -> double(1).
QUENBY_API SEXP RLogMeanExpLogs(SEXP values, SEXP count);

} // extern "C"

// A log-space sum built one term at a time, as a sampler accumulates its
// per-sweep summaries: the largest log so far and the sum of the terms
// relative to it, so that a term costs one exponential (logSumExpLogs takes
// an exponential and a logarithm per term). The two agree to rounding.
// Plain data.
struct LogSum {
    double top;   // the largest log added
    double sum;   // sum of exp(log - top), >= 1
};

// The sum of the one term exp(v).
inline LogSum logSumOf(double v)
{
    LogSum s = {v, 1.0};
    return s;
}

// Adds exp(v): -Inf adds nothing, NaN makes the sum NaN.
inline void logSumAdd(LogSum *s, double v)
{
    if (v > s->top) {
        s->sum = s->sum * std::exp(s->top - v) + 1.0;
        s->top = v;
    } else if (v != R_NegInf) {
        s->sum += std::exp(v - s->top);
    }
}

// The log of the sum.
inline double logSumValue(const LogSum *s) { return s->top + std::log(s->sum); }

#endif
