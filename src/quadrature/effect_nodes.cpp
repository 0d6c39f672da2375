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
    if (!Rf_isInteger(dim) || Rf_length(dim) != 2 || INTEGER(dim)[0] != N ||
        INTEGER(dim)[1] < 1 || INTEGER(dim)[1] > 2)
        Rf_error("`%s` must be a matrix of %d rows (one per value of `y`) and 1 or 2 columns",
                 name, N);
    return INTEGER(dim)[1];
}

// The forms at one theta node after the flat columns are projected out.
struct NodeForms {
    double base;       // log prior of theta in s + Jacobian + log det terms
    double theta2;
    double schur[9];   // (k + 1) x (k + 1), column-major
    double coef[6];    // nf x (k + 1), column-major
};

// From G = Z'PZ (m x m, Z = [flat tested y], nf flat columns): the Schur
// complement of the flat block, the coefficients of the other columns on the
// flat ones, and log det(F'PF), through the Cholesky factor L of F'PF (nf of
// 1 or 2: written out).
static double projectFlat(const double *G, int m, int nf, double *schur, double *coef)
{
    const int r = m - nf;
    const double l11 = std::sqrt(G[0]);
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
            coef[2 * c + 1] = h2 / l22;
            coef[2 * c] = (h1 - l21 * coef[2 * c + 1]) / l11;
        }
    }
    for (int a = 0; a < r; a++)
        for (int b = 0; b < r; b++) {
            double s = G[(nf + a) + (size_t) (nf + b) * m];
            for (int f = 0; f < nf; f++) s -= H[f + nf * a] * H[f + nf * b];
            schur[a + r * b] = s;
        }
    return 2.0 * (std::log(l11) + std::log(l22));
}

extern "C" SEXP RquadEffectNodes(SEXP y, SEXP units, SEXP flat, SEXP tested, SEXP t, SEXP jt,
                                 SEXP u, SEXP ju, SEXP shape, SEXP scales)
{
    const double *yv = argRealArray(y, "y");
    const int N = (int) Rf_xlength(y);
    const double *tv = argRealArray(units, "units");
    checkLength(units, "units", N, "one per value of `y` (%d)", N);
    checkFinite(yv, N, "y");
    checkIncreasingTimes(tv, N, "units");
    const int nf = argColumns(flat, N, "flat");
    const int k = argColumns(tested, N, "tested");
    checkAtLeast(N - nf, "N - ncol(flat)", 1, "the error variance's degrees of freedom");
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
    checkLength(shape, "shape", 2, "the two shapes of theta's Beta prior");
    const double *sh = argRealArray(shape, "shape");
    checkPositive(sh[0], "shape");
    checkPositive(sh[1], "shape");
    checkLength(scales, "scales", k, "one per column of `tested` (%d)", k);
    const double *rv = argRealArray(scales, "scales");
    for (int j = 0; j < k; j++) checkPositive(rv[j], "scales");
    const double *Fv = REAL(flat), *Tv = REAL(tested);
    const double nu = (double) (N - nf);
    quadBudgetBegin();

    // the columns [flat tested y] and their AR(1) cross moments, once
    const int m = nf + k + 1;
    double *Z = scratch((size_t) N * m);
    for (int c = 0; c < nf; c++)
        for (int i = 0; i < N; i++) Z[i + (size_t) N * c] = Fv[i + (size_t) N * c];
    for (int c = 0; c < k; c++)
        for (int i = 0; i < N; i++) Z[i + (size_t) N * (nf + c)] = Tv[i + (size_t) N * c];
    for (int i = 0; i < N; i++) Z[i + (size_t) N * (m - 1)] = yv[i];
    const AR1Runs runs = ar1RunsBegin(tv, N, Z, m);

    NodeForms *forms = (NodeForms *) R_alloc((size_t) nt, sizeof(NodeForms));
    double G[25];
    for (int i = 0; i < nt; i++) {
        const LogisticPoint at = logisticPoint(s[i] < QUAD_S_FORMS ? s[i] : QUAD_S_FORMS);
        const LogisticPoint lp = logisticPoint(s[i]);
        const double logDet = ar1RunsGram(&runs, &at, G);
        const double logDetFF = projectFlat(G, m, nf, forms[i].schur, forms[i].coef);
        forms[i].base = sh[0] * lp.logTheta + sh[1] * lp.logComp + js[i] + 0.5 * logDet -
                        0.5 * logDetFF;
        forms[i].theta2 = std::exp(2.0 * lp.logTheta);
    }

    const R_xlen_t n = (R_xlen_t) nt * nu_[0] * nu_[1];
    const char *names[] = {"log_w", "m", "kinv", "S", "theta2", "flat", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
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

    R_xlen_t node = 0;
    for (int j2 = 0; j2 < nu_[1]; j2++)
        for (int j1 = 0; j1 < nu_[0]; j1++) {
            const int jj[2] = {j1, j2};
            // the prior variances' inverse-gamma(1/2, r^2 / 2) priors with the
            // Jacobian g of u, and the axes' own Jacobians
            double g[2], prior = 0.0;
            for (int j = 0; j < k; j++) {
                const double uu = uv[j][jj[j]];
                g[j] = std::exp(uu);
                prior += juv[j][jj[j]] - uu / 2.0 - rv[j] * rv[j] / (2.0 * g[j]);
            }
            for (int i = 0; i < nt; i++, node++) {
                const NodeForms *f = &forms[i];
                const double *sc = f->schur;
                double mv[2], kinv[2], S, logw = f->base + prior;
                if (k == 1) {
                    const double A = sc[0], b = sc[1], C = sc[3];
                    const double K = A + 1.0 / g[0];
                    mv[0] = b / K;
                    kinv[0] = 1.0 / K;
                    S = C - b * b / K;
                    logw -= 0.5 * std::log1p(g[0] * A);
                } else {
                    const double A11 = sc[0], A12 = sc[1], A22 = sc[4], b1 = sc[6], b2 = sc[7],
                                 C = sc[8];
                    const double K11 = A11 + 1.0 / g[0], K22 = A22 + 1.0 / g[1];
                    const double det = K11 * K22 - A12 * A12;
                    kinv[0] = K22 / det;
                    kinv[1] = K11 / det;
                    mv[0] = (K22 * b1 - A12 * b2) / det;
                    mv[1] = (K11 * b2 - A12 * b1) / det;
                    S = C - (mv[0] * b1 + mv[1] * b2);
                    // det(I + diag(g) A) = g1 g2 det(K)
                    logw -= 0.5 * (std::log(g[0]) + std::log(g[1]) + std::log(det));
                }
                LW[node] = logw - nu / 2.0 * std::log(S);
                for (int j = 0; j < k; j++) {
                    M[node + n * j] = mv[j];
                    KI[node + n * j] = kinv[j];
                }
                SS[node] = S;
                TH[node] = f->theta2;
                for (int c = 0; c < nf; c++) {
                    double v = f->coef[c + nf * k];
                    for (int j = 0; j < k; j++) v -= f->coef[c + nf * j] * mv[j];
                    FL[node + n * c] = v;
                }
            }
            quadWork(1 + (unsigned) (nt / QUAD_WORK_UNIT));
        }
    UNPROTECT(1);
    return out;
}

// The CDF and density at v of one of the mixtures RquadEffectQuantiles
// solves (see effect_nodes.h).
struct Mixture {
    int kind, n, nr;
    const double *w, *loc, *scale, *factor, *rx, *rw;
    double df;
};

static void mixtureAt(const Mixture *M, double v, double *cdf, double *dens)
{
    double c = 0.0, d = 0.0;
    if (M->kind == 0) {
        for (int i = 0; i < M->n; i++) {
            const double f = M->factor[i], sd = f * M->scale[i], mu = f * M->loc[i];
            for (int r = 0; r < M->nr; r++) {
                const double cw = M->w[i] * M->rw[r];
                if (cw < 1e-18) continue;
                const double z = (v - mu * M->rx[r]) / sd;
                c += cw * Rf_pnorm5(z, 0.0, 1.0, 1, 0);
                d += cw * Rf_dnorm4(z, 0.0, 1.0, 0) / sd;
            }
        }
    } else if (M->kind == 1) {
        for (int i = 0; i < M->n; i++) {
            const double z = (v - M->loc[i]) / M->scale[i];
            c += M->w[i] * Rf_pt(z, M->df, 1, 0);
            d += M->w[i] * Rf_dt(z, M->df, 0) / M->scale[i];
        }
    } else if (v > 0.0) {
        const double x = 1.0 / (v * v);
        for (int i = 0; i < M->n; i++) {
            c += M->w[i] * Rf_pgamma(x, M->df, 1.0 / M->loc[i], 0, 0);
            d += M->w[i] * Rf_dgamma(x, M->df, 1.0 / M->loc[i], 0);
        }
        d *= 2.0 / (v * v * v);
    }
    *cdf = c;
    *dens = d;
}

extern "C" SEXP RquadEffectQuantiles(SEXP kind, SEXP w, SEXP loc, SEXP scale, SEXP factor,
                                     SEXP ruleX, SEXP ruleW, SEXP df, SEXP p, SEXP start,
                                     SEXP step, SEXP tol)
{
    Mixture M;
    M.kind = argInt(kind, "kind");
    if (M.kind < 0 || M.kind > 2) Rf_error("`kind` must be 0, 1 or 2, not %d", M.kind);
    M.w = argRealArray(w, "w");
    M.n = (int) Rf_xlength(w);
    M.loc = argRealArray(loc, "loc");
    checkLength(loc, "loc", M.n, "one per weight (%d)", M.n);
    M.scale = argRealArray(scale, "scale");
    M.factor = argRealArray(factor, "factor");
    if (M.kind != 2) checkLength(scale, "scale", M.n, "one per weight (%d)", M.n);
    if (M.kind == 0) checkLength(factor, "factor", M.n, "one per weight (%d)", M.n);
    M.rx = argRealArray(ruleX, "rule_x");
    M.rw = argRealArray(ruleW, "rule_w");
    M.nr = (int) Rf_xlength(ruleX);
    checkLength(ruleW, "rule_w", M.nr, "one per point of `rule_x` (%d)", M.nr);
    M.df = argRealFirst(df, "df");
    checkPositive(M.df, "df");
    const double *pv = argRealArray(p, "p");
    const int np = (int) Rf_xlength(p);
    const double *sv = argRealArray(start, "start");
    checkLength(start, "start", np, "one per probability (%d)", np);
    const double h = argRealFirst(step, "step"), eps = argRealFirst(tol, "tol");
    checkPositive(h, "step");
    checkPositive(eps, "tol");
    // the rule's points as the chi variable's values sqrt(2 x)
    double *rx = scratch((size_t) (M.nr > 0 ? M.nr : 1));
    for (int r = 0; r < M.nr; r++) rx[r] = std::sqrt(2.0 * M.rx[r]);
    M.rx = rx;
    quadBudgetBegin();
    SEXP out = PROTECT(Rf_allocVector(REALSXP, np));
    for (int j = 0; j < np; j++) {
        // Newton's steps kept inside the bracket the CDF values have set
        // (bisecting it, or stepping out by `step` while it is open on one
        // side, where a step would leave it), until a step is below tol
        double lo = R_NegInf, hi = R_PosInf, v = sv[j], res = v;
        for (int it = 0; it < 200; it++) {
            double c, d;
            mixtureAt(&M, v, &c, &d);
            quadWork(1 + (unsigned) ((size_t) M.n * (M.nr > 0 ? M.nr : 1) / QUAD_WORK_UNIT));
            if (c < pv[j]) lo = v; else hi = v;
            double nv = v - (c - pv[j]) / d;
            // while the bracket is open, no step beyond 8 `step`s (a CDF
            // nearly flat at v would throw Newton's step far out)
            if (std::isfinite(nv) && !(std::isfinite(lo) && std::isfinite(hi)) &&
                std::fabs(nv - v) > 8.0 * h)
                nv = v + (nv > v ? 8.0 * h : -8.0 * h);
            if (!std::isfinite(nv) || nv <= lo || nv >= hi)
                nv = std::isfinite(lo) && std::isfinite(hi) ? (lo + hi) / 2
                     : std::isfinite(lo) ? lo + h : hi - h;
            res = nv;
            if (std::fabs(nv - v) < eps) break;
            v = nv;
        }
        REAL(out)[j] = res;
    }
    UNPROTECT(1);
    return out;
}
