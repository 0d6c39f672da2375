// Per-sweep effect summaries of the trend sampler: closed-form conditional
// posteriors of the standardised tested coefficients d1 = beta[1]/sqrt(sig2)
// and d3 = beta[3]/sqrt(sig2), accumulated over the sweeps (densities at 0 as
// log sums, interval probabilities as plain sums, one-sided probabilities as
// log sums averaged at the end).
//
// Every conditional needs X_j'P(y - Z b), the residual with the coefficients
// that are not conditioned on left in. That residual is r + X_j beta_j (or
// r + Xtested beta_tested) for the full residual r = y - X beta, so each is
// X_j'P r plus entries of X'PX times beta: O(1) per sweep from X'P r, and no
// large offset of y enters any of them.
#include "trend.h"
#include <cmath>

TrendSummaryWork trendSummaryBegin()
{
    const LogSum none = {R_NaN, R_NaN};
    TrendSummaryWork w = {none, none, none, none, none};
    return w;
}

// Adds a sweep's log value into a log sum (set at sweep 0).
static void accumulateLog(LogSum *entry, double value, int t)
{
    if (t == 0)
        *entry = logSumOf(value);
    else
        logSumAdd(entry, value);
}

// log P(lo < d < hi) for d ~ N(mean, sd^2) from logLo = log P(d <= lo) and
// logHi = log P(d > hi): where the interval lies to one side of the mean,
// from the tails on that side, so that an interval far out keeps its
// digits (NaN for bounds in the wrong order, whose "probability" is
// negative).
static double logNormalInterval(double lo, double hi, double mean, double sd, double logLo,
                                double logHi)
{
    if (lo < mean && hi > mean) return std::log1p(-(std::exp(logLo) + std::exp(logHi)));
    double sign;
    const double v = lo >= mean
                         ? logAddSigned(Rf_pnorm5(lo, mean, sd, 0, 1), 1.0, logHi, -1.0, &sign)
                         : logAddSigned(Rf_pnorm5(hi, mean, sd, 1, 1), 1.0, logLo, -1.0, &sign);
    return sign < 0.0 ? R_NaN : v;
}

// The pass of tested coefficient j given the other one: beta[j] | rest ~
// N(v s, sig2 v) with v = 1 / (q + 1/g), q = X_j'P X_j and s = X_j'P(r +
// X_j beta_j) = xr + beta_j q. Returns 1/g for the joint step. rec (null,
// or 4 doubles): the sweep's log density at 0, log interval probability,
// log probability outside the interval and log one-sided probability.
static double singlePass(int t, double q, double xr, double betaj, double g,
                         double sig2, double lo, double hi, int lowerTail,
                         LogSum *densityEntry, double *intervalEntry,
                         LogSum *oneSided, double *rec)
{
    const double s = xr + betaj * q;
    const double invg = 1.0 / g;
    const double v = 1.0 / (q + invg);
    const double m = v * s;
    const double mean = m / std::sqrt(sig2);
    const double sd = std::sqrt(v);

    const double ld = Rf_dnorm4(0.0, mean, sd, 1);
    const double ip = Rf_pnorm5(hi, mean, sd, 1, 0) - Rf_pnorm5(lo, mean, sd, 1, 0);
    const double side = Rf_pnorm5(0.0, mean, sd, lowerTail, 1);
    accumulateLog(oneSided, side, t);
    accumulateLog(densityEntry, ld, t);
    *intervalEntry = (t == 0) ? ip : ip + *intervalEntry;
    if (rec) {
        const double logLo = Rf_pnorm5(lo, mean, sd, 1, 1), logHi = Rf_pnorm5(hi, mean, sd, 0, 1);
        double sign;
        rec[0] = ld;
        rec[1] = logNormalInterval(lo, hi, mean, sd, logLo, logHi);
        rec[2] = logAddSigned(logLo, 1.0, logHi, 1.0, &sign);
        rec[3] = side;
    }
    return invg;
}

void trendSummarySweep(TrendSummaryWork *work, int t, const double *XPr,
                       const double *beta, double sig2, double g1, double g3,
                       const double *XPX, double intervalLo1,
                       double intervalHi1, double intervalLo3,
                       double intervalHi3, int lowerTail1, int lowerTail3,
                       double *effectSummaries, double *sweep)
{
    double rec1[4], rec3[4];
    const double xr1 = XPr[1], xr3 = XPr[3];
    const double q11 = XPX[1 + 4 * 1], q13 = XPX[1 + 4 * 3], q33 = XPX[3 + 4 * 3];

    // beta[3] first, then beta[1]; the result positions are fixed as listed
    // in the header (density of d3 before that of d1, interval of d1 first).
    const double invg3 = singlePass(t, q33, xr3, beta[3], g3, sig2, intervalLo3,
                                    intervalHi3, lowerTail3, &work->density3,
                                    &effectSummaries[4], &work->oneSided3,
                                    sweep ? rec3 : nullptr);
    const double invg1 = singlePass(t, q11, xr1, beta[1], g1, sig2, intervalLo1,
                                    intervalHi1, lowerTail1, &work->density1,
                                    &effectSummaries[3], &work->oneSided1,
                                    sweep ? rec1 : nullptr);

    // The pair (d1, d3) given beta[0], beta[2]: N2(mu, V2) with precision
    // Q0 = Xtested' P Xtested + diag(1/g1, 1/g3) and u = Xtested'P(y -
    // Xflat beta_flat); the 2 x 2 algebra in closed form: mu = Q0^-1 u /
    // sqrt(sig2), log det Q0^-1 and mu'Q0 mu.
    const double u0 = xr1 + (q11 * beta[1] + q13 * beta[3]);
    const double u1 = xr3 + (q13 * beta[1] + q33 * beta[3]);
    const double a00 = invg1 + q11, a11 = invg3 + q33;
    const double det = a00 * a11 - q13 * q13;
    const double scale = 1.0 / std::sqrt(sig2);
    const double mu0 = scale * ((a11 * u0 - q13 * u1) / det);
    const double mu1 = scale * ((a00 * u1 - q13 * u0) / det);
    const double ldet = -std::log(det);
    const double qf = (a00 * mu0 * mu0 + 2.0 * q13 * mu0 * mu1) + a11 * mu1 * mu1;
    const double lj = (-1.8378770664093453 - 0.5 * ldet) - 0.5 * qf; // -log(2 pi)
    accumulateLog(&work->joint, lj, t);
    if (sweep) {
        const double values[TREND_SWEEP_VALUES] = {lj, rec3[0], rec1[0], rec1[1], rec1[2],
                                                   rec3[1], rec3[2], rec1[3], rec3[3]};
        for (int k = 0; k < TREND_SWEEP_VALUES; k++) sweep[k] = values[k];
    }
}

void trendSummaryFinish(const TrendSummaryWork *work, int iterations,
                        double *effectSummaries, double *oneSidedLogProb)
{
    if (iterations < 1) {
        // No sweep ran: the sums and means over no sweeps are left undefined.
        for (int k = 0; k < 5; k++)
            effectSummaries[k] = R_NaN;
        oneSidedLogProb[0] = oneSidedLogProb[1] = R_NaN;
        return;
    }
    effectSummaries[0] = logSumValue(&work->joint);
    effectSummaries[1] = logSumValue(&work->density3);
    effectSummaries[2] = logSumValue(&work->density1);
    const double logN = std::log((double) iterations);
    oneSidedLogProb[0] = logSumValue(&work->oneSided1) - logN;
    oneSidedLogProb[1] = logSumValue(&work->oneSided3) - logN;
}
