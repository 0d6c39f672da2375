// Closed-form log marginal likelihoods of the trend model at fixed theta, g1
// and g3, and the steps the null model and the Monte Carlo average share
// with them: the columns prepared once per call, their Gram matrix under the
// AR(1) precision for each theta, and the integration over the flat-prior
// coefficients.
#include "trendml.h"
#include "checks.h"
#include "priordraw.h"
#include <cmath>

double dot(const double *u, const double *v, int N)
{
    double s = 0.0;
    for (int i = 0; i < N; i++)
        s += u[i] * v[i];
    return s;
}

void projectOut(double *v, const double *q, int N)
{
    const double qq = dot(q, q, N);
    if (!(qq > 0.0))
        return;
    const double c = dot(q, v, N) / qq;
    for (int i = 0; i < N; i++)
        v[i] -= c * q[i];
}

void trendMLBegin(TrendML *D, const double *y, int N, const double *Xflat,
                  const double *Xtested, int useLagMatrix,
                  const int *lagMatrix)
{
    const size_t n = (size_t) N;
    const int m = Xtested != nullptr ? 5 : 3;
    D->N = N;
    D->m = m;
    D->Z = scratch(n * m);
    double *Z = D->Z;
    // The flat-prior columns in an orthogonal basis of their span, q0 = Xflat
    // column 0 and q1 = column 1 - c q0: the change of basis is unit upper
    // triangular, so det(Xflat'W Xflat) and the residual precision R =
    // W - W Xflat (Xflat'W Xflat)^-1 Xflat'W stay as they are.
    for (size_t i = 0; i < 2 * n; i++)
        Z[i] = Xflat[i];
    projectOut(Z + n, Z, N);
    // The tested columns and y enter only through R, and R Xflat = 0: with
    // their least-squares fit on Xflat taken off they give the same values,
    // but a series with a large offset or a steep trend no longer cancels
    // its leading digits in the Gram matrix.
    int col = 2;
    if (Xtested != nullptr)
        for (int k = 0; k < 2; k++, col++)
            for (size_t i = 0; i < n; i++)
                Z[i + n * col] = Xtested[i + n * k];
    for (size_t i = 0; i < n; i++)
        Z[i + n * col] = y[i];
    for (int c = 2; c < m; c++) {
        projectOut(Z + n * c, Z, N);
        projectOut(Z + n * c, Z + n, N);
    }
    D->form = ar1FormBegin(N, useLagMatrix, lagMatrix, Z, m);
}

double integrateFlat(const double *G, int m, double *S)
{
    double G1[25] = {0.0};   // rows and columns 1.. are filled below
    const double g00 = G[0];
    for (int b = 1; b < m; b++)
        for (int a = 1; a < m; a++)
            G1[a + m * b] = G[a + m * b] - G[a] * G[m * b] / g00;
    const double g11 = G1[1 + m];
    const int k = m - 2;
    for (int b = 2; b < m; b++)
        for (int a = 2; a < m; a++)
            S[(a - 2) + k * (b - 2)] = G1[a + m * b] - G1[a + m] * G1[1 + m * b] / g11;
    return -std::log(g00 * g11);
}

void trendMLValues(TrendML *D, double theta, double g1, double g3,
                   double *output)
{
    double G[25], S[9];
    const double d = ar1FormGram(&D->form, theta, G);
    const double lp = integrateFlat(G, 5, S);
    // S over (Xtested column 0, column 1, y): x'Rx, x'Ry, y'Ry and so on.
    const double r00 = S[0], r01 = S[3], r11 = S[4];
    const double r0y = S[6], r1y = S[7], ryy = S[8];
    const double nh = halfResidualDf(D->N);
    const double lg = std::lgamma(nh);
    double s, Q;

    // beta[1] only: s = 1/(x'Rx + 1/g1), Q = y'Ry - s (x'Ry)^2
    s = 1.0 / (r00 + 1.0 / g1);
    Q = ryy - s * r0y * r0y;
    output[1] = (((-nh * std::log(Q) + (lg + d / 2)) + lp / 2) + std::log(s) / 2)
                - std::log(g1) / 2;

    // beta[3] only
    s = 1.0 / (r11 + 1.0 / g3);
    Q = ryy - s * r1y * r1y;
    output[2] = -std::log(g3) / 2
                + ((((-nh * std::log(Q)) + (lg + d / 2)) + lp / 2) + std::log(s) / 2);

    // both: B = Xtested' R Xtested + diag(1/g1, 1/g3), lf = -log det B,
    // Q = y'Ry - (Xtested'Ry)' B^-1 (Xtested'Ry), by elimination
    const double b00 = r00 + 1.0 / g1;
    const double b11 = (r11 + 1.0 / g3) - r01 * r01 / b00;
    const double u1 = r1y - r01 * r0y / b00;
    // Two logs, not the log of the product: b00 b11 overflows when g1 and g3
    // are both tiny, where lf - log g1 - log g3 must still tend to 0.
    const double lf = -(std::log(b00) + std::log(b11));
    Q = (ryy - r0y * r0y / b00) - u1 * u1 / b11;
    output[0] = -std::log(g3) / 2
                + (((((-nh * std::log(Q)) + (d / 2 + lg)) + lp / 2) + lf / 2)
                   - std::log(g1) / 2);
}

double trendMLNull(TrendML *D, double theta)
{
    double G[9], S[1];
    const double d = ar1FormGram(&D->form, theta, G);
    const double lp = integrateFlat(G, 3, S);
    const double nh = halfResidualDf(D->N);
    return d / 2 + std::lgamma(nh) - nh * std::log(S[0]) + lp / 2;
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
    TrendML D;
    trendMLBegin(&D, y, N, Xflat, Xtested, useLagMatrix, lagMatrix);
    trendMLValues(&D, theta, g1, g3, output);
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
    if (useLagMatrix > 0) {
        checkLength(lagMatrix, "lagMatrix", (R_xlen_t) N * N,
                    "N x N with N = %d and useLagMatrix = %d", N, useLagMatrix);
        checkLagMatrix(INTEGER(lagMatrix), N, "lagMatrix");
    }
    checkFinite(REAL(y), N, "y");
    checkFinite(REAL(Xflat), 2 * (R_xlen_t) N, "Xflat");
    if (Xtested != nullptr)
        checkFinite(REAL(Xtested), 2 * (R_xlen_t) N, "Xtested");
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
    checkTheta(th, "theta");
    checkPositive(g1v, "g1");
    checkPositive(g3v, "g3");
    checkThetaShapes(s1, s2, "thetaShape1", "thetaShape2");
    checkPositive(ps1, "priorScale1");
    checkPositive(ps3, "priorScale3");

    SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
    // theta = 1: the likelihood's limit (thetaAtLimit)
    MCmargLogLikeAR_trend(thetaAtLimit(th), useLag, lag, g1v, g3v, yv, n, s1, s2, ps1, ps3,
                          xf, xt, REAL(out));
    UNPROTECT(1);
    return out;
}
