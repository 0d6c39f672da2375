// ar1_runs.cpp: the precision form of observations at any increasing time
// points, with the moments of the runs of unit gaps taken once (ar1_runs.h).
#include "quadrature.h"
#include "series.h"
#include <algorithm>
#include <cmath>
#include <cstring>

// Gives Z'W(theta)Z and log det W cheaply at many values of theta by taking the sums that do not
// involve theta once. ar1RunsBegin counts the gaps other than 1, then either hands the series to
// the gap series or stores run moments and link end points in an AR1Runs. ar1RunsGram reads that
// struct and takes whichever form was filled, so it can only follow ar1RunsBegin, while the
// R_alloc storage still stands.
AR1Runs ar1RunsBegin(const double *times, int N, const double *Z, int m)
{
    AR1Runs R;
    // Zeroing leaves gaps null, which is how ar1RunsGram knows to use the run moments.
    std::memset(&R, 0, sizeof R);
    R.N = N;
    R.m = m;
    const size_t n = (size_t) N, mm = (size_t) m;
    int links = 0;
    for (size_t k = 1; k < n; k++)
        if (times[k] - times[k - 1] != 1.0) links++;
    R.nLinks = links;
    if (links >= AR1_RUNS_GAP_LINKS) {
        R.gaps = (AR1GapSeries *) R_alloc(1, sizeof(AR1GapSeries));
        *R.gaps = ar1GapGramBegin(times, N, Z, m);
        return R;
    }
    R.gap = scratch(links > 0 ? links : 1);
    R.atStart = scratch((links > 0 ? links : 1) * mm);
    R.atEnd = scratch((links > 0 ? links : 1) * mm);
    R.M = (AR1Moments *) R_alloc(mm * mm, sizeof(AR1Moments));
    R.starts = scratch(mm * mm);
    // The links in the order of their gaps, so that the powers of theta
    // are taken once per distinct gap (a few, for whole-number sessions).
    int *order = (int *) R_alloc(links > 0 ? (size_t) links : 1, sizeof(int));
    int l = 0;
    for (size_t k = 1; k < n; k++)
        if (times[k] - times[k - 1] != 1.0) order[l++] = (int) k;
    std::stable_sort(order, order + links, [times](int i, int j) {
        return times[i] - times[i - 1] < times[j] - times[j - 1];
    });
    for (l = 0; l < links; l++) {
        const size_t k = (size_t) order[l];
        R.gap[l] = times[k] - times[k - 1];
        for (size_t a = 0; a < mm; a++) {
            R.atStart[l * mm + a] = Z[k + n * a];
            R.atEnd[l * mm + a] = Z[k - 1 + n * a];
        }
    }
    for (size_t a = 0; a < mm; a++)
        for (size_t b = 0; b <= a; b++) {
            const double *u = Z + n * a, *v = Z + n * b;
            double c0 = 0.0, c1 = 0.0, c2 = u[0] * v[0], st = 0.0;
            for (size_t k = 0; k < n; k++) {
                c0 += u[k] * v[k];
                const bool endOfRun = k + 1 == n || times[k + 1] - times[k] != 1.0;
                // The first point enters c2 through its start value and again here if it ends its
                // run. With N = 1, c2 is 2 u0 v0, and the form reduces to (1 - theta^2) u0 v0 as
                // it must. For times 1, 2, 4, 5, c2 takes points 0, 1 and 3, and st takes point 2.
                if (endOfRun) c2 += u[k] * v[k];
                if (k > 0) {
                    if (times[k] - times[k - 1] == 1.0)
                        c1 += (u[k] - u[k - 1]) * (v[k] - v[k - 1]);
                    else
                        st += u[k] * v[k];
                }
            }
            const AR1Moments mo = {c0, c1, c2};
            R.M[a + mm * b] = R.M[b + mm * a] = mo;
            R.starts[a + mm * b] = R.starts[b + mm * a] = st;
        }
    return R;
}

// Writes the runs' share into G first and then adds the links to it, so that order must hold. In
// log det, the first point gives log(1 - theta^2), a unit gap gives nothing and each link gives
// log w.
double ar1RunsGram(const AR1Runs *R, const LogisticPoint *t, double *G)
{
    if (R->gaps) {
        int exact;
        const double logDet = ar1GapGram(R->gaps, t->theta, t->logTheta, G, &exact);
        quadWork(1 + (unsigned) (exact / QUAD_WORK_UNIT));
        return logDet;
    }
    const int m = R->m;
    const size_t mm = (size_t) m;
    const double th = t->theta, a = t->comp;
    // The runs of unit gaps: the moment form in the complement of theta.
    for (size_t k = 0; k < mm * mm; k++) {
        const AR1Moments *M = &R->M[k];
        G[k] = ((a * a) * M->c0 + th * M->c1) + (th * a) * M->c2 - a * R->starts[k];
    }
    // 1 - theta^2 = (1 - theta)(1 + theta); each link adds its innovation.
    const double logOneMinusTheta2 = t->logComp + std::log1p(th);
    const double oneMinusTheta2 = a * (1.0 + th);
    double logDet = logOneMinusTheta2;
    quadWork(1 + (unsigned) (R->nLinks / QUAD_WORK_UNIT));
    double e[8];
    double gapAt = R_NaN, phi = 0.0, w = 0.0, logLink = 0.0;
    for (int l = 0; l < R->nLinks; l++) {
        // The NaN start makes this true for the first link; later links with an equal gap reuse
        // phi, w and logLink.
        if (!(R->gap[l] == gapAt)) {
            // the links come in the order of their gaps
            gapAt = R->gap[l];
            const double x = 2.0 * gapAt * t->logTheta;
            // expm1 keeps the digits of 1 - phi^2 when theta is near 1. For theta = 0.5 and a gap
            // of 2, phi = 0.25, rho = 0.9375 and w = 0.75 / 0.9375 = 0.8.
            const double rho = -std::expm1(x);
            phi = std::exp(0.5 * x);
            w = oneMinusTheta2 / rho;
            logLink = logOneMinusTheta2 - std::log(rho);
        }
        logDet += logLink;
        const double *s = R->atStart + (size_t) l * mm, *p = R->atEnd + (size_t) l * mm;
        for (int i = 0; i < m; i++) e[i] = s[i] - phi * p[i];
        for (int i = 0; i < m; i++)
            for (int j = 0; j <= i; j++) {
                const double v = w * (e[i] * e[j]);
                G[i + mm * j] += v;
                if (i != j) G[j + mm * i] += v;
            }
    }
    return logDet;
}
