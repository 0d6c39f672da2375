// effect_summaries.cpp: summary()'s integration of a quadrature fit
// (RquadEffectSummaries, effect_nodes.h): the trapezoidal rule over the
// sinh-mapped axes of s = logit(theta) and the log prior variances, its
// steps refined by the error estimates of its subgrids, the moments summed on
// the fly, the quantiles from the mixtures of the conditional posteriors.
#include "effect_nodes.h"
#include "quadrature.h"
#include <cmath>

namespace {

// One axis of a grid: the nodes a = centre + width sinh(v) for v from lo
// to hi at a step h.
struct GridAxis {
    double centre, width, lo, hi;
};

int axisCount(const GridAxis *a, double h)
{
    return (int) std::floor((a->hi - a->lo) / h + 1e-9) + 1;
}

// A grid's nodes along each axis: theta's forms at the nodes of s (with the
// nodes and their log Jacobians), each prior variance's g and log prior.
struct Grid {
    int n[3];
    ThetaForms *forms;
    double *s, *jt;
    double *g[2], *prior[2];
};

Grid gridBegin(const EffectSeries *E, const GridAxis *ax, const double *h)
{
    Grid G;
    for (int a = 0; a < 3; a++) G.n[a] = a <= E->k ? axisCount(&ax[a], h[a]) : 1;
    G.forms = (ThetaForms *) R_alloc((size_t) G.n[0], sizeof(ThetaForms));
    G.s = scratch((size_t) G.n[0]);
    G.jt = scratch((size_t) G.n[0]);
    for (int i = 0; i < G.n[0]; i++) {
        const double v = ax[0].lo + i * h[0];
        G.s[i] = ax[0].centre + ax[0].width * std::sinh(v);
        G.jt[i] = std::log(ax[0].width) + std::log(std::cosh(v));
        thetaForms(E, G.s[i], G.jt[i], &G.forms[i]);
    }
    G.g[1] = G.prior[1] = nullptr;
    for (int j = 0; j < E->k; j++) {
        const GridAxis *a = &ax[j + 1];
        G.g[j] = scratch((size_t) G.n[j + 1]);
        G.prior[j] = scratch((size_t) G.n[j + 1]);
        for (int i = 0; i < G.n[j + 1]; i++) {
            const double v = a->lo + i * h[j + 1];
            G.prior[j][i] = logVariancePrior(a->centre + a->width * std::sinh(v),
                                             std::log(a->width) + std::log(std::cosh(v)),
                                             E->scale[j], &G.g[j][i]);
        }
    }
    quadWork(1 + (unsigned) (G.n[0] / QUAD_WORK_UNIT));
    return G;
}

// Calls visit(i0, i1, i2, forms, node) at every node of the grid (s
// fastest), each node counted as one evaluation of the budget.
template <class Visit>
void gridEach(const EffectSeries *E, const Grid *G, Visit visit)
{
    for (int i2 = 0; i2 < G->n[2]; i2++)
        for (int i1 = 0; i1 < G->n[1]; i1++) {
            const int ii[2] = {i1, i2};
            double g[2] = {1.0, 1.0}, prior = 0.0;
            for (int j = 0; j < E->k; j++) {
                g[j] = G->g[j][ii[j]];
                prior += G->prior[j][ii[j]];
            }
            for (int i0 = 0; i0 < G->n[0]; i0++) {
                EffectNode nd;
                effectNode(E, &G->forms[i0], g, prior, &nd);
                visit(i0, i1, i2, G->forms[i0], nd);
            }
            quadSpend((unsigned) G->n[0]);
        }
}

// The sums over a grid's nodes of w = e^(log w - ref) times the moments'
// integrands, on the grid (class 0) and on its subgrids of twice and four
// times the step along each axis a (classes 1 + 2a and 2 + 2a).
const int SUMS = 17;   // w; per effect m, raw^2, d marg, d^2 marg, d, d^2; flat; sigma, sigma^2
const int CLASSES = 7;
struct MomentSums {
    double ref;
    double s[CLASSES][SUMS];
};

// The posterior moments from one class's sums.
struct Moments {
    double eff[2][6];   // raw_mean, raw_sd, marg_mean, marg_sd, d_mean, d_sd
    double flat[2];
    double sigma[2];    // mean, sd
};

double sdOf(double mean, double second)
{
    const double v = second - mean * mean;
    return v > 0.0 ? std::sqrt(v) : 0.0;
}

Moments momentsOf(const EffectSeries *E, const double *s)
{
    Moments M;
    const double z = s[0];
    for (int j = 0; j < E->k; j++) {
        const double *e = s + 1 + 6 * j;
        for (int q = 0; q < 3; q++) {
            M.eff[j][2 * q] = e[2 * q] / z;
            M.eff[j][2 * q + 1] = sdOf(e[2 * q] / z, e[2 * q + 1] / z);
        }
    }
    for (int c = 0; c < E->nf; c++) M.flat[c] = s[13 + c] / z;
    M.sigma[0] = s[15] / z;
    M.sigma[1] = sdOf(s[15] / z, s[16] / z);
    return M;
}

// The largest change of the raw and marginal-sd effects' means and sds from
// A to B, in A's sds.
double changeOf(const EffectSeries *E, const Moments *A, const Moments *B)
{
    double d = 0.0;
    for (int j = 0; j < E->k; j++)
        for (int q = 0; q < 4; q++) {
            const double sd = A->eff[j][q < 2 ? 1 : 3];
            const double c = std::fabs(A->eff[j][q] - B->eff[j][q]) / sd;
            if (!(c <= d)) d = c;   // (NaN propagates)
        }
    return d;
}

// The moments' integrands at a node, given (theta, g): the raw effect is
// m + t_nu sqrt(S kinv / nu); the standardised d = c W + Z sqrt(kinv) with
// c = m / sqrt(S), W = sqrt(S) / sigma a chi variable with nu degrees of
// freedom, E[W] = sqrt(2) Gamma((nu + 1) / 2) / Gamma(nu / 2); the
// marginal-sd effect d sqrt(1 - theta^2); sigma^2 ~ IG(nu / 2, S / 2).
struct Integrands {
    double nu, meanW, meanSigma;   // E[W], E[sigma] / sqrt(S)
};

Integrands integrandsBegin(double nu)
{
    Integrands I;
    I.nu = nu;
    I.meanW = std::sqrt(2.0) * std::exp(std::lgamma((nu + 1.0) / 2.0) - std::lgamma(nu / 2.0));
    I.meanSigma = std::exp(std::lgamma((nu - 1.0) / 2.0) - std::lgamma(nu / 2.0)) / std::sqrt(2.0);
    return I;
}

void integrandsAt(const EffectSeries *E, const Integrands *I, const ThetaForms *f,
                  const EffectNode *nd, double *x)
{
    const double nu = I->nu, marg = 1.0 - f->theta2, rs = 1.0 / std::sqrt(nd->S);
    x[0] = 1.0;
    for (int j = 0; j < E->k; j++) {
        const double m = nd->m[j], kinv = nd->kinv[j];
        const double d1 = m * I->meanW * rs, d2 = m * m * nu / nd->S + kinv;
        double *e = x + 1 + 6 * j;
        e[0] = m;
        e[1] = m * m + nd->S / (nu - 2.0) * kinv;
        e[2] = std::sqrt(marg) * d1;
        e[3] = marg * d2;
        e[4] = d1;
        e[5] = d2;
    }
    flatMeans(E, f, nd->m, x + 13);
    x[15] = I->meanSigma * std::sqrt(nd->S);
    x[16] = nd->S / (nu - 2.0);
}

// The sums of the grid of steps h.
void gridSums(const EffectSeries *E, const Integrands *I, const GridAxis *ax, const double *h,
              MomentSums *out)
{
    const Grid G = gridBegin(E, ax, h);
    for (int c = 0; c < CLASSES; c++)
        for (int q = 0; q < SUMS; q++) out->s[c][q] = 0.0;
    const int k = E->k;
    gridEach(E, &G, [&](int i0, int i1, int i2, const ThetaForms &f, const EffectNode &nd) {
        if (nd.logw > out->ref + 500.0) {
            // (a node far above the coarse grid's largest: rescale)
            const double r = std::exp(out->ref - nd.logw);
            for (int c = 0; c < CLASSES; c++)
                for (int q = 0; q < SUMS; q++) out->s[c][q] *= r;
            out->ref = nd.logw;
        }
        const double w = std::exp(nd.logw - out->ref);
        if (!(w > 0.0)) return;   // (and a NaN weight: S at its rounding)
        double x[SUMS] = {0.0};
        integrandsAt(E, I, &f, &nd, x);
        const int ii[3] = {i0, i1, i2};
        for (int q = 0; q < SUMS; q++) out->s[0][q] += w * x[q];
        for (int a = 0; a <= k; a++) {
            if (ii[a] % 2) continue;
            double *s2 = out->s[1 + 2 * a];
            for (int q = 0; q < SUMS; q++) s2[q] += w * x[q];
            if (ii[a] % 4) continue;
            double *s4 = out->s[2 + 2 * a];
            for (int q = 0; q < SUMS; q++) s4[q] += w * x[q];
        }
    });
}

// The nodes of the quantiles' grid: normalised weights and what the
// conditional posteriors need.
struct QuantileNodes {
    R_xlen_t n;
    double *w, *m[2], *kinv[2], *S, *theta2;
    unsigned char *even;   // bit a: the node's index along axis a is even
};

QuantileNodes quantileNodes(const EffectSeries *E, const GridAxis *ax, const double *h)
{
    const Grid G = gridBegin(E, ax, h);
    QuantileNodes Q;
    Q.n = (R_xlen_t) G.n[0] * G.n[1] * G.n[2];
    Q.w = scratch((size_t) Q.n);
    Q.S = scratch((size_t) Q.n);
    Q.theta2 = scratch((size_t) Q.n);
    Q.even = (unsigned char *) R_alloc((size_t) Q.n, 1);
    for (int j = 0; j < E->k; j++) {
        Q.m[j] = scratch((size_t) Q.n);
        Q.kinv[j] = scratch((size_t) Q.n);
    }
    R_xlen_t at = 0;
    double top = R_NegInf;
    gridEach(E, &G, [&](int i0, int i1, int i2, const ThetaForms &f, const EffectNode &nd) {
        Q.even[at] = (unsigned char) ((i0 % 2 == 0) | (i1 % 2 == 0) << 1 | (i2 % 2 == 0) << 2);
        Q.w[at] = std::isnan(nd.logw) ? R_NegInf : nd.logw;
        if (Q.w[at] > top) top = Q.w[at];
        Q.S[at] = nd.S;
        Q.theta2[at] = f.theta2;
        for (int j = 0; j < E->k; j++) {
            Q.m[j][at] = nd.m[j];
            Q.kinv[j][at] = nd.kinv[j];
        }
        at++;
    });
    double total = 0.0;
    for (R_xlen_t i = 0; i < Q.n; i++) total += Q.w[i] = std::exp(Q.w[i] - top);
    for (R_xlen_t i = 0; i < Q.n; i++) Q.w[i] /= total;
    return Q;
}

// The mixtures' components leave out at most this much of the mass: the
// CDFs to 1e-12, far below the quantiles' own tolerance.
const double MIXTURE_EPS = 1e-12;
// Halley's steps converge cubically: after a step of 2e-3 sds the error is
// of order 1e-8 sds.
const double QUANTILE_TOL = 2e-3;
const double Z975 = 1.959963984540054;

// The quantiles' grid is refined along an axis where the CDF at a quantile
// on the subgrid of twice the step differs from the probability by more
// than this: the nodes' components are then farther apart than their
// widths (a strong effect's marginal-sd effect moves fast with theta), and
// the grid that met the moments' tolerance is far from the CDF's. (Where
// they do not, the subgrid's CDF errs by up to 5e-4 at the default steps,
// the grid's by about 1e-6: the error falls exponentially with the step.)
const double QUANTILE_SUBGRID_TOL = 1e-3;

// The 2.5% and 97.5% quantiles of a mixture from the normal ones of its mean
// and sd, or (positive) the log-normal ones; returns the axes (bits) along
// which the subgrid's CDF there is off by more than QUANTILE_SUBGRID_TOL.
unsigned quantilePair(const EffectMixture *M, double mean, double sd, bool positive, double *out)
{
    const double p[2] = {0.025, 0.975}, z[2] = {-Z975, Z975};
    const double ls = std::sqrt(std::log1p(sd * sd / (mean * mean)));
    unsigned coarse = 0;
    for (int i = 0; i < 2; i++) {
        const double start = positive ? mean * std::exp(z[i] * ls - ls * ls / 2.0)
                                      : mean + z[i] * sd;
        double gap[3];
        out[i] = mixtureQuantile(M, p[i], start, sd, QUANTILE_TOL * sd, gap);
        for (int a = 0; a < 3; a++)
            if (!(std::fabs(gap[a]) <= QUANTILE_SUBGRID_TOL)) coarse |= 1u << a;
    }
    return coarse;
}


} // namespace

extern "C" SEXP RquadEffectSummaries(SEXP y, SEXP units, SEXP flat, SEXP tested, SEXP axes,
                                     SEXP shape, SEXP scales, SEXP tol, SEXP tolQ,
                                     SEXP thetaRefine, SEXP posterior)
{
    const EffectSeries E = effectSeriesBegin(y, units, flat, tested, shape, scales);
    const int k = E.k, nf = E.nf;
    checkAtLeast(E.N - nf, "N - ncol(flat)", 3, "a posterior sd of the raw effects");
    const double *av = argRealArray(axes, "axes");
    SEXP dim = Rf_getAttrib(axes, R_DimSymbol);
    if (!Rf_isInteger(dim) || Rf_length(dim) != 2 || INTEGER(dim)[0] != k + 1 ||
        INTEGER(dim)[1] != 4)
        Rf_error("`axes` must be a matrix of %d rows (theta and each tested column) and 4 "
                 "columns (centre, width, lo, hi)", k + 1);
    GridAxis ax[3] = {{0.0, 1.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}};
    for (int a = 0; a <= k; a++) {
        const double c = av[a], w = av[a + (k + 1)], lo = av[a + 2 * (k + 1)],
                     hi = av[a + 3 * (k + 1)];
        if (!std::isfinite(c) || !(w > 0.0) || !std::isfinite(w) || !std::isfinite(lo) ||
            !std::isfinite(hi) || !(lo < hi))
            Rf_error("`axes` row %d must have a finite centre, a positive width and lo < hi",
                     a + 1);
        ax[a] = {c, w, std::asinh((lo - c) / w), std::asinh((hi - c) / w)};
    }
    const double eps = argRealFirst(tol, "tol"), epsQ = argRealFirst(tolQ, "tol_q");
    checkPositive(eps, "tol");
    checkPositive(epsQ, "tol_q");
    const double refine = argRealFirst(thetaRefine, "theta_refine");
    if (!(refine >= 1.0) || !std::isfinite(refine))
        Rf_error("`theta_refine` must be a finite number of at least 1");
    const int post = argInt(posterior, "posterior");
    quadBudgetBegin();
    const Integrands I = integrandsBegin(E.nu);

    // the box: where the weights are above e^-40 of their largest on a grid
    // of step 1/2 (and a node beyond)
    double h[3] = {0.5, 0.5, 0.5};
    double ref;
    {
        const void *vmax = vmaxget();
        const Grid G = gridBegin(&E, ax, h);
        const R_xlen_t n = (R_xlen_t) G.n[0] * G.n[1] * G.n[2];
        double *lw = scratch((size_t) n);
        double top = R_NegInf;
        gridEach(&E, &G, [&](int i0, int i1, int i2, const ThetaForms &, const EffectNode &nd) {
            const double l = std::isnan(nd.logw) ? R_NegInf : nd.logw;
            lw[i0 + (R_xlen_t) G.n[0] * (i1 + (R_xlen_t) G.n[1] * i2)] = l;
            if (l > top) top = l;
        });
        if (!std::isfinite(top))
            Rf_error("the posterior weights of the effects' grid are not finite");
        int lo[3] = {G.n[0], G.n[1], G.n[2]}, hi[3] = {-1, -1, -1};
        for (int i2 = 0; i2 < G.n[2]; i2++)
            for (int i1 = 0; i1 < G.n[1]; i1++)
                for (int i0 = 0; i0 < G.n[0]; i0++) {
                    if (!(lw[i0 + (R_xlen_t) G.n[0] * (i1 + (R_xlen_t) G.n[1] * i2)] >
                          top - 40.0))
                        continue;
                    const int ii[3] = {i0, i1, i2};
                    for (int a = 0; a < 3; a++) {
                        if (ii[a] < lo[a]) lo[a] = ii[a];
                        if (ii[a] > hi[a]) hi[a] = ii[a];
                    }
                }
        for (int a = 0; a <= k; a++) {
            const int l = lo[a] > 0 ? lo[a] - 1 : 0, u = hi[a] < G.n[a] - 1 ? hi[a] + 1 : hi[a];
            const double from = ax[a].lo;
            ax[a].lo = from + 0.5 * l;
            ax[a].hi = from + 0.5 * u;
        }
        ref = top;
        vmaxset(vmax);
    }

    // the steps halved along each axis whose error estimate is above tol
    for (int a = 0; a <= k; a++) h[a] = 0.25;
    MomentSums sums;
    sums.ref = ref;
    double d1[3] = {0.0, 0.0, 0.0}, d2[3] = {0.0, 0.0, 0.0}, change = R_PosInf;
    bool converged = false;
    for (int pass = 0; pass < 16; pass++) {
        const void *vmax = vmaxget();
        gridSums(&E, &I, ax, h, &sums);
        vmaxset(vmax);
        const Moments full = momentsOf(&E, sums.s[0]);
        bool halved = false;
        converged = true;
        change = 0.0;
        for (int a = 0; a <= k; a++) {
            const Moments twice = momentsOf(&E, sums.s[1 + 2 * a]),
                          four = momentsOf(&E, sums.s[2 + 2 * a]);
            d1[a] = changeOf(&E, &full, &twice);
            d2[a] = changeOf(&E, &twice, &four);
            const double est = d1[a] < d2[a] ? d1[a] * d1[a] / d2[a] : d1[a];
            const bool ok = est < eps && d1[a] < 100.0 * eps;
            if (!(est <= change)) change = est;
            if (ok) continue;
            converged = false;
            if (h[a] > 0x1p-12) {
                h[a] /= 2.0;
                halved = true;
            }
        }
        if (converged || !halved || quadBudget.spent) break;
    }
    const Moments mom = momentsOf(&E, sums.s[0]);
    if (!std::isfinite(mom.eff[0][0]))
        Rf_error("the posterior moments of the effects are not finite");

    const char *names[] = {"moments", "flat", "sigma", "change", "converged", "steps",
                           "steps_q", "quantiles", "sigma_q", "theta_s", "theta_w", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP mm;
    SET_VECTOR_ELT(out, 0, mm = Rf_allocMatrix(REALSXP, k, 6));
    for (int j = 0; j < k; j++)
        for (int q = 0; q < 6; q++) REAL(mm)[j + k * q] = mom.eff[j][q];
    SEXP fl;
    SET_VECTOR_ELT(out, 1, fl = Rf_allocVector(REALSXP, nf));
    for (int c = 0; c < nf; c++) REAL(fl)[c] = mom.flat[c];
    SEXP sg;
    SET_VECTOR_ELT(out, 2, sg = Rf_allocVector(REALSXP, 2));
    REAL(sg)[0] = mom.sigma[0];
    REAL(sg)[1] = mom.sigma[1];
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(change));
    SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(converged));
    SEXP st, sq;
    SET_VECTOR_ELT(out, 5, st = Rf_allocVector(REALSXP, k + 1));
    SET_VECTOR_ELT(out, 6, sq = Rf_allocVector(REALSXP, k + 1));
    double hq[3] = {0.5, 0.5, 0.5};
    for (int a = 0; a <= k; a++) {
        hq[a] = h[a] * (d1[a] < epsQ ? (d2[a] < epsQ ? 4.0 : 2.0) : 1.0);
        REAL(st)[a] = h[a];
    }

    // the quantiles on the grid of steps hq, each step halved while the
    // CDF at a quantile on the subgrid of twice the step differs by more
    // than QUANTILE_SUBGRID_TOL
    SEXP qs;
    SET_VECTOR_ELT(out, 7, qs = Rf_allocMatrix(REALSXP, 3 * k, 2));
    SEXP sgq;
    SET_VECTOR_ELT(out, 8, sgq = Rf_allocVector(REALSXP, 2));
    const double nu = E.nu;
    // (the rules of the last call's nu kept: a series of one length asks
    // for the same rules every time)
    static double rxs[6 * CHI_RULE_MAX], rws[6 * CHI_RULE_MAX], zx[NORMAL_RULE_SIZE],
        zw[NORMAL_RULE_SIZE], rulesNu = -1.0;
    if (nu != rulesNu) {
        rulesNu = -1.0;   // (until both are made: chiRules may raise an error)
        chiRules(nu, rxs, rws);
        normalRule(NORMAL_RULE_SIZE, zx, zw);
        rulesNu = nu;
    }
    int first[CHI_RULES];
    for (int r = 0, at = 0; r < CHI_RULES; at += CHI_RULE_SIZES[r++]) first[r] = at;
    const double sdW = std::sqrt(std::fmax(nu - I.meanW * I.meanW, 0.0));
    for (int round = 0; round < 8; round++) {
        const void *vmax = vmaxget();
        unsigned coarse = 0;
        const QuantileNodes Q = quantileNodes(&E, ax, hq);
        // the nodes' own components: the raw effects' t and sigma
        const double keepNode = mixtureKeepFrom(Q.w, Q.n, MIXTURE_EPS);
        R_xlen_t nn = 0;
        for (R_xlen_t i = 0; i < Q.n; i++) nn += Q.w[i] > 0.0 && Q.w[i] >= keepNode;
        double *w1 = scratch((size_t) nn + 1), *a1 = scratch((size_t) nn + 1),
               *b1 = scratch((size_t) nn + 1);
        unsigned char *e1 = (unsigned char *) R_alloc((size_t) nn + 1, 1);
        // (node, rule point) components of the standardised effects, each
        // node with the chi rule its kappa asks for
        const size_t cap = (size_t) nn * (CHI_RULE_MAX > NORMAL_RULE_SIZE ? CHI_RULE_MAX
                                                                           : NORMAL_RULE_SIZE) + 1;
        double *cw = scratch(cap), *w0 = scratch(cap), *a0 = scratch(cap), *b0 = scratch(cap),
               *cm = scratch(cap), *c1 = scratch(cap);
        unsigned char *e0 = (unsigned char *) R_alloc(cap, 1);
        // (node, normal rule point) components of the nodes beyond
        // CHI_RULE_KAPPA_MAX
        double *w3 = scratch(cap), *a3 = scratch(cap), *b3 = scratch(cap), *cm3 = scratch(cap),
               *c13 = scratch(cap);
        unsigned char *e3 = (unsigned char *) R_alloc(cap, 1);
        for (int j = 0; j < k; j++) {
            R_xlen_t at = 0;
            for (R_xlen_t i = 0; i < Q.n; i++) {
                if (!(Q.w[i] > 0.0 && Q.w[i] >= keepNode)) continue;
                w1[at] = Q.w[i];
                a1[at] = Q.m[j][i];
                b1[at] = 1.0 / std::sqrt(Q.S[i] / nu * Q.kinv[j][i]);
                e1[at] = Q.even[i];
                at++;
            }
            const EffectMixture raw = {1, (int) nn, w1, a1, b1, nullptr, nu, e1, nullptr};
            double q[2];
            coarse |= quantilePair(&raw, mom.eff[j][0], mom.eff[j][1], false, q);
            REAL(qs)[3 * j] = q[0];
            REAL(qs)[3 * j + 3 * k] = q[1];
            // d = c W + Z sqrt(kinv), c = m / sqrt(S); by the marginal sd,
            // d sqrt(1 - theta^2)
            R_xlen_t np = 0, n3 = 0;
            for (int pass = 0; pass < 2; pass++) {
                const double keep = pass == 1 ? mixtureKeepFrom(cw, np, MIXTURE_EPS) : 0.0;
                R_xlen_t in = 0, kept = 0, kept3 = 0;
                for (R_xlen_t i = 0; i < Q.n; i++) {
                    if (!(Q.w[i] > 0.0 && Q.w[i] >= keepNode)) continue;
                    const double c = Q.m[j][i] / std::sqrt(Q.S[i]),
                                 b = 1.0 / std::sqrt(Q.kinv[j][i]),
                                 f = 1.0 / std::sqrt(1.0 - Q.theta2[i]);
                    const double kappa = std::fabs(c) * sdW * b;
                    const bool inW = kappa <= CHI_RULE_KAPPA_MAX;
                    const int r = chiRuleFor(kappa);
                    const int npt = inW ? CHI_RULE_SIZES[r] : NORMAL_RULE_SIZE;
                    for (int pt = 0; pt < npt; pt++, in++) {
                        if (pass == 0) {
                            cw[in] = Q.w[i] * (inW ? rws[first[r] + pt] : zw[pt]);
                            continue;
                        }
                        if (!(cw[in] > 0.0 && cw[in] >= keep)) continue;
                        if (inW) {
                            w0[kept] = cw[in];
                            a0[kept] = c * rxs[first[r] + pt];
                            b0[kept] = b;
                            cm[kept] = f;
                            c1[kept] = 1.0;
                            e0[kept] = Q.even[i];
                            kept++;
                        } else {
                            // W <= (v / factor - s z) / c
                            w3[kept3] = cw[in];
                            a3[kept3] = zx[pt] / b;
                            b3[kept3] = 1.0 / c;
                            cm3[kept3] = f;
                            c13[kept3] = 1.0;
                            e3[kept3] = Q.even[i];
                            kept3++;
                        }
                    }
                }
                np = pass == 0 ? in : kept;
                n3 = kept3;
            }
            const EffectMixture marg3 = {3, (int) n3, w3, a3, b3, cm3, nu, e3, nullptr};
            const EffectMixture marg = {0, (int) np, w0, a0, b0, cm, nu, e0, &marg3};
            coarse |= quantilePair(&marg, mom.eff[j][2], mom.eff[j][3], false, q);
            REAL(qs)[3 * j + 1] = q[0];
            REAL(qs)[3 * j + 1 + 3 * k] = q[1];
            if (post) {
                const EffectMixture d3 = {3, (int) n3, w3, a3, b3, c13, nu, e3, nullptr};
                const EffectMixture d = {0, (int) np, w0, a0, b0, c1, nu, e0, &d3};
                coarse |= quantilePair(&d, mom.eff[j][4], mom.eff[j][5], false, q);
                REAL(qs)[3 * j + 2] = q[0];
                REAL(qs)[3 * j + 2 + 3 * k] = q[1];
            } else {
                REAL(qs)[3 * j + 2] = REAL(qs)[3 * j + 2 + 3 * k] = NA_REAL;
            }
        }
        if (post) {
            // 1 / sigma^2 ~ Gamma(nu / 2, rate S / 2)
            R_xlen_t at = 0;
            for (R_xlen_t i = 0; i < Q.n; i++) {
                if (!(Q.w[i] > 0.0 && Q.w[i] >= keepNode)) continue;
                w1[at] = Q.w[i];
                a1[at] = Q.S[i] / 2.0;
                e1[at] = Q.even[i];
                at++;
            }
            const EffectMixture sig = {2, (int) nn, w1, a1, nullptr, nullptr, nu / 2.0, e1, nullptr};
            coarse |= quantilePair(&sig, mom.sigma[0], mom.sigma[1], true, REAL(sgq));
        } else {
            REAL(sgq)[0] = REAL(sgq)[1] = NA_REAL;
        }
        vmaxset(vmax);
        bool halved = false;
        for (int a = 0; a <= k; a++)
            if ((coarse >> a) & 1u && hq[a] > 0x1p-12) {
                hq[a] /= 2.0;
                halved = true;
            }
        if (!halved || quadBudget.spent) break;
    }
    for (int a = 0; a <= k; a++) REAL(sq)[a] = hq[a];

    // theta's posterior density in s at nodes refine times finer than the
    // quantiles' (the prior variances at the quantiles' steps)
    if (post) {
        const void *vmax = vmaxget();
        double ht[3] = {hq[0] / refine, hq[1], hq[2]};
        const Grid G = gridBegin(&E, ax, ht);
        SEXP ts, tw;
        SET_VECTOR_ELT(out, 9, ts = Rf_allocVector(REALSXP, G.n[0]));
        SET_VECTOR_ELT(out, 10, tw = Rf_allocVector(REALSXP, G.n[0]));
        double *T = REAL(ts), *TW = REAL(tw);
        for (int i = 0; i < G.n[0]; i++) {
            T[i] = G.s[i];
            TW[i] = 0.0;
        }
        gridEach(&E, &G, [&](int i0, int, int, const ThetaForms &, const EffectNode &nd) {
            const double w = std::exp(nd.logw - G.jt[i0] - ref);
            if (w > 0.0) TW[i0] += w;
        });
        vmaxset(vmax);
    }
    UNPROTECT(1);
    return out;
}
