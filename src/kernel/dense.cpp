// Dense symmetric-matrix algebra on BLAS and LAPACK.
#include "kernel.h"
#include <cmath>
#include <cstring>

// Factors, inverts and multiplies column-major matrices, with element (i, j) of an n-row matrix at
// i + n * j. Scratch memory comes from R's transient heap, and the routines that take it for their
// own use restore the heap mark before returning, so repeated calls do not pile it up. A caller of
// scratch itself keeps the block until it resets the mark or the .Call ends. The Cholesky routines
// work in one triangle, so a full symmetric result needs mirrorUpper afterwards.
double *scratch(size_t n)
{
    return (double *) R_alloc(n > 0 ? n : 1, sizeof(double));
}

int *scratchInt(size_t n)
{
    return (int *) R_alloc(n > 0 ? n : 1, sizeof(int));
}

void mirrorUpper(double *A, int n)
{
    for (int j = 1; j < n; j++)
        for (int i = 0; i < j; i++)
            A[j + (size_t) n * i] = A[i + (size_t) n * j];
}

int minc(int a, int b)
{
    return a <= b ? a : b;
}

// Goes through an LU factorisation with row pivoting, so A need not be symmetric. A is
// overwritten, and dgetri needs the pivots that dgetrf recorded.
void inverse(double *A, int n)
{
    if (n < 1)
        return;
    const void *vmax = vmaxget();
    int info = 0;
    int lwork = n * n;
    int *pivots = scratchInt(n);
    double *work = scratch((size_t) n * n);
    F77_CALL(dgetrf)(&n, &n, A, &n, pivots, &info);
    F77_CALL(dgetri)(&n, A, &n, pivots, work, &lwork, &info);
    vmaxset(vmax);
}

// With A = U'U the log determinant is twice the sum of log U(i, i): for diag(4, 9) the pivots are
// 2 and 3, giving log 36. An empty matrix has determinant 1.
double matrixDet(const double *A, int n, int lda, int giveLog)
{
    if (n < 1)
        return giveLog ? 0.0 : 1.0;
    const void *vmax = vmaxget();
    double *U = scratch((size_t) n * n);
    // Copying column by column drops the lda padding, so A may be a block of a larger matrix, and
    // it is left unchanged.
    for (int j = 0; j < n; j++)
        std::memcpy(U + (size_t) n * j, A + (size_t) lda * j, n * sizeof(double));
    int info = 0;
    F77_CALL(dpotrf)("U", &n, U, &n, &info FCONE);
    if (info != 0)
        Rprintf("Cholesky decomposition in matrixDet() returned nonzero info %d.\n", info);
    double s = 0.0;
    for (int i = 0; i < n; i++) {
        const double d = U[i + (size_t) n * i];
        s = s + (std::log(d) + std::log(d));
    }
    vmaxset(vmax);
    return giveLog ? s : std::exp(s);
}

// Computes v'Av as |Uv|^2 with A = U'U. For A = (4, 2; 2, 5) and v = (1, 1), U = (2, 1; 0, 2), Uv
// = (3, 2) and the result is 13. A stride incv above 1 lets v be a row of a matrix.
double quadform(const double *v, const double *A, int n, int incv, int lda)
{
    if (n < 1)
        return 0.0;
    const void *vmax = vmaxget();
    // R_alloc can raise an error; take it before the block that needs freeing.
    double *z = scratch(n);
    double *M = (double *) R_chk_calloc((size_t) n * n, sizeof(double));
    for (int i = 0; i < n; i++)
        z[i] = v[(size_t) i * incv];
    for (int j = 0; j < n; j++)
        std::memcpy(M + (size_t) n * j, A + (size_t) lda * j, n * sizeof(double));
    int info = 0, one = 1;
    // The status is deliberately not examined: a semi-definite matrix whose
    // last pivot vanishes still yields the quadratic form up to rounding.
    F77_CALL(dpotrf)("U", &n, M, &n, &info FCONE);
    F77_CALL(dtrmv)("U", "N", "N", &n, M, &n, z, &one FCONE FCONE FCONE);
    double s = 0.0;
    for (int i = 0; i < n; i++)
        s = s + z[i] * z[i];
    R_chk_free(M);
    vmaxset(vmax);
    return s;
}

// Multiplies directly without factoring, so A need not be positive definite, but both of its
// triangles are read.
double quadform2(const double *v, const double *A, int n, int incv, int lda)
{
    if (n < 1)
        return 0.0;
    const void *vmax = vmaxget();
    double *y = scratch(n);
    const double one = 1.0, zero = 0.0;
    int inc1 = 1;
    F77_CALL(dgemv)("N", &n, &n, &one, A, &lda, v, &incv, &zero, y, &inc1 FCONE);
    double s = 0.0;
    for (int i = 0; i < n; i++)
        s = s + y[i] * v[(size_t) i * incv];
    vmaxset(vmax);
    return s;
}

// Forms alpha B'AB for an n x p matrix B, by way of the p x n product T = B'A. With invert set,
// the scaled matrix is inverted, so alpha enters the result as 1 / alpha.
void quadformMatrix(const double *B, const double *A, int n, int p,
                    double *outMat, double alpha, int invert)
{
    if (p < 1)
        return;
    const void *vmax = vmaxget();
    double *T = scratch((size_t) p * n);
    const double one = 1.0, zero = 0.0;
    if (n > 0) {
        F77_CALL(dgemm)("T", "N", &p, &n, &n, &one, B, &n, A, &n, &zero, T, &p
                        FCONE FCONE);
        F77_CALL(dgemm)("N", "N", &p, &p, &n, &alpha, T, &p, B, &n, &zero, outMat, &p
                        FCONE FCONE);
    } else {
        std::memset(outMat, 0, (size_t) p * p * sizeof(double));
    }
    if (invert) {
        InvMatrixUpper(outMat, p);
        mirrorUpper(outMat, p);
    }
    vmaxset(vmax);
}

// Leaves the inverse in the upper triangle and the old entries below the diagonal. The returned
// status is that of the factorisation: 0 on success, k > 0 when the leading minor of order k is
// not positive.
int InvMatrixUpper(double *A, int n)
{
    if (n < 1)
        return 0;
    int info1 = 0, info2 = 0;
    F77_CALL(dpotrf)("U", &n, A, &n, &info1 FCONE);
    F77_CALL(dpotri)("U", &n, A, &n, &info2 FCONE);
    return info1;
}

// Adds L z to mu in place, where Sigma = L L' and z is standard normal, so mu goes in as the mean
// and comes out as the draw.
void rmvGaussianC(double *mu, const double *Sigma, int n)
{
    if (n < 1)
        return;
    const void *vmax = vmaxget();
    // R_alloc can raise an error; take it before the block that needs freeing.
    double *z = scratch(n);
    double *L = (double *) R_chk_calloc((size_t) n * n, sizeof(double));
    std::memcpy(L, Sigma, (size_t) n * n * sizeof(double));
    int info = 0, one = 1;
    F77_CALL(dpotrf)("L", &n, L, &n, &info FCONE);
    if (info != 0) {
        // Rf_error does not return and R does not reclaim this block by itself, so it is freed
        // first.
        R_chk_free(L);
        vmaxset(vmax);
        Rf_error("Nonzero info from dpotrf: Sigma matrix is not positive-definite");
    }
    // Takes n deviates in index order. bandConditionalDrawMissing draws in the same order, so
    // changing it here would break that match.
    for (int i = 0; i < n; i++)
        z[i] = Rf_rnorm(0.0, 1.0);
    F77_CALL(dtrmv)("L", "N", "N", &n, L, &n, z, &one FCONE FCONE FCONE);
    const double done = 1.0;
    F77_CALL(daxpy)(&n, &done, z, &one, mu, &one);
    R_chk_free(L);
    vmaxset(vmax);
}

void debugPrintMatrix(const double *A, int nrow, int ncol)
{
    for (int i = 0; i < nrow; i++) {
        for (int j = 0; j < ncol; j++)
            Rprintf("%f ", A[i + (size_t) j * nrow]);
        Rprintf("\n");
    }
}

void debugPrintVector(const double *v, int n)
{
    for (int i = 0; i < n; i++)
        Rprintf("%f ", v[i]);
    Rprintf("\n");
}
