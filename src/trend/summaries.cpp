// Per-sweep effect summaries of the trend sampler: closed-form conditional
// posteriors of the standardised tested coefficients d1 = beta[1]/sqrt(sig2)
// and d3 = beta[3]/sqrt(sig2), accumulated over the sweeps (densities at 0 as
// log sums, interval probabilities as plain sums, one-sided log
// probabilities recorded per sweep and log-averaged at the end).
#include "trend.h"
#include <cmath>

TrendSummaryWork trendSummaryBegin(const double *X, int N, int iterations)
{
    TrendSummaryWork w;
    const size_t n = (size_t) N;
    w.N = N;
    w.Xflat = scratch(2 * n);
    w.Xtested = scratch(2 * n);
    w.Z = scratch(3 * n);
    w.c = scratch(n);
    w.r = scratch(n);
    w.w = scratch(n);
    w.F = scratch(2 * n);
    const size_t sweeps = iterations > 0 ? (size_t) iterations : 0;
    w.oneSided1 = scratch(sweeps);
    w.oneSided3 = scratch(sweeps);
    for (size_t i = 0; i < n; i++) {
        w.Xflat[i] = X[i];               // column 0
        w.Xflat[i + n] = X[i + 2 * n];   // column 2
        w.Xtested[i] = X[i + n];         // column 1
        w.Xtested[i + n] = X[i + 3 * n]; // column 3
    }
    return w;
}

// d = y - M b for M (N x p), with one dgemv on a copy of y.
static void residual(const double *y, const double *M, int N, int p,
                     const double *b, double *d)
{
    const int one = 1;
    const double minusOne = -1.0, plusOne = 1.0;
    for (int i = 0; i < N; i++)
        d[i] = y[i];
    F77_CALL(dgemv)("N", &N, &p, &minusOne, M, &N, b, &one, &plusOne, d, &one FCONE);
}

// Adds a sweep's log value into a log-sum accumulator (set at sweep 0).
static void accumulateLog(double *entry, double value, int t)
{
    *entry = (t == 0) ? value : LogOnePlusExpX(value - *entry) + *entry;
}

// The pass of tested coefficient j (column j of X) given the other tested
// coefficient h: beta[j] | rest ~ N(v s, sig2 v) with v = 1 / (c'Pc + 1/g),
// s = c'P(y - Z b). Returns 1/g for the joint step.
static double singlePass(TrendSummaryWork *work, int t, const double *y,
                         const double *X, const double *beta, int j, int h,
                         double g, double sig2, const double *P, double lo,
                         double hi, int lowerTail, double *densityEntry,
                         double *intervalEntry, double *oneSided)
{
    const int N = work->N;
    const size_t n = (size_t) N;
    for (size_t i = 0; i < 2 * n; i++)
        work->Z[i] = work->Xflat[i];
    for (size_t i = 0; i < n; i++) {
        work->Z[i + 2 * n] = X[i + (size_t) h * n];
        work->c[i] = X[i + (size_t) j * n];
    }
    const double b[3] = {beta[0], beta[2], beta[h]};
    residual(y, work->Z, N, 3, b, work->r);

    const double q = quadform(work->c, P, N, 1, N);
    const int one = 1;
    const double plusOne = 1.0, zero = 0.0;
    F77_CALL(dgemv)("N", &N, &N, &plusOne, P, &N, work->c, &one, &zero,
                    work->w, &one FCONE);
    double s = 0.0;
    for (int i = 0; i < N; i++)
        s += work->w[i] * work->r[i];

    const double invg = 1.0 / g;
    const double v = 1.0 / (q + invg);
    const double m = v * s;
    const double mean = m / std::sqrt(sig2);
    const double sd = std::sqrt(v);

    const double ld = Rf_dnorm4(0.0, mean, sd, 1);
    const double ip = Rf_pnorm5(hi, mean, sd, 1, 0) - Rf_pnorm5(lo, mean, sd, 1, 0);
    oneSided[t] = Rf_pnorm5(0.0, mean, sd, lowerTail, 1);

    accumulateLog(densityEntry, ld, t);
    *intervalEntry = (t == 0) ? ip : ip + *intervalEntry;
    return invg;
}

void trendSummarySweep(TrendSummaryWork *work, int t, const double *y,
                       const double *X, const double *beta, double sig2,
                       double g1, double g3, const double *P,
                       double intervalLo1, double intervalHi1,
                       double intervalLo3, double intervalHi3,
                       int lowerTail1, int lowerTail3,
                       double *effectSummaries)
{
    // beta[3] first, then beta[1]; the result positions are fixed as listed
    // in the header (density of d3 before that of d1, interval of d1 first).
    const double invg3 = singlePass(work, t, y, X, beta, 3, 1, g3, sig2, P,
                                    intervalLo3, intervalHi3, lowerTail3,
                                    &effectSummaries[1], &effectSummaries[4],
                                    work->oneSided3);
    const double invg1 = singlePass(work, t, y, X, beta, 1, 3, g1, sig2, P,
                                    intervalLo1, intervalHi1, lowerTail1,
                                    &effectSummaries[2], &effectSummaries[3],
                                    work->oneSided1);

    // The pair (d1, d3) given beta[0], beta[2]: N2(mu, V2) with precision
    // Q0 = Xtested' P Xtested + diag(1/g1, 1/g3).
    const int N = work->N;
    const int one = 1, two = 2;
    const double plusOne = 1.0, zero = 0.0;
    const double bf[2] = {beta[0], beta[2]};
    residual(y, work->Xflat, N, 2, bf, work->r);
    F77_CALL(dgemm)("N", "N", &N, &two, &N, &plusOne, P, &N, work->Xtested, &N,
                    &zero, work->F, &N FCONE FCONE);
    double u[2], Q[4], Q0[4], mu[2];
    F77_CALL(dgemv)("T", &N, &two, &plusOne, work->F, &N, work->r, &one, &zero,
                    u, &one FCONE);
    F77_CALL(dgemm)("T", "N", &two, &two, &N, &plusOne, work->Xtested, &N,
                    work->F, &N, &zero, Q, &two FCONE FCONE);
    Q[0] = invg1 + Q[0];
    Q[3] = invg3 + Q[3];
    for (int i = 0; i < 4; i++)
        Q0[i] = Q[i];
    InvMatrixUpper(Q, 2);
    Q[1] = Q[2];
    const double scale = 1.0 / std::sqrt(sig2);
    F77_CALL(dgemv)("N", &two, &two, &scale, Q, &two, u, &one, &zero, mu,
                    &one FCONE);
    const double ldet = matrixDet(Q, 2, 2, 1);
    const double qf = quadform(mu, Q0, 2, 1, 2);
    const double lj = (-1.8378770664093453 - 0.5 * ldet) - 0.5 * qf; // -log(2 pi)
    accumulateLog(&effectSummaries[0], lj, t);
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
    oneSidedLogProb[0] = logMeanExpLogs(work->oneSided1, iterations);
    oneSidedLogProb[1] = logMeanExpLogs(work->oneSided3, iterations);
}
