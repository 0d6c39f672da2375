// The trend sampler's joint draw of its four coefficients, written out for
// 4 x 4: at N = 100 the LAPACK calls and allocations of InvMatrixUpper and
// rmvGaussianC took about half of a sweep. It draws the same deviates in the
// same order and gives the same draw to rounding, with one factorisation of
// the precision instead of a factorisation, an inverse and a factorisation
// of the covariance.
#include "trend.h"
#include <cmath>

static void notPositiveDefinite()
{
    Rf_error("Nonzero info from dpotrf: Sigma matrix is not positive-definite");
}

// The upper triangular U with positive diagonal and A = U U' (the Cholesky
// factorisation taken from the last row up), for the symmetric 4 x 4 A
// (lower triangle read, column-major); U's strict lower triangle is not
// written. 0 when a pivot is not positive (or NaN), as dpotrf's status.
static int upperFactor4(const double *A, double *U)
{
    for (int j = 3; j >= 0; j--) {
        double d = A[j + 4 * j];
        for (int k = j + 1; k < 4; k++)
            d -= U[j + 4 * k] * U[j + 4 * k];
        if (!(d > 0.0))
            return 0;
        const double ujj = std::sqrt(d);
        U[j + 4 * j] = ujj;
        for (int i = 0; i < j; i++) {
            double s = A[j + 4 * i];
            for (int k = j + 1; k < 4; k++)
                s -= U[i + 4 * k] * U[j + 4 * k];
            U[i + 4 * j] = s / ujj;
        }
    }
    return 1;
}

void rmvGaussianPrecision4(const double *J, const double *b,
                           const double *shift, double *beta)
{
    // The coefficients' scales differ by the scales of their columns (a
    // trend column over a span of 1e12 time units against the intercept's
    // ones): J is factorised as D Js D with D = diag(sqrt(J(k, k))) and Js
    // of unit diagonal, which the factorisation takes at any scale where J
    // itself would lose every digit of its small pivots (J(k, k) spanning
    // 1e24). J = U U' with U = D Us, so everything below follows from Us as
    // it would from U; the draw is the same, to rounding, from the same
    // deviates.
    double d[4], Js[16], U[16], C[16];
    for (int k = 0; k < 4; k++) {
        d[k] = std::sqrt(J[k + 4 * k]);
        if (!(d[k] > 0.0) || !std::isfinite(d[k]))
            notPositiveDefinite();
    }
    for (int j = 0; j < 4; j++)
        for (int i = j; i < 4; i++)
            Js[i + 4 * j] = J[i + 4 * j] / (d[i] * d[j]);
    // J = U U' gives V = J^-1 = U^-T U^-1 = C C' with C = U^-T lower
    // triangular with positive diagonal: the Cholesky factor of V that
    // rmvGaussianC draws with, from one factorisation and one triangular
    // inverse (no V formed, no second factorisation). Here Us (in U) from
    // Js, and C = D^-1 Cs with Cs = Us^-T.
    if (!upperFactor4(Js, U))
        notPositiveDefinite();
    // W = U^-1 (upper) column by column from the diagonal up; C(j, i) = W(i, j).
    for (int j = 0; j < 4; j++) {
        C[j + 4 * j] = 1.0 / U[j + 4 * j];
        for (int i = j - 1; i >= 0; i--) {
            double s = 0.0;
            for (int k = i + 1; k <= j; k++)
                s += U[i + 4 * k] * C[j + 4 * k];
            C[j + 4 * i] = -s / U[i + 4 * i];
        }
    }
    for (int j = 0; j < 4; j++)
        for (int i = j; i < 4; i++)
            C[i + 4 * j] /= d[i];
    // mean = V b + shift = C (C' b) + shift
    double cb[4], mean[4];
    for (int i = 0; i < 4; i++) {
        double s = 0.0;
        for (int k = i; k < 4; k++)
            s += C[k + 4 * i] * b[k];
        cb[i] = s;
    }
    for (int i = 0; i < 4; i++) {
        double s = 0.0;
        for (int k = 0; k <= i; k++)
            s += C[i + 4 * k] * cb[k];
        mean[i] = s + shift[i];
    }
    // The draw rmvGaussianC makes: mean + C z, z in index order.
    double z[4];
    for (int i = 0; i < 4; i++)
        z[i] = Rf_rnorm(0.0, 1.0);
    for (int i = 0; i < 4; i++) {
        double s = 0.0;
        for (int k = 0; k <= i; k++)
            s += C[i + 4 * k] * z[k];
        beta[i] = mean[i] + s;
    }
}
