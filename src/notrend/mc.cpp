// mc.cpp: Monte Carlo marginal likelihood of the model without trend for
// observations at arbitrary time points, and its .Call entry point.
#include "notrend.h"
#include <Rmath.h>
#include <cmath>
#include <cstring>

double MCTwoSampleAR(const double *y, int N, const int *lagMatrix,
                     const double *x, double priorScale, double thetaShape1,
                     double thetaShape2, int iterations)
{
    const int ione = 1;
    const double done = 1.0, dzero = 0.0;
    const size_t NN = (size_t) N * N;

    double *ones = scratch(N);
    double *S = scratch(NN);
    double *W1 = scratch(NN);
    double *W2 = scratch(NN);
    double *t = scratch(N);
    double *L = scratch(iterations);
    std::memset(S, 0, NN * sizeof(double));
    for (int i = 0; i < N; i++) ones[i] = 1.0;

    GetRNGstate();
    const double c2 = 2.0 / (priorScale * priorScale);

    for (int k = 0; k < iterations; k++) {
        const double g = 1.0 / Rf_rgamma(0.5, c2);
        const double theta = Rf_rbeta(thetaShape1, thetaShape2);

        // Q, the error precision times sig2, in S.
        ar1LagPrecision(S, N, lagMatrix, theta);

        // Integrate mu0 out: W1 = Q - Q1 1'Q / 1'Q1 (upper triangle).
        std::memcpy(W1, S, NN * sizeof(double));
        const double q1 = quadform(ones, S, N, 1, N);
        F77_CALL(dsymv)("U", &N, &done, S, &N, ones, &ione, &dzero, t, &ione FCONE);
        double alpha = -1.0 / q1;
        F77_CALL(dsyr)("U", &N, &alpha, t, &ione, W1, &N FCONE);

        // Integrate delta out: W2 = W1 - W1 x x'W1 / (x'W1x + 1/g).
        std::memcpy(W2, W1, NN * sizeof(double));
        const double K = quadform(x, W1, N, 1, N) + 1.0 / g;
        F77_CALL(dsymv)("U", &N, &done, W1, &N, x, &ione, &dzero, t, &ione FCONE);
        alpha = -1.0 / K;
        F77_CALL(dsyr)("U", &N, &alpha, t, &ione, W2, &N FCONE);

        // W1 and W2 are semi-definite (ones in their null space); quadform
        // still returns the quadratic form when the last pivot vanishes.
        const double qy = quadform(y, W2, N, 1, N);
        L[k] = (0.5 * matrixDet(S, N, N, 1)
                + ((std::log(qy) * ((N - 1) * -0.5) - 0.5 * std::log(q1))
                   - 0.5 * std::log(K)))
               - 0.5 * std::log(g);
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

    SEXP ans = Rf_protect(Rf_allocVector(REALSXP, 1));
    REAL(ans)[0] = MCTwoSampleAR(yv, n, lag, xv, scale, shape1, shape2, iters);
    Rf_unprotect(1);
    return ans;
}
