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
#include "kernel.h"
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

// log J_nu(lambda) for a whole nu >= 1 by the recurrence of the ratios.
double logScaleRecurrence(int nu, double lambda)
{
    const double logJ1 = 0.5 * std::log(2.0 * M_PI) + Rf_pnorm5(lambda, 0.0, 1.0, 1, 1);
    if (nu == 1) return logJ1;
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
    } else {
        const double root = std::sqrt((double) nu) + 22.5 / -lambda;
        const int M = (int) std::ceil(root * root) + 2;
        double r = 0.5 * (lambda + std::sqrt(lambda * lambda + 4.0 * M));
        for (int n = M; n > nu - 1; n--) r = (n - 1) / (r - lambda);   // r = r_(nu-1)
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

} // namespace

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
    quadDE(scaleIntegrand, &T, 1, 1, &relTol, std::log(v), width, 8, &r, nullptr);
    if (evaluations) *evaluations += r.evaluations;
    *logErr = base + le;
    return base + lv;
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
