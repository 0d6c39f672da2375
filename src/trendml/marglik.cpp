// Closed-form log marginal likelihoods of the trend model at fixed theta, g1
// and g3, and the two steps the null model shares with them: the AR(1)
// precision with its log-determinant, and the integration over the
// flat-prior coefficients.
#include "trendml.h"
#include <cmath>

double trendPrecision(double *W, int N, double theta, int useLagMatrix,
                      const int *lagMatrix)
{
    if (useLagMatrix == 0) {
        ar1PrecisionFill(W, N, theta);
        return std::log(1.0 - theta * theta);   // det W = 1 - theta^2
    }
    ar1LagPrecision(W, N, lagMatrix, theta);
    return matrixDet(W, N, N, 1);
}

double integrateFlat(const double *W, int N, const double *Xflat, double *P,
                     double *T, double *R)
{
    quadformMatrix(Xflat, W, N, 2, P, 1.0, 1);
    const double lp = std::log(P[0] * P[3] - P[1] * P[2]);
    const double one = 1.0, zero = 0.0;
    int two = 2;
    F77_CALL(dgemm)("T", "N", &two, &N, &N, &one, Xflat, &N, W, &N, &zero, T,
                    &two FCONE FCONE);
    quadformMatrix(T, P, 2, N, R, -1.0, 0);
    const size_t nn = (size_t) N * N;
    for (size_t k = 0; k < nn; k++)
        R[k] += W[k];
    return lp;
}

// One tested column x with prior variance g sig2: s = 1/(x'Rx + 1/g) and
// Q = y' (R - s R x x' R) y, the residual sum of squares after x is
// integrated out. v (N) and L (N x N) are scratch.
static double oneTestedQ(const double *x, double g, const double *R,
                         const double *y, int N, double *v, double *L,
                         double *s)
{
    const size_t n = N;
    const double q = quadform2(x, R, N, 1, N);
    const double sv = 1.0 / (q + 1.0 / g);
    const double one = 1.0, zero = 0.0;
    int inc1 = 1;
    F77_CALL(dgemv)("T", &N, &N, &one, R, &N, x, &inc1, &zero, v, &inc1 FCONE);
    for (size_t i = 0; i < n; i++) {
        L[i + n * i] = R[i + n * i] - sv * v[i] * v[i];
        for (size_t j = 0; j < i; j++) {
            const double lji = R[j + n * i] - sv * v[j] * v[i];
            L[j + n * i] = lji;
            L[i + n * j] = lji;
        }
    }
    *s = sv;
    return quadform2(y, L, N, 1, N);
}

void MCmargLogLikeAR_trend(double theta, int useLagMatrix, const int *lagMatrix,
                           double g1, double g3, const double *y, int N,
                           double thetaShape1, double thetaShape2,
                           double priorScale1, double priorScale3,
                           const double *Xflat, const double *Xtested,
                           double *output)
{
    // The prior hyperparameters are part of the signature only.
    (void) thetaShape1; (void) thetaShape2; (void) priorScale1; (void) priorScale3;

    const void *vmax = vmaxget();
    const size_t nn = (size_t) N * N;
    double *W = scratch(nn), *R = scratch(nn), *L = scratch(nn);
    double *T = scratch(2 * (size_t) N), *v = scratch(N), *P = scratch(4);

    const double d = trendPrecision(W, N, theta, useLagMatrix, lagMatrix);
    const double lp = integrateFlat(W, N, Xflat, P, T, R);
    const double nh = halfResidualDf(N);
    const double lg = std::lgamma(nh);
    double s, Q;

    // beta[1] only
    Q = oneTestedQ(Xtested, g1, R, y, N, v, L, &s);
    output[1] = (((-nh * std::log(Q) + (lg + d / 2)) + lp / 2) + std::log(s) / 2)
                - std::log(g1) / 2;

    // beta[3] only
    Q = oneTestedQ(Xtested + N, g3, R, y, N, v, L, &s);
    output[2] = -std::log(g3) / 2
                + ((((-nh * std::log(Q)) + (lg + d / 2)) + lp / 2) + std::log(s) / 2);

    // both: B = (Xtested' R Xtested + diag(1/g1, 1/g3))^-1 in P
    double *B = P;
    quadformMatrix(Xtested, R, N, 2, B, 1.0, 0);
    B[0] += 1.0 / g1;
    B[3] += 1.0 / g3;
    InvMatrixUpper(B, 2);
    B[1] = B[2];
    const double lf = std::log(B[0] * B[3] - B[2] * B[2]);
    const double one = 1.0, zero = 0.0;
    int two = 2;
    F77_CALL(dgemm)("T", "N", &two, &N, &N, &one, Xtested, &N, R, &N, &zero, T,
                    &two FCONE FCONE);
    quadformMatrix(T, B, 2, N, L, -1.0, 0);
    for (size_t k = 0; k < nn; k++)
        L[k] += R[k];
    Q = quadform2(y, L, N, 1, N);
    output[0] = -std::log(g3) / 2
                + (((((-nh * std::log(Q)) + (d / 2 + lg)) + lp / 2) + lf / 2)
                   - std::log(g1) / 2);

    vmaxset(vmax);
}

void checkTrendData(int N, int useLagMatrix, SEXP lagMatrix, SEXP y,
                    SEXP Xflat, SEXP Xtested)
{
    checkAtLeast(useLagMatrix, "useLagMatrix", 0,
                 "0: equally spaced, positive: distances from lagMatrix");
    checkAtLeast(N, "N", 3, "N - 2 residual degrees of freedom after the two "
                 "flat-prior coefficients");
    checkLength(y, "y", N, "N = %d", N);
    checkLength(Xflat, "Xflat", 2 * (R_xlen_t) N, "N x 2 with N = %d", N);
    if (Xtested != nullptr)
        checkLength(Xtested, "Xtested", 2 * (R_xlen_t) N, "N x 2 with N = %d", N);
    if (useLagMatrix > 0)
        checkLength(lagMatrix, "lagMatrix", (R_xlen_t) N * N,
                    "N x N with N = %d and useLagMatrix = %d", N, useLagMatrix);
}

SEXP MCmargLogLikeAR_trendR(SEXP theta, SEXP useLagMatrix, SEXP lagMatrix,
                            SEXP g1, SEXP g3, SEXP y, SEXP N,
                            SEXP thetaShape1, SEXP thetaShape2,
                            SEXP priorScale1, SEXP priorScale3,
                            SEXP Xflat, SEXP Xtested)
{
    const double th = argRealFirst(theta, "theta");
    const int useLag = argInt(useLagMatrix, "useLagMatrix");
    const int *lag = argIntArray(lagMatrix, "lagMatrix");
    const double g1v = argRealFirst(g1, "g1");
    const double g3v = argRealFirst(g3, "g3");
    const double *yv = argRealArray(y, "y");
    const int n = argInt(N, "N");
    const double s1 = argRealFirst(thetaShape1, "thetaShape1");
    const double s2 = argRealFirst(thetaShape2, "thetaShape2");
    const double ps1 = argRealFirst(priorScale1, "priorScale1");
    const double ps3 = argRealFirst(priorScale3, "priorScale3");
    const double *xf = argRealArray(Xflat, "Xflat");
    const double *xt = argRealArray(Xtested, "Xtested");
    checkTrendData(n, useLag, lagMatrix, y, Xflat, Xtested);

    SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
    MCmargLogLikeAR_trend(th, useLag, lag, g1v, g3v, yv, n, s1, s2, ps1, ps3,
                          xf, xt, REAL(out));
    UNPROTECT(1);
    return out;
}
