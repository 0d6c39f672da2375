// The summaries of the level sampler's chains that the front end's
// Savage-Dickey and interval Bayes factors read: batch, chain and overall
// averages of the conditional densities of the effect at 0 (given by their
// logs) and of the interval probabilities, in one pass over the sweeps.
//
// Each number is computed as R computes it from the same matrices (max,
// exp(v - max), mean(), rowsum() and sum() in R's order and precision), so
// that the front end's results are those of its R formulas, bit for bit:
// R's mean() is a long double sum over n refined by the mean of the
// deviations, rowsum() adds in double in row order, sum() adds in long double.
#include "notrend.h"
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace {

// max(x) as R takes it: NA before NaN before the largest value.
double maxAsR(const double *x, R_xlen_t n)
{
    double s = R_NegInf;
    R_xlen_t i = 0;
    for (; i < n && !std::isnan(x[i]); i++)
        if (x[i] > s)
            s = x[i];
    for (; i < n; i++)       // from the first NaN on: the last NaN, or an NA
        if (std::isnan(x[i]) && !R_IsNA(s))
            s = x[i];
    return s;
}

// R's mean() of the n values x whose long double sum in index order is s
// (its first pass): s / n, refined by the mean of the deviations when finite.
double meanFromSum(const double *x, R_xlen_t n, long double s)
{
    s /= n;
    if (R_FINITE((double) s)) {
        long double t = 0.0;
        for (R_xlen_t i = 0; i < n; i++)
            t += (x[i] - s);
        s += t / n;
    }
    return (double) s;
}

// mean(x) as R takes it (n >= 1).
double meanAsR(const double *x, R_xlen_t n)
{
    long double s = 0.0;
    for (R_xlen_t i = 0; i < n; i++)
        s += x[i];
    return meanFromSum(x, n, s);
}

// log(mean(exp(v))) as the front end's log_mean_exp takes it: the largest
// value m, then m + log(mean(exp(v - m))); m itself when it is not finite.
// work: n doubles.
double logMeanExpAsR(const double *v, R_xlen_t n, double *work)
{
    const double m = maxAsR(v, n);
    if (!R_FINITE(m))
        return m;
    for (R_xlen_t i = 0; i < n; i++)
        work[i] = std::exp(v[i] - m);
    return m + std::log(meanAsR(work, n));
}

// The checked arguments of the entries over per-chain lists of sweeps:
// `list` (named `name`) of K >= 1 double vectors of width x (warmup +
// iterations) values, and b = min(batches, iterations) batches per chain.
struct SweepLists {
    int warmup, iterations, chains, batches;
};

SweepLists sweepListsArgs(SEXP list, const char *name, int width, SEXP warmup,
                          SEXP iterations, SEXP batches)
{
    SweepLists L;
    L.warmup = argInt(warmup, "warmup");
    L.iterations = argInt(iterations, "iterations");
    const int nb = argInt(batches, "batches");
    checkAtLeast(L.warmup, "warmup", 0, "a number of sweeps");
    checkAtLeast(L.iterations, "iterations", 1, "a sweep to average");
    checkAtLeast(nb, "batches", 1, "a batch");
    if (TYPEOF(list) != VECSXP || XLENGTH(list) < 1)
        Rf_error("`%s` must be a list of at least one chain", name);
    L.chains = (int) XLENGTH(list);
    const R_xlen_t sweeps = (R_xlen_t) L.warmup + L.iterations;
    for (int j = 0; j < L.chains; j++) {
        SEXP v = VECTOR_ELT(list, j);
        if (TYPEOF(v) == REALSXP && XLENGTH(v) == width * sweeps) continue;
        if (width > 1)
            Rf_error("`%s[[%d]]` must be a double vector of %d x %lld values "
                     "(warmup + iterations sweeps)", name, j + 1, width, (long long) sweeps);
        Rf_error("`%s[[%d]]` must be a double vector of %lld values "
                 "(warmup + iterations sweeps)", name, j + 1, (long long) sweeps);
    }
    L.batches = nb < L.iterations ? nb : L.iterations;
    return L;
}

// The batches of n kept sweeps: b = min(batches, n), sweep i (0-based) in
// batch id[i] = ceiling((i + 1) b / n) - 1, cnt[k] sweeps in batch k (runs
// of consecutive sweeps). id: n ints (may be null), cnt: b doubles.
void batchesOf(int n, int b, int *id, double *cnt)
{
    for (int k = 0; k < b; k++)
        cnt[k] = 0.0;
    for (int i = 0; i < n; i++) {
        const int k = (int) std::ceil((double) ((long long) (i + 1) * b) / n) - 1;
        if (id) id[i] = k;
        cnt[k] += 1.0;
    }
}

} // namespace

/* .Call("RgibbsLevelSummaries", runs, warmup, iterations, centre, scale,
 *       scale2, batches)
 *   runs        list of the chains (K >= 1) of the level sampler, each a
 *               double vector of (warmup + iterations) x 7 values in
 *               RgibbsTwoSampleAR's order read as a sweeps x 7 matrix
 *               (mu0, delta, log density of the effect at 0, sig2, g,
 *               theta, interval probability), as native_gibbs_level shapes
 *               them
 *   warmup      sweeps left out at the start of each chain (>= 0)
 *   iterations  the kept sweeps after them (>= 1)
 *   centre, scale, scale2  the series' location and scale (scale2 = scale^2)
 *   batches     >= 1; b = min(batches, iterations) batches per chain, batch
 *               k (1-based) holding the kept sweeps i with
 *               ceiling(i b / iterations) = k
 * Over the kept sweeps, returns list(
 *   draws     coda's mcmc.list of K mcmc matrices iterations x 6 (start 1,
 *             thin 1) with the columns mu0, delta, sig2, g, theta in the
 *             data's units (centre + scale mu0, scale delta, scale2 sig2) and
 *             effect, the standardised effect delta / sqrt(sig2),
 *   accept    K: the share of kept sweeps whose theta differs from the sweep
 *             before (0 before the first sweep),
 *   logBatch  b x K: log of the batch means of the densities at 0, on each
 *             chain's scale (exp(v - chain max)); a batch whose mean
 *             underflows there is taken on its own scale,
 *   logChain  K: log of each chain's mean density at 0,
 *   logMean   the log of the mean of all densities at 0,
 *   share     the largest density at 0 over their sum,
 *   pInBatch  b x K: batch means of the interval probabilities,
 *   pInMean   their mean over all kept sweeps,
 *   pInChain  K: their mean per chain,
 *   pInRange  2: their smallest and largest value).
 */
SEXP RgibbsLevelSummaries(SEXP runs, SEXP warmup, SEXP iterations, SEXP centre,
                          SEXP scale, SEXP scale2, SEXP batches)
{
    const SweepLists L = sweepListsArgs(runs, "runs", 7, warmup, iterations, batches);
    const int wu = L.warmup, n = L.iterations, K = L.chains, b = L.batches;
    const R_xlen_t sweeps = (R_xlen_t) wu + n;
    const double c0 = argReal(centre, "centre");
    const double sc = argReal(scale, "scale");
    const double sc2 = argReal(scale2, "scale2");
    if (!std::isfinite(c0))
        Rf_error("`centre` must be finite, not %g", c0);
    checkPositive(sc, "scale");
    // (the square of a scale far from 1 may underflow to 0 or overflow)
    if (!(sc2 >= 0.0))
        Rf_error("`scale2` must be a number of at least 0, not %g", sc2);
    const R_xlen_t total = (R_xlen_t) n * K;

    const void *vmax = vmaxget();
    int *id = (int *) R_alloc((size_t) n, sizeof(int));   // 0-based batches
    double *cnt = scratch((size_t) b);
    double *e = scratch((size_t) total);     // exp(v - chain max)
    double *w = scratch((size_t) total);     // exp(v - overall max)
    double *top = scratch((size_t) K);
    double *work = scratch((size_t) n);      // a batch taken alone
    // R_alloc aligns for a double only: a long double needs its own
    // alignment (16 bytes on x86-64)
    const uintptr_t al = alignof(long double);
    const uintptr_t raw = (uintptr_t) R_alloc((size_t) K * sizeof(long double) + al, 1);
    long double *sChain = (long double *) ((raw + al - 1) & ~(al - 1));
    const double **ld = (const double **) R_alloc((size_t) K, sizeof(double *));
    const double **pin = (const double **) R_alloc((size_t) K, sizeof(double *));
    batchesOf(n, b, id, cnt);
    for (int j = 0; j < K; j++) {
        const double *ch = REAL(VECTOR_ELT(runs, j));
        ld[j] = ch + 2 * sweeps + wu;
        pin[j] = ch + 6 * sweeps + wu;
        top[j] = maxAsR(ld[j], n);
    }
    const double M = maxAsR(top, K);

    // The chains as coda's mcmc.list of mcmc matrices (start 1, thin 1).
    SEXP draws = PROTECT(Rf_allocVector(VECSXP, K));
    SEXP listClass = PROTECT(Rf_mkString("mcmc.list"));
    Rf_setAttrib(draws, R_ClassSymbol, listClass);
    SEXP chainClass = PROTECT(Rf_mkString("mcmc"));
    SEXP mcparSymbol = Rf_install("mcpar");
    static const char *columns[6] = {"mu0", "delta", "sig2", "g", "theta", "effect"};
    SEXP accept = PROTECT(Rf_allocVector(REALSXP, K));
    SEXP logBatch = PROTECT(Rf_allocMatrix(REALSXP, b, K));
    SEXP logChain = PROTECT(Rf_allocVector(REALSXP, K));
    SEXP pInBatch = PROTECT(Rf_allocMatrix(REALSXP, b, K));
    SEXP pInChain = PROTECT(Rf_allocVector(REALSXP, K));
    double *lb = REAL(logBatch), *lc = REAL(logChain), *pb = REAL(pInBatch);

    // First pass: the chains in the data's units, the moves of theta, the
    // exponentials on both scales and every sum (each long double sum runs
    // in R's order: a chain's sweeps in turn, the chains in turn).
    long double sw = 0.0, sp = 0.0;
    double pLo = R_PosInf, pHi = R_NegInf;
    for (int j = 0; j < K; j++) {
        const double *ch = REAL(VECTOR_ELT(runs, j));
        const double *mu0 = ch + wu, *delta = ch + sweeps + wu,
                     *sig2 = ch + 3 * sweeps + wu, *g = ch + 4 * sweeps + wu,
                     *theta = ch + 5 * sweeps + wu;
        const double *v = ld[j], *pv = pin[j];
        SEXP m = Rf_allocMatrix(REALSXP, n, 6);
        SET_VECTOR_ELT(draws, j, m);
        SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
        SEXP cn = Rf_allocVector(STRSXP, 6);
        SET_VECTOR_ELT(dn, 1, cn);
        for (int c = 0; c < 6; c++)
            SET_STRING_ELT(cn, c, Rf_mkChar(columns[c]));
        Rf_setAttrib(m, R_DimNamesSymbol, dn);
        UNPROTECT(1);
        SEXP mcpar = PROTECT(Rf_allocVector(REALSXP, 3));
        REAL(mcpar)[0] = 1.0;
        REAL(mcpar)[1] = (double) n;
        REAL(mcpar)[2] = 1.0;
        Rf_setAttrib(m, mcparSymbol, mcpar);
        Rf_setAttrib(m, R_ClassSymbol, chainClass);
        UNPROTECT(1);
        double *out = REAL(m);
        long moved = 0;
        for (int i = 0; i < n; i++) {
            out[i] = c0 + sc * mu0[i];
            out[i + n] = sc * delta[i];
            out[i + 2 * (R_xlen_t) n] = sc2 * sig2[i];
            out[i + 3 * (R_xlen_t) n] = g[i];
            out[i + 4 * (R_xlen_t) n] = theta[i];
            out[i + 5 * (R_xlen_t) n] = delta[i] / std::sqrt(sig2[i]);
            const double before = (i + wu == 0) ? 0.0 : theta[i - 1];
            moved += theta[i] != before;
        }
        REAL(accept)[j] = (double) ((long double) moved / n);

        double *ej = e + (R_xlen_t) n * j, *wj = w + (R_xlen_t) n * j;
        double *lbj = lb + (R_xlen_t) b * j, *pbj = pb + (R_xlen_t) b * j;
        for (int k = 0; k < b; k++)
            lbj[k] = pbj[k] = 0.0;
        const bool atTop = top[j] == M;   // then exp(v - M) = exp(v - top)
        const double tj = top[j];
        for (int i = 0; i < n; i++) {
            const double x = std::exp(v[i] - tj);
            ej[i] = x;
            wj[i] = atTop ? x : std::exp(v[i] - M);
            lbj[id[i]] += x;
            pbj[id[i]] += pv[i];
            if (pv[i] < pLo) pLo = pv[i];
            if (pv[i] > pHi) pHi = pv[i];
        }
        // the long double sums apart, in registers (no call in the loop)
        long double se = 0.0, spj = 0.0;
        for (int i = 0; i < n; i++) {
            se += ej[i];
            sw += wj[i];
            spj += pv[i];
            sp += pv[i];
        }
        sChain[j] = se;
        REAL(pInChain)[j] = (double) (spj / n);
        int first = 0;
        for (int k = 0; k < b; k++) {
            lbj[k] = std::log(lbj[k] / cnt[k]) + top[j];
            pbj[k] = pbj[k] / cnt[k];
            const int len = (int) cnt[k];
            // a batch far below its chain's largest value underflows: take it alone
            if (!R_FINITE(lbj[k]))
                lbj[k] = logMeanExpAsR(v + first, len, work);
            first += len;
        }
    }

    // Second pass: the deviations from the means that R's mean() adds.
    long double mw = sw / total, mp = sp / total, tw = 0.0, tp = 0.0;
    const bool refineW = R_FINITE((double) mw), refineP = R_FINITE((double) mp);
    for (int j = 0; j < K; j++) {
        const double *ej = e + (R_xlen_t) n * j, *wj = w + (R_xlen_t) n * j;
        const double *pv = pin[j];
        long double mj = sChain[j] / n, tj = 0.0;
        const bool refineJ = R_FINITE((double) mj);
        for (int i = 0; i < n; i++) {
            if (refineJ)
                tj += (ej[i] - mj);
            if (refineW)
                tw += (wj[i] - mw);
            if (refineP)
                tp += (pv[i] - mp);
        }
        if (refineJ)
            mj += tj / n;
        lc[j] = R_FINITE(top[j]) ? top[j] + std::log((double) mj) : top[j];
    }
    if (refineW)
        mw += tw / total;
    if (refineP)
        mp += tp / total;
    const double sum = sw > DBL_MAX ? R_PosInf : (double) sw;
    const double share = maxAsR(w, total) / sum;
    const double logMean = R_FINITE(M) ? M + std::log((double) mw) : M;
    const double pMean = (double) mp;

    SEXP pInRange = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(pInRange)[0] = pLo;
    REAL(pInRange)[1] = pHi;
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, 10));
    SET_VECTOR_ELT(ans, 0, draws);
    SET_VECTOR_ELT(ans, 1, accept);
    SET_VECTOR_ELT(ans, 2, logBatch);
    SET_VECTOR_ELT(ans, 3, logChain);
    SET_VECTOR_ELT(ans, 4, Rf_ScalarReal(logMean));
    SET_VECTOR_ELT(ans, 5, Rf_ScalarReal(share));
    SET_VECTOR_ELT(ans, 6, pInBatch);
    SET_VECTOR_ELT(ans, 7, Rf_ScalarReal(pMean));
    SET_VECTOR_ELT(ans, 8, pInChain);
    SET_VECTOR_ELT(ans, 9, pInRange);
    vmaxset(vmax);
    UNPROTECT(10);
    return ans;
}

/* .Call("RsweepLogAverages", values, warmup, iterations, batches)
 *   values      list of K >= 1 double vectors of warmup + iterations
 *               per-sweep values given by their logs (-Inf for a value 0)
 *   warmup      sweeps left out at the start of each chain (>= 0)
 *   iterations  the kept sweeps after them (>= 1)
 *   batches     >= 1; b = min(batches, iterations) batches per chain, as in
 *               RgibbsLevelSummaries
 * Over the kept sweeps, returns list(
 *   logBatch  b x K: log of each batch's mean, each on its own largest value
 *             (m + log(mean(exp(v - m))), m itself when it is not finite),
 *   logChain  K: the same of each chain,
 *   logMean   the same of all kept sweeps,
 *   share     the largest value over the sum of all (0 when every value is
 *             0)).
 */
SEXP RsweepLogAverages(SEXP values, SEXP warmup, SEXP iterations, SEXP batches)
{
    const SweepLists L = sweepListsArgs(values, "values", 1, warmup, iterations, batches);
    const int wu = L.warmup, n = L.iterations, K = L.chains, b = L.batches;
    const void *vmax = vmaxget();
    double *work = scratch((size_t) n);
    SEXP logBatch = PROTECT(Rf_allocMatrix(REALSXP, b, K));
    SEXP logChain = PROTECT(Rf_allocVector(REALSXP, K));
    // One exponential per value, on its chain's largest value; a batch whose
    // mean falls below 1e-290 there (near or past underflow, where digits
    // go) is taken on its own.
    double *top = scratch((size_t) K);
    double *sum = scratch((size_t) K);
    double *cnt = scratch((size_t) b);
    batchesOf(n, b, nullptr, cnt);
    for (int j = 0; j < K; j++) {
        const double *v = REAL(VECTOR_ELT(values, j)) + wu;
        const double tj = maxAsR(v, n);
        top[j] = tj;
        long double sj = 0.0;
        int first = 0;
        for (int k = 0; k < b; k++) {
            const int len = (int) cnt[k];
            long double bk = 0.0;
            if (R_FINITE(tj))
                for (int i = first; i < first + len; i++) bk += std::exp(v[i] - tj);
            sj += bk;
            const double mean = (double) (bk / len);
            REAL(logBatch)[k + (R_xlen_t) b * j] =
                R_FINITE(tj) && mean >= 1e-290 ? tj + std::log(mean)
                                               : logMeanExpAsR(v + first, len, work);
            first += len;
        }
        sum[j] = (double) sj;
        REAL(logChain)[j] = R_FINITE(tj) ? tj + std::log((double) (sj / n)) : tj;
    }
    const double M = maxAsR(top, K);
    double logMean = M, share = std::isnan(M) ? R_NaN : 0.0;
    if (R_FINITE(M)) {
        long double total = 0.0;
        for (int j = 0; j < K; j++)
            if (R_FINITE(top[j])) total += sum[j] * std::exp(top[j] - M);
        // the largest value is 1 of the total on this scale
        logMean = M + std::log((double) (total / ((long double) n * K)));
        share = (double) (1.0L / total);
    }
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(ans, 0, logBatch);
    SET_VECTOR_ELT(ans, 1, logChain);
    SET_VECTOR_ELT(ans, 2, Rf_ScalarReal(logMean));
    SET_VECTOR_ELT(ans, 3, Rf_ScalarReal(share));
    vmaxset(vmax);
    UNPROTECT(3);
    return ans;
}
