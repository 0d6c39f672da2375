// scale.cpp: the integral over the error scale of a model whose effects are
// standardised (beta = d sigma), shared by the common-effect integrations of
// the level and the trend model.
//
// With tau = 1 / sigma, the flat coefficients integrated out and the prior
// 1 / sigma, the likelihood at fixed standardised effects d is, up to the
// factors that do not involve tau,
//   J = int_0^inf tau^(nu-1) exp(-(C tau^2 - 2 L tau + Q) / 2) dtau,
// C = y'Ry, L = d'X'Ry and Q = d'X'RXd under the precision R left after the
// flat coefficients (level model: nu = N - 1, L = d B, Q = d^2 A; trend
// model: nu = N - 2, L and Q from the 2 x 2 Gram matrix of the tested
// columns). Scaled by sqrt(C) (tau = v / sqrt(C)), J = C^(-nu/2) e^(shift)
// int_0^inf v^(nu-1) exp(-(v - lambda)^2 / 2) dv with lambda = L / sqrt(C)
// and shift = (lambda^2 - Q) / 2 <= 0 (Cauchy-Schwarz), so nothing cancels
// for a large d. At L = Q = 0, J = Gamma(nu / 2) 2^(nu / 2 - 1) C^(-nu / 2);
// both functions below return log J less that constant's Gamma and power of
// 2, so that d = 0 gives -(nu / 2) log C, the model without effects.
//
// For a whole nu the v integral J_nu(lambda) = int_0^inf v^(nu-1)
// exp(-(v - lambda)^2 / 2) dv follows from J_1 = sqrt(2 pi) Phi(lambda) by
// the recurrence J_(n+1) = lambda J_n + (n - 1) J_(n-1) (integration by
// parts), taken as the ratios r_n = J_(n+1) / J_n = lambda + (n - 1) /
// r_(n-1). Upwards it only adds positive terms for lambda >= 0, and for a
// negative lambda it loses about 2 |lambda| sqrt(nu) / ln 10 digits (the
// other solution, (-1)^n J_n(-lambda), grows that much faster), which is
// allowed up to 2 |lambda| sqrt(nu) = 10. Beyond, the ratios are taken
// downwards, r_(n-1) = (n - 1) / (r_n - lambda), from n = M where r_M is set
// to the peak of v^M exp(-(v - lambda)^2 / 2): the start's error shrinks by
// about exp(-2 |lambda| (sqrt(M) - sqrt(nu))), e^-45 for the M chosen.
// Otherwise (a fractional nu, or nu above 10^5) the v integral is taken in u
// = log v, where the integrand is unimodal with its peak at the root of v^2
// - lambda v - nu = 0 (nu / v = v - lambda) and its width 1 / sqrt(v^2 +
// nu) in closed form, by the double-exponential rule.
#include "quadrature.h"
#include <cmath>

namespace {

struct ScaleArgs {
    double nu, m;
};

void scaleIntegrand(double u, void *ctx, double *logf, double *sgn)
{
    const ScaleArgs *T = (const ScaleArgs *) ctx;
    const double z = std::exp(u) - T->m;
    *logf = T->nu * u - 0.5 * z * z;
    *sgn = std::isfinite(*logf) ? 1.0 : 0.0;
}

// The peak of the integrand in u = log v and its width there.
inline void scalePeak(double nu, double lambda, double *v, double *width)
{
    *v = 0.5 * (lambda + std::sqrt(lambda * lambda + 4.0 * nu));
    *width = 1.0 / std::sqrt(*v * *v + nu);
}

// lgamma(nu / 2) + (nu / 2 - 1) log 2, kept for the last nu (the callers
// integrate many times at one nu).
double scaleConstant(double nu)
{
    static double lastNu = R_NaN, lastValue = R_NaN;
    if (nu != lastNu) {
        lastValue = Rf_lgammafn(0.5 * nu) + (0.5 * nu - 1.0) * M_LN2;
        lastNu = nu;
    }
    return lastValue;
}

// log J_nu(lambda) for a whole nu >= 1 by the recurrence of the ratios; with
// ratio not null, also *ratio = r_nu = J_(nu+1) / J_nu.
double logScaleRecurrence(int nu, double lambda, double *ratio = nullptr)
{
    const double logJ1 = 0.5 * std::log(2.0 * M_PI) + Rf_pnorm5(lambda, 0.0, 1.0, 1, 1);
    if (nu == 1) {
        if (ratio)
            *ratio = lambda + std::exp(Rf_dnorm4(lambda, 0.0, 1.0, 1) -
                                       Rf_pnorm5(lambda, 0.0, 1.0, 1, 1));
        return logJ1;
    }
    double logSum = 0.0, prod = 1.0;
    auto take = [&](double r) {
        prod *= r;
        if (prod > 1e250 || prod < 1e-250) { logSum += std::log(prod); prod = 1.0; }
    };
    const double a = -lambda * 2.0 * std::sqrt((double) nu);
    if (a <= 10.0) {
        // r_1 = lambda + phi(lambda) / Phi(lambda)
        double r = lambda + std::exp(Rf_dnorm4(lambda, 0.0, 1.0, 1) -
                                     Rf_pnorm5(lambda, 0.0, 1.0, 1, 1));
        take(r);
        for (int n = 2; n < nu; n++) {
            r = lambda + (n - 1) / r;
            take(r);
        }
        // lambda is not far below 0 here: no cancellation
        if (ratio) *ratio = lambda + (nu - 1) / r;
    } else {
        const double root = std::sqrt((double) nu) + 22.5 / -lambda;
        const int M = (int) std::ceil(root * root) + 2;
        double r = 0.5 * (lambda + std::sqrt(lambda * lambda + 4.0 * M));
        for (int n = M; n > nu; n--) r = (n - 1) / (r - lambda);       // r = r_nu
        if (ratio) *ratio = r;
        r = (nu - 1) / (r - lambda);                                  // r = r_(nu-1)
        for (int n = nu - 1; n >= 1; n--) {
            take(r);
            if (n > 1) r = (n - 1) / (r - lambda);
        }
    }
    return logJ1 + logSum + std::log(prod);
}

inline int wholeNu(double nu)
{
    return nu >= 1.0 && nu <= 1e5 && nu == std::floor(nu);
}

// The v integral about its peak v* (v*^2 - lambda v* - nu = 0) in delta =
// log(v / v*): with a = v* - lambda and m = expm1(delta), v - lambda = a +
// v* m, so the log integrand less its value at the peak is
//   g(delta) = nu delta - a v* m - v*^2 m^2 / 2,
// free of the large terms nu log v* and a^2 / 2 that would round away its
// digits for a large nu. Components: e^g, m e^g, m^2 e^g.
struct CentredArgs {
    double nu, vs, a;
};

void centredIntegrand(double delta, void *ctx, double *logf, double *sgn)
{
    const CentredArgs *T = (const CentredArgs *) ctx;
    const double m = std::expm1(delta);
    const double g = T->nu * delta - T->a * T->vs * m - 0.5 * T->vs * T->vs * m * m;
    const double lm = std::log(std::fabs(m));
    logf[0] = g;
    logf[1] = g + lm;
    logf[2] = g + 2.0 * lm;
    sgn[0] = std::isfinite(g) ? 1.0 : 0.0;
    sgn[1] = m > 0.0 ? sgn[0] : (m < 0.0 ? -sgn[0] : 0.0);
    sgn[2] = m != 0.0 ? sgn[0] : 0.0;
}

// K = log J_nu(lambda) and its derivatives in lambda: K' = E[v] - lambda
// (dJ_nu / dlambda = J_(nu+1) - lambda J_nu) and K'' = Var(v) - 1, moments
// under the density proportional to v^(nu-1) exp(-(v - lambda)^2 / 2). For a
// whole nu up to 1000 from the recurrence (E[v] = r_nu and, by E[v^2] =
// r_(nu+1) r_nu with r_(nu+1) = lambda + nu / r_nu, K'' = nu - 1 - r_nu K'),
// otherwise from one double-exponential rule about the peak (E[v] - lambda
// = a + v* E[m], Var(v) = v*^2 Var(m)).
void scaleLogDerivatives(double nu, double lambda, double *K, double *K1, double *K2)
{
    if (nu <= 1000.0 && wholeNu(nu)) {
        double r;
        *K = logScaleRecurrence((int) nu, lambda, &r);
        *K1 = r - lambda;
        *K2 = nu - 1.0 - r * *K1;
        return;
    }
    double vs, width;
    scalePeak(nu, lambda, &vs, &width);
    CentredArgs T = {nu, vs, vs - lambda};
    double lv[3], sg[3], le[3];
    QuadResult r = {lv, sg, le, 0, 0, 0};
    // the mean of m is small and signed: a looser relative tolerance on it
    // still gives K' to about 1e-12 of v*
    const double tol[3] = {1e-13, 1e-8, 1e-12};
    quadDESinhSinh(centredIntegrand, &T, 3, 3, tol, 0.0, width, 8, &r, nullptr);
    const double em = sg[1] * std::exp(lv[1] - lv[0]), em2 = std::exp(lv[2] - lv[0]);
    *K = nu * std::log(vs) - 0.5 * T.a * T.a + lv[0];
    *K1 = T.a + vs * em;
    *K2 = vs * vs * (em2 - em * em) - 1.0;
}

// The quintic through (0, f0, f0', f0'') and (1, f1, f1', f1'') at t in
// [0, 1], the derivatives taken per unit of t.
inline double quinticHermite(double t, const double *f0, const double *f1)
{
    const double u = 1.0 - t;
    auto h0 = [](double x) { return 1.0 + x * x * x * (-10.0 + x * (15.0 - 6.0 * x)); };
    auto h1 = [](double x) { return x * (1.0 + x * x * (-6.0 + x * (8.0 - 3.0 * x))); };
    auto h2 = [](double x) { return 0.5 * x * x * (1.0 + x * (-3.0 + x * (3.0 - x))); };
    return f0[0] * h0(t) + f0[1] * h1(t) + f0[2] * h2(t) +
           f1[0] * h0(u) - f1[1] * h1(u) + f1[2] * h2(u);
}

} // namespace

ScaleTable scaleTableBegin(double nu)
{
    ScaleTable T;
    T.nu = nu;
    // K is smooth on the scale sqrt(nu) of the peak of v; each cell is
    // checked at its midpoint before it is used
    // (steps that keep the interpolation error near 1e-11, measured on nu
    // from 1 to 10^5; beyond nu = 1000 the direct values' rounding, about
    // 1e-15 of K, calls for the finer step)
    T.h = nu < 50.0 ? 0.25 : nu <= 1000.0 ? 0.4 * std::sqrt(nu > 100.0 ? nu / 100.0 : 1.0)
                                          : 0.25 * std::sqrt(nu / 100.0);
    T.invH = 1.0 / T.h;
    T.half = 2048;
    T.n = 2 * T.half + 1;
    T.f = (double *) R_alloc((size_t) 3 * T.n, sizeof(double));
    T.coef = (double *) R_alloc((size_t) 6 * T.n, sizeof(double));
    T.cell = (unsigned char *) R_alloc((size_t) T.n, 1);
    for (int k = 0; k < T.n; k++) { T.f[3 * k] = R_NaN; T.cell[k] = 0; }
    T.logConst = scaleConstant(nu);
    T.direct = 0;
    return T;
}

// The grid point k (lambda = (k - half) h): K and its derivatives per unit
// of the cell.
static const double *scaleTablePoint(ScaleTable *T, int k)
{
    double *f = T->f + 3 * (size_t) k;
    if (std::isnan(f[0])) {
        double K, K1, K2;
        scaleLogDerivatives(T->nu, (k - T->half) * T->h, &K, &K1, &K2);
        f[0] = K;
        f[1] = K1 * T->h;
        f[2] = K2 * T->h * T->h;
    }
    return f;
}

double scaleTableLog(ScaleTable *T, double lambda)
{
    // (x in [0, n - 1): truncation is the floor)
    const double x = lambda * T->invH + T->half;
    const int k = x >= 0.0 && x < T->n - 1 ? (int) x : -1;
    if (k < 0 || T->cell[k] == 2) {
        T->direct++;
        double K, K1, K2;
        scaleLogDerivatives(T->nu, lambda, &K, &K1, &K2);
        return K;
    }
    double *a = T->coef + 6 * (size_t) k;
    if (T->cell[k] == 0) {
        // the interpolant against the direct value at the cell's midpoint
        const double *f0 = scaleTablePoint(T, k), *f1 = scaleTablePoint(T, k + 1);
        double K, K1, K2;
        scaleLogDerivatives(T->nu, (k + 0.5 - T->half) * T->h, &K, &K1, &K2);
        const double e = std::fabs(quinticHermite(0.5, f0, f1) - K);
        T->cell[k] = e <= 1e-10 + 1e-15 * std::fabs(K) ? 1 : 2;
        if (T->cell[k] == 2) return scaleTableLog(T, lambda);
        // the same quintic in powers of t: a0..a2 from the left end, a3..a5
        // from what the right end's value and derivatives leave
        a[0] = f0[0];
        a[1] = f0[1];
        a[2] = 0.5 * f0[2];
        const double A = f1[0] - (a[0] + a[1] + a[2]), B = f1[1] - (a[1] + 2.0 * a[2]),
                     C = f1[2] - 2.0 * a[2];
        a[3] = 10.0 * A - 4.0 * B + 0.5 * C;
        a[4] = -15.0 * A + 7.0 * B - C;
        a[5] = 6.0 * A - 3.0 * B + 0.5 * C;
    }
    // Estrin's scheme: three short chains instead of Horner's one of five
    const double t = x - k, t2 = t * t;
    return (a[0] + a[1] * t) + t2 * ((a[2] + a[3] * t) + t2 * (a[4] + a[5] * t));
}

double logScaleIntegral(double nu, double C, double L, double Q, double relTol,
                        double *logErr, int *evaluations)
{
    *logErr = R_NegInf;
    if (!(C > 0.0)) return R_NegInf;
    const double sc = std::sqrt(C), lambda = L / sc;
    double shift = 0.5 * (lambda * lambda - Q);
    if (shift > 0.0) shift = 0.0;
    const double base = -0.5 * nu * std::log(C) + shift - scaleConstant(nu);
    if (wholeNu(nu)) {
        // the recurrence: about 1e-14 relative
        const double v = base + logScaleRecurrence((int) nu, lambda);
        *logErr = v + std::log(1e-13);
        if (evaluations) *evaluations += 1;
        return v;
    }
    double v, width;
    scalePeak(nu, lambda, &v, &width);
    ScaleArgs T = {nu, lambda};
    double lv, sg, le;
    QuadResult r = {&lv, &sg, &le, 0, 0, 0};
    quadDESinhSinh(scaleIntegrand, &T, 1, 1, &relTol, std::log(v), width, 8, &r, nullptr);
    if (evaluations) *evaluations += r.evaluations;
    *logErr = base + le;
    return base + lv;
}

void scaleMeans(double nu, double *ES, double *ESig)
{
    const double lg = Rf_lgammafn(0.5 * nu);
    *ES = std::exp(0.5 * std::log(2.0 / nu) + Rf_lgammafn(0.5 * (nu + 1.0)) - lg);
    *ESig = nu > 1.0 ? std::exp(-0.5 * M_LN2 + Rf_lgammafn(0.5 * (nu - 1.0)) - lg) : R_PosInf;
}

double logScaleLaplace(double nu, double C, double L, double Q)
{
    if (!(C > 0.0)) return R_NegInf;
    const double lambda = L / std::sqrt(C);
    double v, width;
    scalePeak(nu, lambda, &v, &width);
    const double z = v - lambda;
    double shift = 0.5 * (lambda * lambda - Q);
    if (shift > 0.0) shift = 0.0;
    return -0.5 * nu * std::log(C) + shift - scaleConstant(nu) + nu * std::log(v) -
           0.5 * z * z + std::log(width) + 0.5 * std::log(2.0 * M_PI);
}

// .Call("RlogScaleIntegral", nu, C, L, Q, relTol): logScaleIntegral at the
// pairs (L[i], Q[i]), for checking it against an independent integration.
SEXP RlogScaleIntegral(SEXP nu, SEXP C, SEXP L, SEXP Q, SEXP relTol)
{
    quadBudgetBegin();
    const double n = argRealFirst(nu, "nu"), c = argRealFirst(C, "C");
    const double tol = argRealFirst(relTol, "relTol");
    const double *lv = argRealArray(L, "L"), *qv = argRealArray(Q, "Q");
    const R_xlen_t m = Rf_xlength(L);
    checkLength(Q, "Q", m, "length(L) = %lld", (long long) m);
    checkPositive(n, "nu");
    checkPositive(c, "C");
    checkFinite(lv, m, "L");
    checkFinite(qv, m, "Q");
    checkRelTol(tol);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, m));
    for (R_xlen_t i = 0; i < m; i++) {
        const void *vmax = vmaxget();
        double le;
        REAL(out)[i] = logScaleIntegral(n, c, lv[i], qv[i], tol, &le, nullptr);
        vmaxset(vmax);
    }
    UNPROTECT(1);
    return out;
}

// .Call("RlogScaleTable", nu, lambda): K_nu(lambda) from the table, then
// directly, and the count of direct evaluations (for checking the table).
SEXP RlogScaleTable(SEXP nu, SEXP lambda)
{
    quadBudgetBegin();
    const double n = argRealFirst(nu, "nu");
    const double *lv = argRealArray(lambda, "lambda");
    const R_xlen_t m = Rf_xlength(lambda);
    checkPositive(n, "nu");
    checkFinite(lv, m, "lambda");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, m, 2));
    ScaleTable T = scaleTableBegin(n);
    for (R_xlen_t i = 0; i < m; i++) {
        REAL(out)[i] = scaleTableLog(&T, lv[i]);
        double K, K1, K2;
        scaleLogDerivatives(n, lv[i], &K, &K1, &K2);
        REAL(out)[m + i] = K;
    }
    Rf_setAttrib(out, Rf_install("direct"), Rf_ScalarInteger(T.direct));
    UNPROTECT(1);
    return out;
}
