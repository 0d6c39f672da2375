// The peak and scale of a log integrand over theta's logistic coordinate
// (logisticPeak, logisticPeakCoarse; peak.h).
#include "quadrature.h"
#include <cmath>

// Peak and scale of a function of s about the best point sBest (value best)
// of a search in steps of `step`: golden section around it down to a bracket
// of `width`, scale from the second difference.
void peakRefine(double (*h)(double, void *), void *ctx, double sBest, double best,
                double step, double width, double *peak, double *scale, double *value)
{
    double a = sBest - step, b = sBest + step;
    const double gr = 0.5 * (std::sqrt(5.0) - 1.0);
    double x1 = b - gr * (b - a), x2 = a + gr * (b - a);
    double f1 = h(x1, ctx), f2 = h(x2, ctx);
    for (int it = 0; it < 40 && b - a > width; it++) {
        if (f1 < f2) { a = x1; x1 = x2; f1 = f2; x2 = a + gr * (b - a); f2 = h(x2, ctx); }
        else { b = x2; x2 = x1; f2 = f1; x1 = b - gr * (b - a); f1 = h(x1, ctx); }
    }
    const double p = 0.5 * (a + b), fp = h(p, ctx);
    double sc = 2.0;
    for (double step = 0.5; step > 1e-5; step *= 0.25) {
        const double d2 = (h(p + step, ctx) - 2.0 * fp + h(p - step, ctx)) / (step * step);
        if (d2 < 0.0 && std::isfinite(d2)) {
            sc = 1.0 / std::sqrt(-d2);
            if (sc > 0.5 * step) break;   // resolved by this step
        }
    }
    if (sc > 4.0) sc = 4.0;
    *peak = std::isfinite(p) ? p : 0.0;
    *scale = sc;
    *value = fp > best ? fp : best;
}

QuadSearchRange quadSearch = {QUAD_S_LO, QUAD_S_HI};

void thetaPriorBegin(double shape1, double shape2)
{
    quadBudgetBegin();
    const double sd = betaLogisticSd(shape1, shape2);
    if (!(sd >= QUAD_MIN_PRIOR_SD))
        Rf_error("theta_shape = c(%g, %g) pins theta at %.6g (its prior sd in logit(theta) is "
                 "%.2g): the integration over theta needs a prior sd of at least %g there, "
                 "shapes of at most about 2e8 each",
                 shape1, shape2, shape1 / (shape1 + shape2), sd, QUAD_MIN_PRIOR_SD);
    const double mode = betaLogisticMode(shape1, shape2);
    quadSearch.lo = std::fmin(QUAD_S_LO, std::floor(mode - QUAD_S_PRIOR_REACH));
    quadSearch.hi = std::fmax(QUAD_S_HI, std::ceil(mode + QUAD_S_PRIOR_REACH));
}

// The same about the best point of a grid of step `step` on [quadSearch.lo,
// quadSearch.hi].
static void peakOnGrid(double (*h)(double, void *), void *ctx, double step, double width,
                       double *peak, double *scale, double *value)
{
    double best = R_NegInf, sBest = 0.0;
    for (double s = quadSearch.lo; s <= quadSearch.hi; s += step) {
        const double v = h(s, ctx);
        if (v > best) { best = v; sBest = s; }
    }
    peakRefine(h, ctx, sBest, best, step, width, peak, scale, value);
}

void logisticPeak(double (*h)(double, void *), void *ctx, double *peak,
                  double *scale, double *value)
{
    peakOnGrid(h, ctx, 1.0, 1e-7, peak, scale, value);
}

void logisticPeakCoarse(double (*h)(double, void *), void *ctx, double *peak,
                        double *scale, double *value)
{
    peakOnGrid(h, ctx, 2.0, 1e-2, peak, scale, value);
}
