// The AR(1) matrix forms: the tridiagonal precision of equally spaced
// observations, their dense covariance, and the precision of observations at
// arbitrary time points from the lag covariance.
#include "kernel.h"
#include <cmath>
#include <cstring>

void ar1PrecisionBand(double *P, int N, double theta)
{
    const size_t n = N;
    P[0] = 1.0;
    P[(n - 1) + n * (n - 1)] = 1.0;
    P[1] = -theta;          // (1, 0)
    P[n] = -theta;          // (0, 1)
    for (size_t i = 1; i + 1 < n; i++) {
        P[i + n * i] = theta * theta + 1.0;
        P[i + n * (i + 1)] = -theta;
        P[(i + 1) + n * i] = -theta;
    }
}

void ar1PrecisionFill(double *P, int N, double theta)
{
    std::memset(P, 0, (size_t) N * N * sizeof(double));
    ar1PrecisionBand(P, N, theta);
}

void ar1CovarianceFill(double *S, int N, double theta)
{
    const double c = 1.0 / (1.0 - theta * theta);
    const size_t n = N;
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++)
            S[n * i + j] = std::pow(theta, (double) std::abs(i - j)) * c;
}

void ar1LagPrecision(double *S, int N, const int *lagMatrix, double theta)
{
    const double c = 1.0 / (1.0 - theta * theta);
    const size_t n = N;
    S[0] = c;
    for (size_t i = 1; i < n; i++) {
        S[i + n * i] = c;
        for (size_t j = 0; j < i; j++) {
            const double v = std::pow(theta, (double) lagMatrix[i + n * j]) * c;
            S[i + n * j] = v;
            S[j + n * i] = v;
        }
    }
    InvMatrixUpper(S, N);   // status not examined
    mirrorUpper(S, N);
}
