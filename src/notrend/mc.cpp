// mc.cpp: Monte Carlo marginal likelihood of the model without trend for
// observations at arbitrary time points, and its .Call entry point.
#include "notrend.h"
#include "priordraw.h"
#include "checks.h"
#include <Rmath.h>
#include <cmath>

// Mean of the N values of v.
static double mean(const double *v, int N)
{
    double s = 0.0;
    for (int i = 0; i < N; i++) s += v[i];
    return s / N;
}

double *mcColumns(const double *y, const double *x, int N)
{
    // Every quantity of a draw is a bilinear form of the precision Q in the
    // columns (1, x, y). The intercept is integrated out, so every value
    // depends on x and y only through W1 = Q - Q1 1'Q / 1'Q1, whose null space
    // holds 1: x and y are centred first, which changes nothing but keeps a
    // large offset of y from cancelling digits away.
    const size_t n = (size_t) N;
    double *Z = scratch(3 * n);
    const double xm = mean(x, N), ym = mean(y, N);
    for (size_t i = 0; i < n; i++) {
        Z[i] = 1.0;
        Z[n + i] = x[i] - xm;
        Z[2 * n + i] = y[i] - ym;
    }
    return Z;
}

double mcDrawLog(double q1, double b, double d1, double c, double dx,
                 double e, double logDetQ, double g, int N)
{
    // mu0 integrated out (W1 = Q - Q1 1'Q / q1), then delta
    // (W2 = W1 - W1 x x'W1 / K).
    const double K = (c - b * b / q1) + 1.0 / g;
    const double xW1y = dx - b * d1 / q1;
    const double qy = (e - d1 * d1 / q1) - xW1y * xW1y / K;
    return (0.5 * logDetQ
            + ((std::log(qy) * ((N - 1) * -0.5) - 0.5 * std::log(q1))
               - 0.5 * std::log(K)))
           - 0.5 * std::log(g);
}

double MCTwoSampleAR(const double *y, int N, const int *lagMatrix,
                     const double *x, double priorScale, double thetaShape1,
                     double thetaShape2, int iterations)
{
    double *Z = mcColumns(y, x, N);
    AR1Form form = ar1FormBegin(N, 1, lagMatrix, Z, 3);
    double *L = scratch(iterations);
    double G[9];

    GetRNGstate();
    const double c2 = 2.0 / (priorScale * priorScale);

    for (int k = 0; k < iterations; k++) {
        const double g = 1.0 / Rf_rgamma(0.5, c2);
        const double theta = priorThetaDraw(thetaShape1, thetaShape2);

        const double logDetQ = ar1FormGram(&form, theta, G);
        L[k] = mcDrawLog(G[0], G[1], G[2], G[4], G[5], G[8], logDetQ, g, N);
    }
    PutRNGstate();

    // NaN for iterations = 0 (logMeanExpLogs of nothing).
    return logMeanExpLogs(L, iterations);
}

// .Call("RMCTwoSampleAR", y, N, lagMatrix, x, priorScale, thetaShape1,
//       thetaShape2, iterations)
//   y, x       double, N
//   lagMatrix  integer, N x N (strict lower triangle read)
SEXP RMCTwoSampleAR(SEXP y, SEXP N, SEXP lagMatrix, SEXP x, SEXP priorScale,
                    SEXP thetaShape1, SEXP thetaShape2, SEXP iterations)
{
    const int iters = argInt(iterations, "iterations");
    const int n = argInt(N, "N");
    const int *lag = argIntArray(lagMatrix, "lagMatrix");
    const double scale = argReal(priorScale, "priorScale");
    const double shape1 = argReal(thetaShape1, "thetaShape1");
    const double shape2 = argReal(thetaShape2, "thetaShape2");
    const double *yv = argRealArray(y, "y");
    const double *xv = argRealArray(x, "x");

    checkAtLeast(iters, "iterations", 0, "a count of draws");
    checkAtLeast(n, "N", 2, "the intercept and the variance are integrated out");
    checkLength(y, "y", n, "N = %d", n);
    checkLength(x, "x", n, "N = %d", n);
    checkLength(lagMatrix, "lagMatrix", (R_xlen_t) n * n, "N = %d", n);
    checkFinite(yv, n, "y");
    checkFinite(xv, n, "x");
    checkLagMatrix(lag, n, "lagMatrix");
    checkPositive(scale, "priorScale");
    checkThetaShapes(shape1, shape2, "thetaShape1", "thetaShape2");

    SEXP ans = PROTECT(Rf_allocVector(REALSXP, 1));
    REAL(ans)[0] = MCTwoSampleAR(yv, n, lag, xv, scale, shape1, shape2, iters);
    UNPROTECT(1);
    return ans;
}
