/* Test-only .Call wrappers around the plain kernel routines of Quenby.so.
 *
 * Compiled by helper-kernel.R with R CMD SHLIB and linked against the
 * installed Quenby.so, so the routines run exactly as the models call them:
 * R's generator, error mechanism and printing are the real ones.
 *
 * Every wrapper works on copies of its array arguments (Rf_duplicate) and
 * returns the written copy, so the caller's R vectors are never changed.
 * Array lengths are checked against what the routine will read, so a wrong
 * test input raises an R error instead of reading past R's storage.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/* The kernel's exported routines (C linkage in Quenby.so). */
double LogOnePlusX(double x);
double LogOnePlusExpX(double x);
double logSumExpLogs(const double *logValues, int n);
double logMeanExpLogs(const double *logValues, int n);
int minc(int a, int b);
void inverse(double *A, int n);
double matrixDet(const double *A, int n, int lda, int giveLog);
double quadform(const double *v, const double *A, int n, int incv, int lda);
double quadform2(const double *v, const double *A, int n, int incv, int lda);
void quadformMatrix(const double *B, const double *A, int n, int p,
                    double *outMat, double alpha, int invert);
int InvMatrixUpper(double *A, int n);
void rmvGaussianC(double *mu, const double *Sigma, int n);
void debugPrintMatrix(const double *A, int nrow, int ncol);
void debugPrintVector(const double *v, int n);
void ar1PrecisionFill(double *P, int N, double theta);
void ar1PrecisionBand(double *P, int N, double theta);
void ar1CovarianceFill(double *S, int N, double theta);
void ar1LagPrecision(double *S, int N, const int *lagMatrix, double theta);
void rmvGaussianPrecision4(const double *J, const double *b,
                           const double *shift, double *beta);

/* A protected copy of the double vector x, which must hold at least `need`
 * elements. */
static SEXP realCopy(SEXP x, R_xlen_t need, const char *name)
{
    if (TYPEOF(x) != REALSXP)
        Rf_error("shim: `%s` must be double", name);
    if (XLENGTH(x) < need)
        Rf_error("shim: `%s` has %lld elements, needs %lld", name,
                 (long long) XLENGTH(x), (long long) need);
    return PROTECT(Rf_duplicate(x));
}

static SEXP intCopy(SEXP x, R_xlen_t need, const char *name)
{
    if (TYPEOF(x) != INTSXP)
        Rf_error("shim: `%s` must be integer", name);
    if (XLENGTH(x) < need)
        Rf_error("shim: `%s` has %lld elements, needs %lld", name,
                 (long long) XLENGTH(x), (long long) need);
    return PROTECT(Rf_duplicate(x));
}

static SEXP realScalar(double v)
{
    return Rf_ScalarReal(v);
}

/* Element-wise over a double vector. */
SEXP shim_LogOnePlusX(SEXP x)
{
    SEXP out = realCopy(x, 0, "x");
    double *p = REAL(out);
    for (R_xlen_t i = 0; i < XLENGTH(out); i++)
        p[i] = LogOnePlusX(p[i]);
    UNPROTECT(1);
    return out;
}

SEXP shim_LogOnePlusExpX(SEXP x)
{
    SEXP out = realCopy(x, 0, "x");
    double *p = REAL(out);
    for (R_xlen_t i = 0; i < XLENGTH(out); i++)
        p[i] = LogOnePlusExpX(p[i]);
    UNPROTECT(1);
    return out;
}

SEXP shim_logSumExpLogs(SEXP v, SEXP n)
{
    int nn = Rf_asInteger(n);
    SEXP c = realCopy(v, nn, "logValues");
    double r = logSumExpLogs(REAL(c), nn);
    UNPROTECT(1);
    return realScalar(r);
}

SEXP shim_logMeanExpLogs(SEXP v, SEXP n)
{
    int nn = Rf_asInteger(n);
    SEXP c = realCopy(v, nn, "logValues");
    double r = logMeanExpLogs(REAL(c), nn);
    UNPROTECT(1);
    return realScalar(r);
}

SEXP shim_minc(SEXP a, SEXP b)
{
    return Rf_ScalarInteger(minc(Rf_asInteger(a), Rf_asInteger(b)));
}

SEXP shim_inverse(SEXP A, SEXP n)
{
    int nn = Rf_asInteger(n);
    SEXP c = realCopy(A, (R_xlen_t) nn * nn, "A");
    inverse(REAL(c), nn);
    UNPROTECT(1);
    return c;
}

SEXP shim_matrixDet(SEXP A, SEXP n, SEXP lda, SEXP giveLog)
{
    int nn = Rf_asInteger(n), ld = Rf_asInteger(lda);
    SEXP c = realCopy(A, nn > 0 ? (R_xlen_t) ld * (nn - 1) + nn : 0, "A");
    double r = matrixDet(REAL(c), nn, ld, Rf_asInteger(giveLog));
    UNPROTECT(1);
    return realScalar(r);
}

static SEXP quadformCall(SEXP v, SEXP A, SEXP n, SEXP incv, SEXP lda, int plain)
{
    int nn = Rf_asInteger(n), inc = Rf_asInteger(incv), ld = Rf_asInteger(lda);
    SEXP cv = realCopy(v, nn > 0 ? (R_xlen_t) inc * (nn - 1) + 1 : 0, "v");
    SEXP cA = realCopy(A, nn > 0 ? (R_xlen_t) ld * (nn - 1) + nn : 0, "A");
    double r = plain ? quadform2(REAL(cv), REAL(cA), nn, inc, ld)
                     : quadform(REAL(cv), REAL(cA), nn, inc, ld);
    UNPROTECT(2);
    return realScalar(r);
}

SEXP shim_quadform(SEXP v, SEXP A, SEXP n, SEXP incv, SEXP lda)
{
    return quadformCall(v, A, n, incv, lda, 0);
}

SEXP shim_quadform2(SEXP v, SEXP A, SEXP n, SEXP incv, SEXP lda)
{
    return quadformCall(v, A, n, incv, lda, 1);
}

/* outMat is the starting content of the output (p x p); returns it written. */
SEXP shim_quadformMatrix(SEXP B, SEXP A, SEXP n, SEXP p, SEXP outMat,
                         SEXP alpha, SEXP invert)
{
    int nn = Rf_asInteger(n), pp = Rf_asInteger(p);
    SEXP cB = realCopy(B, (R_xlen_t) nn * pp, "B");
    SEXP cA = realCopy(A, (R_xlen_t) nn * nn, "A");
    SEXP out = realCopy(outMat, (R_xlen_t) pp * pp, "outMat");
    quadformMatrix(REAL(cB), REAL(cA), nn, pp, REAL(out), Rf_asReal(alpha),
                   Rf_asInteger(invert));
    UNPROTECT(3);
    return out;
}

/* list(A written, status) */
SEXP shim_InvMatrixUpper(SEXP A, SEXP n)
{
    int nn = Rf_asInteger(n);
    SEXP c = realCopy(A, (R_xlen_t) nn * nn, "A");
    int info = InvMatrixUpper(REAL(c), nn);
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, c);
    SET_VECTOR_ELT(res, 1, Rf_ScalarInteger(info));
    UNPROTECT(2);
    return res;
}

/* rmvGaussianC inside GetRNGstate/PutRNGstate. PutRNGstate also runs when
 * the routine raises its error (as cleanup of R_UnwindProtect), so any
 * normal drawn before the error would show in .Random.seed; the error then
 * propagates unchanged. */
struct rmvArgs { double *mu; const double *Sigma; int n; };

static SEXP rmvBody(void *data)
{
    struct rmvArgs *a = (struct rmvArgs *) data;
    rmvGaussianC(a->mu, a->Sigma, a->n);
    return R_NilValue;
}

/* R_UnwindProtect resumes the unwind itself after this cleanup. */
static void rmvCleanup(void *data, Rboolean jump)
{
    (void) data;
    (void) jump;
    PutRNGstate();
}

SEXP shim_rmvGaussianC(SEXP mu, SEXP Sigma, SEXP n)
{
    int nn = Rf_asInteger(n);
    SEXP cmu = realCopy(mu, nn, "mu");
    SEXP cS = realCopy(Sigma, (R_xlen_t) nn * nn, "Sigma");
    SEXP cont = PROTECT(R_MakeUnwindCont());
    struct rmvArgs a = { REAL(cmu), REAL(cS), nn };
    GetRNGstate();
    R_UnwindProtect(rmvBody, &a, rmvCleanup, NULL, cont);
    UNPROTECT(3);
    return cmu;
}

SEXP shim_debugPrintMatrix(SEXP A, SEXP nrow, SEXP ncol)
{
    int r = Rf_asInteger(nrow), c = Rf_asInteger(ncol);
    SEXP cA = realCopy(A, (R_xlen_t) r * c, "A");
    debugPrintMatrix(REAL(cA), r, c);
    UNPROTECT(1);
    return R_NilValue;
}

SEXP shim_debugPrintVector(SEXP v, SEXP n)
{
    int nn = Rf_asInteger(n);
    SEXP cv = realCopy(v, nn, "v");
    debugPrintVector(REAL(cv), nn);
    UNPROTECT(1);
    return R_NilValue;
}

/* The AR(1) builders write over a copy of the given starting matrix, so the
 * tests can see which entries a builder leaves alone. */
SEXP shim_ar1PrecisionFill(SEXP P, SEXP N, SEXP theta)
{
    int nn = Rf_asInteger(N);
    SEXP c = realCopy(P, (R_xlen_t) nn * nn, "P");
    ar1PrecisionFill(REAL(c), nn, Rf_asReal(theta));
    UNPROTECT(1);
    return c;
}

SEXP shim_ar1PrecisionBand(SEXP P, SEXP N, SEXP theta)
{
    int nn = Rf_asInteger(N);
    SEXP c = realCopy(P, (R_xlen_t) nn * nn, "P");
    ar1PrecisionBand(REAL(c), nn, Rf_asReal(theta));
    UNPROTECT(1);
    return c;
}

SEXP shim_ar1CovarianceFill(SEXP S, SEXP N, SEXP theta)
{
    int nn = Rf_asInteger(N);
    SEXP c = realCopy(S, (R_xlen_t) nn * nn, "S");
    ar1CovarianceFill(REAL(c), nn, Rf_asReal(theta));
    UNPROTECT(1);
    return c;
}

SEXP shim_ar1LagPrecision(SEXP S, SEXP N, SEXP lagMatrix, SEXP theta)
{
    int nn = Rf_asInteger(N);
    SEXP c = realCopy(S, (R_xlen_t) nn * nn, "S");
    SEXP lag = intCopy(lagMatrix, (R_xlen_t) nn * nn, "lagMatrix");
    ar1LagPrecision(REAL(c), nn, INTEGER(lag), Rf_asReal(theta));
    UNPROTECT(2);
    return c;
}

/* The trend sampler's coefficient draw N(V b + shift, V), V = J^-1 (4 x 4),
 * by one of two routes inside GetRNGstate/PutRNGstate: route 0 the
 * hand-written rmvGaussianPrecision4, route 1 InvMatrixUpper on a copy of J,
 * its mirrored inverse times b plus shift, then rmvGaussianC. */
struct coef4Args { const double *J, *b, *shift; double *out; int route; };

static SEXP coef4Body(void *data)
{
    struct coef4Args *a = (struct coef4Args *) data;
    if (a->route == 0) {
        rmvGaussianPrecision4(a->J, a->b, a->shift, a->out);
        return R_NilValue;
    }
    double V[16];
    for (int k = 0; k < 16; k++)
        V[k] = a->J[k];
    InvMatrixUpper(V, 4);
    for (int j = 1; j < 4; j++)
        for (int i = 0; i < j; i++)
            V[j + 4 * i] = V[i + 4 * j];
    for (int i = 0; i < 4; i++) {
        double s = 0.0;
        for (int k = 0; k < 4; k++)
            s += V[i + 4 * k] * a->b[k];
        a->out[i] = s + a->shift[i];
    }
    rmvGaussianC(a->out, V, 4);
    return R_NilValue;
}

SEXP shim_coefDraw4(SEXP J, SEXP b, SEXP shift, SEXP route)
{
    SEXP cJ = realCopy(J, 16, "J");
    SEXP cb = realCopy(b, 4, "b");
    SEXP cs = realCopy(shift, 4, "shift");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 4));
    SEXP cont = PROTECT(R_MakeUnwindCont());
    struct coef4Args a = { REAL(cJ), REAL(cb), REAL(cs), REAL(out),
                           Rf_asInteger(route) };
    GetRNGstate();
    R_UnwindProtect(coef4Body, &a, rmvCleanup, NULL, cont);
    UNPROTECT(5);
    return out;
}
