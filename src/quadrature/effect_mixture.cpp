// effect_mixture.cpp: quantiles of mixtures of the effects' conditional
// posteriors over the nodes (effect_nodes.h).
#include "effect_nodes.h"
#include "quadrature.h"
#include <cmath>

double mixtureKeepFrom(const double *w, R_xlen_t n, double eps)
{
    // the weights' mass by binary exponent below the largest's: w in
    // [2^(e-1), 2^e) in bin emax - e (the last bin takes all below)
    const int nbin = 1100;
    double mass[nbin];
    for (int b = 0; b < nbin; b++) mass[b] = 0.0;
    double top = 0.0, total = 0.0;
    for (R_xlen_t i = 0; i < n; i++)
        if (w[i] > top) top = w[i];
    if (!(top > 0.0)) return 0.0;
    int emax;
    std::frexp(top, &emax);
    for (R_xlen_t i = 0; i < n; i++) {
        if (!(w[i] > 0.0)) continue;
        int e;
        std::frexp(w[i], &e);
        const int b = emax - e < nbin ? emax - e : nbin - 1;
        mass[b] += w[i];
        total += w[i];
    }
    // the smallest weights' bins whose mass together is at most eps
    double below = 0.0;
    int b = nbin - 1;
    while (b > 0 && below + mass[b] <= eps * total) below += mass[b--];
    // bin b, [2^(emax - b - 1), 2^(emax - b)), is the last kept
    return b == nbin - 1 ? 0.0 : std::ldexp(1.0, emax - b - 1);
}

// log of W^k times the chi density with nu degrees of freedom, in t = log W
// and up to a constant: (nu + k) t - e^(2t) / 2, concave, its peak at
// log(nu + k) / 2.
static double chiLogMoment(double nu, double k, double t)
{
    return (nu + k) * t - 0.5 * std::exp(2.0 * t);
}

// The t beyond the peak of chiLogMoment on the side dir (+1 or -1) where it
// has fallen by `drop` (bisection).
static double chiTail(double nu, double k, double dir, double drop)
{
    const double t0 = 0.5 * std::log(nu + k), top = chiLogMoment(nu, k, t0);
    double a = t0, b = t0 + dir;
    while (chiLogMoment(nu, k, b) > top - drop) b = t0 + 2.0 * (b - t0);
    for (int it = 0; it < 60; it++) {
        const double mid = (a + b) / 2;
        if (chiLogMoment(nu, k, mid) > top - drop) a = mid; else b = mid;
    }
    return b;
}

int chiRules(double nu, double *x, double *w)
{
    // The discretised Stieltjes procedure (orthonormal recurrence) on the
    // trapezoidal rule in t = log W over the density's range down to e^-46
    // of its peak: the rule integrates W^k times the density, smooth and
    // falling exponentially or faster at both ends, to rounding for every
    // k the rules need (<= 47) with 800 points.
    const int M = 800, nmax = CHI_RULE_SIZES[CHI_RULES - 1];
    // (the left end where the density itself has fallen, the right where
    // W^(2 nmax - 1) times it has)
    const double t0 = 0.5 * std::log(nu);
    const double lo = chiTail(nu, 0.0, -1.0, 46.0), hi = chiTail(nu, 2.0 * nmax - 1.0, 1.0, 46.0);
    double *W = scratch(M), *p = scratch(M), *q0 = scratch(M), *q1 = scratch(M);
    double total = 0.0;
    for (int i = 0; i < M; i++) {
        const double t = lo + (hi - lo) * i / (M - 1);
        W[i] = std::exp(t);
        p[i] = std::exp(chiLogMoment(nu, 0.0, t) - chiLogMoment(nu, 0.0, t0));
        total += p[i];
    }
    double alpha[CHI_RULE_MAX], beta[CHI_RULE_MAX];
    for (int i = 0; i < M; i++) {
        p[i] /= total;
        q0[i] = 0.0;
        q1[i] = 1.0;
    }
    for (int j = 0; j < nmax; j++) {
        double a = 0.0;
        for (int i = 0; i < M; i++) a += p[i] * W[i] * q1[i] * q1[i];
        alpha[j] = a;
        const double bj = j > 0 ? beta[j] : 0.0;
        double nrm = 0.0;
        for (int i = 0; i < M; i++) {
            const double r = (W[i] - a) * q1[i] - bj * q0[i];
            q0[i] = q1[i];
            q1[i] = r;
            nrm += p[i] * r * r;
        }
        if (j + 1 < nmax) {
            beta[j + 1] = std::sqrt(nrm);
            for (int i = 0; i < M; i++) q1[i] /= beta[j + 1];
        }
    }
    // each rule from the leading block of the Jacobi matrix: nodes its
    // eigenvalues, weights the squares of their eigenvectors' first terms
    int at = 0;
    for (int r = 0; r < CHI_RULES; r++) {
        int n = CHI_RULE_SIZES[r], info = 0;
        double d[CHI_RULE_MAX], e[CHI_RULE_MAX], z[CHI_RULE_MAX * CHI_RULE_MAX],
               work[2 * CHI_RULE_MAX];
        for (int j = 0; j < n; j++) {
            d[j] = alpha[j];
            e[j] = j + 1 < n ? beta[j + 1] : 0.0;
        }
        F77_CALL(dstev)("V", &n, d, e, z, &n, work, &info FCONE);
        if (info != 0) Rf_error("the chi rule of %d points failed (LAPACK dstev: %d)", n, info);
        for (int j = 0; j < n; j++) {
            x[at + j] = d[j];
            w[at + j] = z[(size_t) n * j] * z[(size_t) n * j];
        }
        at += n;
    }
    return at;
}

void normalRule(int n, double *x, double *w)
{
    // the Jacobi matrix of the Hermite polynomials of N(0, 1): zero
    // diagonal, sqrt(j) beside it
    double e[NORMAL_RULE_SIZE], z[NORMAL_RULE_SIZE * NORMAL_RULE_SIZE],
           work[2 * NORMAL_RULE_SIZE];
    if (n > NORMAL_RULE_SIZE) Rf_error("the normal rule has at most %d points", NORMAL_RULE_SIZE);
    for (int j = 0; j < n; j++) {
        x[j] = 0.0;
        e[j] = j + 1 < n ? std::sqrt((double) (j + 1)) : 0.0;
    }
    int info = 0;
    F77_CALL(dstev)("V", &n, x, e, z, &n, work, &info FCONE);
    if (info != 0) Rf_error("the normal rule of %d points failed (LAPACK dstev: %d)", n, info);
    for (int j = 0; j < n; j++) w[j] = z[(size_t) n * j] * z[(size_t) n * j];
}

int chiRuleFor(double kappa)
{
    for (int r = 0; r < CHI_RULES - 1; r++)
        if (kappa <= CHI_RULE_KAPPA[r]) return r;
    return CHI_RULES - 1;
}

static const double INV_SQRT_2PI = 0.398942280401432677939946059934;

// The upper tail Q(alpha, x) of Gamma(alpha, 1) and its density at x, alpha
// a whole or half-whole number up to GAMMA_CLOSED_MAX and x up to 600: the
// finite sums e^-x sum_{i < alpha} x^i / i! and erfc(sqrt(x)) + e^-x
// sum_{i < alpha - 1/2} x^(i + 1/2) / Gamma(i + 3/2) (terms alpha, all
// positive; e^x below the overflow); else R's pgamma and dgamma.
const double GAMMA_CLOSED_MAX = 200.0;

struct GammaForm {
    bool closed, half;
    int terms;
    double lgam;   // log Gamma(alpha)
};

static GammaForm gammaFormOf(double alpha)
{
    GammaForm G;
    const double twice = 2.0 * alpha;
    G.closed = alpha >= 0.5 && alpha <= GAMMA_CLOSED_MAX && twice == std::floor(twice);
    G.half = G.closed && alpha != std::floor(alpha);
    G.terms = (int) std::floor(alpha);
    G.lgam = std::lgamma(alpha);
    return G;
}

static inline void gammaUpperAt(const GammaForm *G, double alpha, double x, double *Q,
                                double *dens)
{
    if (!G->closed || !(x <= 600.0)) {
        *Q = Rf_pgamma(x, alpha, 1.0, 0, 0);
        *dens = Rf_dgamma(x, alpha, 1.0, 0);
        return;
    }
    double sum = 0.0, term;
    if (G->half) {
        term = 2.0 * std::sqrt(x / M_PI);
        for (int i = 0; i < G->terms; i++) {
            sum += term;
            term *= x / (i + 1.5);
        }
        *Q = std::erfc(std::sqrt(x)) + std::exp(-x) * sum;
    } else {
        term = 1.0;
        for (int i = 0; i < G->terms; i++) {
            sum += term;
            term *= x / (i + 1.0);
        }
        *Q = std::exp(-x) * sum;
    }
    *dens = x > 0.0 ? std::exp((alpha - 1.0) * std::log(x) - x - G->lgam) : 0.0;
}

// Student t with nu degrees of freedom, nu a whole number up to
// T_CLOSED_MAX: the CDF by the finite sums of Abramowitz and Stegun 26.7.3-4
// in theta = atan(z / sqrt(nu)) (terms nu / 2, all positive), the density
// lnorm-scaled cos(theta)^(nu + 1); else R's pt and dt.
const double T_CLOSED_MAX = 400.0;

struct TForm {
    bool closed;
    int nu;
    double norm;   // Gamma((nu + 1) / 2) / (sqrt(nu pi) Gamma(nu / 2))
};

static TForm tFormOf(double df)
{
    TForm T;
    T.closed = df <= T_CLOSED_MAX && df == std::floor(df) && df >= 1.0;
    T.nu = (int) df;
    T.norm = std::exp(std::lgamma((df + 1.0) / 2.0) - std::lgamma(df / 2.0)) /
             std::sqrt(df * M_PI);
    return T;
}

static inline void tAt(const TForm *T, double df, double z, double *F, double *dens)
{
    if (!T->closed) {
        *F = Rf_pt(z, df, 1, 0);
        *dens = Rf_dt(z, df, 0);
        return;
    }
    const int nu = T->nu;
    const double th = std::atan(z / std::sqrt(df)), sn = std::sin(th), cs = std::cos(th),
                 c2 = cs * cs;
    // A = P(|T| <= |z|) (signed with z)
    double A, term, sum;
    if (nu % 2 == 0) {
        term = 1.0;
        sum = 1.0;
        for (int i = 2; i < nu; i += 2) {
            term *= c2 * (i - 1.0) / i;
            sum += term;
        }
        A = sn * sum;
    } else {
        term = cs;
        sum = nu > 1 ? cs : 0.0;
        for (int i = 3; i < nu; i += 2) {
            term *= c2 * (i - 1.0) / i;
            sum += term;
        }
        A = 2.0 / M_PI * (th + sn * sum);
    }
    *F = 0.5 + 0.5 * A;
    *dens = T->norm * std::pow(cs, df + 1.0);
}

// One component's CDF at v, its density and the density's derivative.
static inline void componentAt(const EffectMixture *M, const TForm *T, const GammaForm *Gm,
                               int i, double v, double *F, double *f, double *fp)
{
    const double *a = M->a, *b = M->b, *c = M->c;
    if (M->kind == 0) {
        const double z = (v * c[i] - a[i]) * b[i], bc = b[i] * c[i];
        const double phi = INV_SQRT_2PI * std::exp(-0.5 * z * z);
        // Phi(z) = erfc(-z / sqrt(2)) / 2, accurate in both tails
        *F = 0.5 * std::erfc(-z * M_SQRT1_2);
        *f = phi * bc;
        *fp = -z * phi * bc * bc;
    } else if (M->kind == 1) {
        const double df = M->df, z = (v - a[i]) * b[i];
        double dz;
        tAt(T, df, z, F, &dz);
        *f = dz * b[i];
        *fp = -(df + 1.0) * z / (df + z * z) * dz * b[i] * b[i];
    } else if (M->kind == 3) {
        // W <= x (b > 0) or W >= x (b < 0): the chi's CDF pgamma(x^2 / 2),
        // its density x g(x^2 / 2), whose log derivative is (nu - 1) / x - x
        const double x = (v * c[i] - a[i]) * b[i], dx = b[i] * c[i], nu = M->df;
        const double P = x > 0.0 ? Rf_pgamma(x * x / 2.0, nu / 2.0, 1.0, 1, 0) : 0.0;
        const double g = x > 0.0 ? x * Rf_dgamma(x * x / 2.0, nu / 2.0, 1.0, 0) : 0.0;
        const double gp = x > 0.0 ? g * ((nu - 1.0) / x - x) : 0.0;
        *F = b[i] > 0.0 ? P : 1.0 - P;
        *f = g * std::fabs(dx);
        *fp = (b[i] > 0.0 ? gp : -gp) * dx * dx;
    } else if (v > 0.0) {
        // x = 1 / v^2: F = P(X >= x), f = g(x) 2 / v^3, and f' from
        // g'(x) = g(x) ((df - 1) / x - rate)
        const double x = 1.0 / (v * v), dx = 2.0 / (v * v * v), df = M->df;
        double Q, gs;
        gammaUpperAt(Gm, df, a[i] * x, &Q, &gs);
        const double g = a[i] * gs;
        *F = Q;
        *f = g * dx;
        *fp = -g * ((df - 1.0) / x - a[i]) * dx * dx - g * 6.0 / (v * v * v * v);
    } else {
        *F = *f = *fp = 0.0;
    }
}

// The sums over the components of M and M->also at v: of the weighted CDFs
// (F), densities (f) and their derivatives (fp), and with `even` of the
// CDFs and the weights on each axis's subgrid (Fs, ws).
static void mixtureSums(const EffectMixture *M, double v, double *F, double *f, double *fp,
                        double *Fs, double *ws)
{
    for (; M; M = M->also) {
        const TForm T = tFormOf(M->kind == 1 ? M->df : 1.0);
        const GammaForm G = gammaFormOf(M->kind == 2 ? M->df : 1.0);
        for (int i = 0; i < M->n; i++) {
            double Fi, fi, fpi;
            componentAt(M, &T, &G, i, v, &Fi, &fi, &fpi);
            const double w = M->w[i];
            *F += w * Fi;
            *f += w * fi;
            *fp += w * fpi;
            if (M->even)
                for (int a = 0; a < 3; a++)
                    if (M->even[i] >> a & 1u) {
                        Fs[a] += w * Fi;
                        ws[a] += w;
                    }
        }
    }
}

// The CDF at v of the mixture, its density and the density's derivative;
// with M->even, in gap[a] the difference of the subgrid's CDF along axis a
// (a < 3) from the mixture's.
static void mixtureAt(const EffectMixture *M, double v, double *cdf, double *dens, double *slope,
                      double *gap)
{
    double F = 0.0, f = 0.0, fp = 0.0, Fs[3] = {0.0, 0.0, 0.0}, ws[3] = {0.0, 0.0, 0.0};
    mixtureSums(M, v, &F, &f, &fp, Fs, ws);
    *cdf = F;
    *dens = f;
    *slope = fp;
    if (M->even)
        for (int a = 0; a < 3; a++) gap[a] = ws[a] > 0.0 ? Fs[a] / ws[a] - F : R_NaN;
}

double mixtureQuantile(const EffectMixture *M, double p, double start, double step, double tol,
                       double *gap)
{
    // Halley's (or Newton's) steps kept inside the bracket the CDF values
    // have set (bisecting it, or stepping out by `step` while it is open on
    // one side, where a step would leave it), until such a step is below tol
    double lo = R_NegInf, hi = R_PosInf, v = start, res = v;
    for (int it = 0; it < 200; it++) {
        double F, f, fp;
        mixtureAt(M, v, &F, &f, &fp, gap);
        quadWork(1 + (unsigned) ((M->n + (M->also ? M->also->n : 0)) / QUAD_WORK_UNIT));
        if (F < p) lo = v; else hi = v;
        const double r = F - p;
        // Halley: v - 2 r f / (2 f^2 - r f'); Newton's v - r / f where it
        // would not be within a factor 2 of Newton's step (far in a tail,
        // where the CDF is flat and Halley's steps crawl, or turned); a
        // density of 0 gives no step: the bracket's
        const double den = 2.0 * f * f - r * fp;
        double nv = !(f > 0.0) ? R_NaN
                    : std::isfinite(fp) && den > f * f && den < 4.0 * f * f
                      ? v - 2.0 * r * f / den : v - r / f;
        bool own = true;
        // while the bracket is open, no step beyond 8 `step`s (a CDF
        // nearly flat at v would throw the step far out)
        if (std::isfinite(nv) && !(std::isfinite(lo) && std::isfinite(hi)) &&
            std::fabs(nv - v) > 8.0 * step) {
            nv = v + (nv > v ? 8.0 * step : -8.0 * step);
            own = false;
        }
        if (!std::isfinite(nv) || nv <= lo || nv >= hi) {
            nv = std::isfinite(lo) && std::isfinite(hi) ? (lo + hi) / 2
                 : std::isfinite(lo) ? lo + step : hi - step;
            own = false;
        }
        res = nv;
        if (std::fabs(nv - v) < tol && (own || std::fabs(hi - lo) < tol)) break;
        v = nv;
    }
    return res;
}

extern "C" SEXP RquadEffectQuantiles(SEXP kind, SEXP w, SEXP loc, SEXP scale, SEXP factor,
                                     SEXP ruleX, SEXP ruleW, SEXP df, SEXP p, SEXP start,
                                     SEXP step, SEXP tol)
{
    const int kd = argInt(kind, "kind");
    if (kd < 0 || kd > 2) Rf_error("`kind` must be 0, 1 or 2, not %d", kd);
    const double *wv = argRealArray(w, "w");
    const int n = (int) Rf_xlength(w);
    const double *lv = argRealArray(loc, "loc");
    checkLength(loc, "loc", n, "one per weight (%d)", n);
    const double *sv = argRealArray(scale, "scale");
    const double *fv = argRealArray(factor, "factor");
    if (kd != 2) checkLength(scale, "scale", n, "one per weight (%d)", n);
    if (kd == 0) checkLength(factor, "factor", n, "one per weight (%d)", n);
    const double *rx = argRealArray(ruleX, "rule_x");
    const double *rw = argRealArray(ruleW, "rule_w");
    const int nr = (int) Rf_xlength(ruleX);
    checkLength(ruleW, "rule_w", nr, "one per point of `rule_x` (%d)", nr);
    if (kd == 0) checkAtLeast(nr, "length(rule_x)", 1, "a point of the rule");
    const double dfv = argRealFirst(df, "df");
    checkPositive(dfv, "df");
    const double *pv = argRealArray(p, "p");
    const int np = (int) Rf_xlength(p);
    const double *st = argRealArray(start, "start");
    checkLength(start, "start", np, "one per probability (%d)", np);
    const double h = argRealFirst(step, "step"), eps = argRealFirst(tol, "tol");
    checkPositive(h, "step");
    checkPositive(eps, "tol");
    quadBudgetBegin();

    // the components: kind 0 one per (weight, rule point), W = sqrt(2 x)
    const R_xlen_t nc = kd == 0 ? (R_xlen_t) n * nr : n;
    double *cw = scratch((size_t) (nc > 0 ? nc : 1));
    for (int i = 0; i < n; i++)
        for (int r = 0; r < (kd == 0 ? nr : 1); r++)
            cw[(R_xlen_t) i * (kd == 0 ? nr : 1) + r] = wv[i] * (kd == 0 ? rw[r] : 1.0);
    const double keep = mixtureKeepFrom(cw, nc, 1e-13);
    double *a = scratch((size_t) (nc > 0 ? nc : 1)), *b = scratch((size_t) (nc > 0 ? nc : 1)),
           *c = scratch((size_t) (nc > 0 ? nc : 1));
    int kept = 0;
    for (int i = 0; i < n; i++)
        for (int r = 0; r < (kd == 0 ? nr : 1); r++) {
            const double wi = cw[(R_xlen_t) i * (kd == 0 ? nr : 1) + r];
            if (!(wi > 0.0 && wi >= keep)) continue;
            cw[kept] = wi;
            if (kd == 0) {
                // factor (loc W + scale Z): Phi((v / factor - loc W) / scale)
                a[kept] = lv[i] * std::sqrt(2.0 * rx[r]);
                b[kept] = 1.0 / sv[i];
                c[kept] = 1.0 / fv[i];
            } else if (kd == 1) {
                a[kept] = lv[i];
                b[kept] = 1.0 / sv[i];
            } else {
                a[kept] = lv[i];
            }
            kept++;
        }
    const EffectMixture M = {kd, kept, cw, a, b, c, dfv, nullptr, nullptr};
    SEXP out = PROTECT(Rf_allocVector(REALSXP, np));
    for (int j = 0; j < np; j++) REAL(out)[j] = mixtureQuantile(&M, pv[j], st[j], h, eps, nullptr);
    UNPROTECT(1);
    return out;
}
