// effect_nodes.cpp: the nodes of the posterior of the effects in raw units and
// by the marginal sd (effect_nodes.h): normal-inverse-gamma given theta and the
// prior variances, weighted over a grid of both.
#include "effect_nodes.h"
#include "quadrature.h"
#include <cmath>

// The number of columns of x, which must be a double matrix of N rows with
// 1 or 2 columns.
static int argColumns(SEXP x, int N, const char *name)
{
    argRealArray(x, name);
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    // A plain vector has no dim attribute and fails here, so even a single column must come as a
    // matrix. The length of dim is tested before its entries are read.
    if (!Rf_isInteger(dim) || Rf_length(dim) != 2 || INTEGER(dim)[0] != N ||
        INTEGER(dim)[1] < 1 || INTEGER(dim)[1] > 2)
        Rf_error("`%s` must be a matrix of %d rows (one per value of `y`) and 1 or 2 columns",
                 name, N);
    return INTEGER(dim)[1];
}

// From G = Z'PZ (m x m, Z = [flat tested y], nf flat columns): the Schur
// complement of the flat block, the coefficients of the other columns on the
// flat ones, and log det(F'PF), through the Cholesky factor L of F'PF (nf of
// 1 or 2: written out).
static double projectFlat(const double *G, int m, int nf, double *schur, double *coef)
{
    // The remaining columns are the k tested ones and y, so r is at most 3, which is why H needs
    // no more than 2 x 3 entries.
    const int r = m - nf;
    // F'PF must be positive definite, which needs linearly independent flat columns: both pivots
    // are divided by below.
    const double l11 = std::sqrt(G[0]);
    // With one flat column l21 = 0 and l22 = 1, so the log of l22 adds nothing to the determinant
    // returned.
    const double l21 = nf == 2 ? G[1] / l11 : 0.0;
    const double l22 = nf == 2 ? std::sqrt(G[1 + m] - l21 * l21) : 1.0;
    double H[6];
    for (int c = 0; c < r; c++) {
        const int gc = nf + c;
        // H = L^-1 G[flat, c], coef = L'^-1 H
        const double h1 = G[(size_t) gc * m] / l11;
        if (nf == 1) {
            H[c] = h1;
            coef[c] = h1 / l11;
        } else {
            const double h2 = (G[1 + (size_t) gc * m] - l21 * h1) / l22;
            H[2 * c] = h1;
            H[2 * c + 1] = h2;
            // Back substitution runs upwards: the second coefficient comes first because the first
            // one needs it.
            coef[2 * c + 1] = h2 / l22;
            coef[2 * c] = (h1 - l21 * coef[2 * c + 1]) / l11;
        }
    }
    for (int a = 0; a < r; a++)
        for (int b = 0; b < r; b++) {
            // The Schur complement is G[r, r] - H'H, so no inverse of F'PF is formed.
            double s = G[(nf + a) + (size_t) (nf + b) * m];
            for (int f = 0; f < nf; f++) s -= H[f + nf * a] * H[f + nf * b];
            schur[a + r * b] = s;
        }
    return 2.0 * (std::log(l11) + std::log(l22));
}

EffectSeries effectSeriesBegin(SEXP y, SEXP units, SEXP flat, SEXP tested, SEXP shape,
                               SEXP scales)
{
    EffectSeries E;
    const double *yv = argRealArray(y, "y");
    const int N = (int) Rf_xlength(y);
    const double *tv = argRealArray(units, "units");
    // The length is checked before the loops over N values, since checkIncreasingTimes is told to
    // expect N time points.
    checkLength(units, "units", N, "one per value of `y` (%d)", N);
    checkFinite(yv, N, "y");
    checkIncreasingTimes(tv, N, "units");
    const int nf = argColumns(flat, N, "flat");
    const int k = argColumns(tested, N, "tested");
    // nu = N - nf is the exponent of S in the weights, so at least one observation must remain
    // beyond the flat columns: two flat columns need N of 3 or more.
    checkAtLeast(N - nf, "N - ncol(flat)", 1, "the error variance's degrees of freedom");
    checkLength(shape, "shape", 2, "the two shapes of theta's Beta prior");
    const double *sh = argRealArray(shape, "shape");
    checkPositive(sh[0], "shape");
    checkPositive(sh[1], "shape");
    checkLength(scales, "scales", k, "one per column of `tested` (%d)", k);
    const double *rv = argRealArray(scales, "scales");
    for (int j = 0; j < k; j++) checkPositive(rv[j], "scales");
    E.N = N;
    E.nf = nf;
    E.k = k;
    // With nf and k each 1 or 2, m runs from 3 to 5; thetaForms sizes its Gram matrix for 5 x 5 =
    // 25 entries.
    E.m = nf + k + 1;
    E.nu = (double) (N - nf);
    E.shape[0] = sh[0];
    E.shape[1] = sh[1];
    E.scale[0] = rv[0];
    // The second scale is a filler when k is 1: loops over the effects stop at k.
    E.scale[1] = k == 2 ? rv[1] : 0.0;
    // This points into the R matrix and is no copy, so E must not outlive the argument.
    E.flat = REAL(flat);
    // the columns [flat tested y] and their AR(1) cross moments, once
    const double *Fv = REAL(flat), *Tv = REAL(tested);
    const int m = E.m;
    double *Z = scratch((size_t) N * m);
    for (int c = 0; c < nf; c++)
        for (int i = 0; i < N; i++) Z[i + (size_t) N * c] = Fv[i + (size_t) N * c];
    for (int c = 0; c < k; c++)
        for (int i = 0; i < N; i++) Z[i + (size_t) N * (nf + c)] = Tv[i + (size_t) N * c];
    // y goes last so that, after projection, row and column k of schur hold b and C, and column k
    // of coef holds y's coefficients. effectNode and flatMeans index by this order.
    for (int i = 0; i < N; i++) Z[i + (size_t) N * (m - 1)] = yv[i];
    E.runs = ar1RunsBegin(tv, N, Z, m);
    return E;
}

void thetaForms(const EffectSeries *E, double s, double jt, ThetaForms *f)
{
    // The cross moments use s capped at QUAD_S_FORMS, while the prior and theta^2 below follow the
    // uncapped s.
    const LogisticPoint at = logisticPoint(s < QUAD_S_FORMS ? s : QUAD_S_FORMS);
    const LogisticPoint lp = logisticPoint(s);
    double G[25];
    const double logDet = ar1RunsGram(&E->runs, &at, G);
    const double logDetFF = projectFlat(G, E->m, E->nf, f->schur, f->coef);
    // The Beta density's exponents are the shapes less 1, and d theta / ds = theta (1 - theta)
    // adds the 1 back, so the shapes multiply the logs directly. The Beta's constant is left out:
    // the weights are unnormalised.
    f->base = E->shape[0] * lp.logTheta + E->shape[1] * lp.logComp + jt + 0.5 * logDet -
              0.5 * logDetFF;
    f->theta2 = std::exp(2.0 * lp.logTheta);
}

void effectNode(const EffectSeries *E, const ThetaForms *f, const double *g, double logPrior,
                EffectNode *out)
{
    const double *sc = f->schur;
    double logw = f->base + logPrior, S;
    if (E->k == 1) {
        // schur is 2 x 2 here, so entry 1 is b and entry 3 is C. For A = 4, b = 2, C = 3 and g =
        // 0.25: K = 8, m = 0.25, kinv = 0.125, S = 2.5, and logw loses log(2) / 2.
        const double A = sc[0], b = sc[1], C = sc[3];
        const double K = A + 1.0 / g[0];
        out->m[0] = b / K;
        out->kinv[0] = 1.0 / K;
        S = C - b * b / K;
        logw -= 0.5 * std::log1p(g[0] * A);
    } else {
        // schur is 3 x 3 and column-major: entries 6 to 8 are its last column, b1, b2 and C.
        const double A11 = sc[0], A12 = sc[1], A22 = sc[4], b1 = sc[6], b2 = sc[7], C = sc[8];
        const double K11 = A11 + 1.0 / g[0], K22 = A22 + 1.0 / g[1];
        const double det = K11 * K22 - A12 * A12;
        // Only the diagonal of K^-1 is kept; the off-diagonal -A12 / det enters through m alone.
        out->kinv[0] = K22 / det;
        out->kinv[1] = K11 / det;
        out->m[0] = (K22 * b1 - A12 * b2) / det;
        out->m[1] = (K11 * b2 - A12 * b1) / det;
        S = C - (out->m[0] * b1 + out->m[1] * b2);
        // det(I + diag(g) A) = g1 g2 det(K)
        logw -= 0.5 * (std::log(g[0]) + std::log(g[1]) + std::log(det));
    }
    out->S = S;
    // Should rounding make S negative, the log is NaN, and the sums in effect_summaries.cpp give
    // such a node no weight.
    out->logw = logw - E->nu / 2.0 * std::log(S);
}

void flatMeans(const EffectSeries *E, const ThetaForms *f, const double *m, double *out)
{
    const int nf = E->nf, k = E->k;
    for (int c = 0; c < nf; c++) {
        // Column k of coef belongs to y. With nf = k = 1, coef = {2, 5} and m = 1.5, the mean is 5
        // - 2 * 1.5 = 2.
        double v = f->coef[c + nf * k];
        for (int j = 0; j < k; j++) v -= f->coef[c + nf * j] * m[j];
        out[c] = v;
    }
}

extern "C" SEXP RquadEffectNodes(SEXP y, SEXP units, SEXP flat, SEXP tested, SEXP t, SEXP jt,
                                 SEXP u, SEXP ju, SEXP shape, SEXP scales)
{
    const EffectSeries E = effectSeriesBegin(y, units, flat, tested, shape, scales);
    const int k = E.k, nf = E.nf;
    const double *s = argRealArray(t, "t");
    const int nt = (int) Rf_xlength(t);
    checkAtLeast(nt, "length(t)", 1, "a node of theta");
    checkFinite(s, nt, "t");
    const double *js = argRealArray(jt, "jt");
    checkLength(jt, "jt", nt, "one per node of `t` (%d)", nt);
    if (!Rf_isNewList(u) || Rf_length(u) != k)
        Rf_error("`u` must be a list of %d vectors, one per column of `tested`", k);
    if (!Rf_isNewList(ju) || Rf_length(ju) != k)
        Rf_error("`ju` must be a list of %d vectors, one per column of `tested`", k);
    const double *uv[2] = {nullptr, nullptr}, *juv[2] = {nullptr, nullptr};
    // With k = 1 the second axis keeps one node, so the grid size and the loops below need no
    // separate case.
    int nu_[2] = {1, 1};
    for (int j = 0; j < k; j++) {
        uv[j] = argRealArray(VECTOR_ELT(u, j), "u");
        nu_[j] = (int) Rf_xlength(VECTOR_ELT(u, j));
        checkAtLeast(nu_[j], "length(u[[j]])", 1, "a node of each prior variance");
        checkFinite(uv[j], nu_[j], "u");
        juv[j] = argRealArray(VECTOR_ELT(ju, j), "ju");
        checkLength(VECTOR_ELT(ju, j), "ju", nu_[j], "one per node of `u[[%d]]` (%d)", j + 1,
                    nu_[j]);
    }
    quadBudgetBegin();

    // The forms depend on theta alone, so they are made once and shared by every pair of prior
    // variances: 20 x 10 x 10 nodes need 20 forms, not 2000.
    ThetaForms *forms = (ThetaForms *) R_alloc((size_t) nt, sizeof(ThetaForms));
    for (int i = 0; i < nt; i++) thetaForms(&E, s[i], js[i], &forms[i]);

    const R_xlen_t n = (R_xlen_t) nt * nu_[0] * nu_[1];
    const char *names[] = {"log_w", "m", "kinv", "S", "theta2", "flat", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    // Each vector is stored in the protected list before the next allocation, which keeps it from
    // the garbage collector without a PROTECT of its own.
    SEXP lw = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 0, lw);
    SEXP mm = Rf_allocMatrix(REALSXP, (int) n, k);
    SET_VECTOR_ELT(out, 1, mm);
    SEXP ki = Rf_allocMatrix(REALSXP, (int) n, k);
    SET_VECTOR_ELT(out, 2, ki);
    SEXP Sv = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 3, Sv);
    SEXP th2 = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 4, th2);
    SEXP fl = Rf_allocMatrix(REALSXP, (int) n, nf);
    SET_VECTOR_ELT(out, 5, fl);
    double *LW = REAL(lw), *M = REAL(mm), *KI = REAL(ki), *SS = REAL(Sv), *TH = REAL(th2),
           *FL = REAL(fl);

    // node runs on across all three loops, so their nesting fixes the documented order of the
    // rows, t fastest.
    R_xlen_t node = 0;
    for (int j2 = 0; j2 < nu_[1]; j2++)
        for (int j1 = 0; j1 < nu_[0]; j1++) {
            const int jj[2] = {j1, j2};
            // Only the first k entries of g are set, and effectNode reads no more than those.
            double g[2], prior = 0.0;
            for (int j = 0; j < k; j++)
                prior += logVariancePrior(uv[j][jj[j]], juv[j][jj[j]], E.scale[j], &g[j]);
            for (int i = 0; i < nt; i++, node++) {
                EffectNode nd;
                effectNode(&E, &forms[i], g, prior, &nd);
                double fm[2];
                flatMeans(&E, &forms[i], nd.m, fm);
                LW[node] = nd.logw;
                for (int j = 0; j < k; j++) {
                    // The matrices are column-major with n rows, so effect j starts at n * j.
                    M[node + n * j] = nd.m[j];
                    KI[node + n * j] = nd.kinv[j];
                }
                SS[node] = nd.S;
                TH[node] = forms[i].theta2;
                for (int c = 0; c < nf; c++) FL[node + n * c] = fm[c];
            }
            quadWork(1 + (unsigned) (nt / QUAD_WORK_UNIT));
        }
    UNPROTECT(1);
    return out;
}
