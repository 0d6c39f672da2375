// The coordinates the integrations run in (logistic.h).
#include "logistic.h"
#include <cmath>

double logAddSigned(double la, double sa, double lb, double sb, double *sign)
{
    // A zero term hands back the other unchanged, which also keeps -Inf minus -Inf, a NaN, out of
    // the exponent below.
    if (sb == 0.0 || lb == R_NegInf) { *sign = sa; return la; }
    if (sa == 0.0 || la == R_NegInf) { *sign = sb; return lb; }
    const double hi = la >= lb ? la : lb, lo = la >= lb ? lb : la;
    const double shi = la >= lb ? sa : sb, slo = la >= lb ? sb : sa;
    const double t = std::exp(lo - hi);
    if (shi == slo) { *sign = shi; return hi + std::log1p(t); }
    if (t == 1.0) { *sign = 0.0; return R_NegInf; }
    *sign = shi;
    // For 3 and -1, t = 1/3 and the result is log 3 + log(2/3) = log 2, sign +1.
    return hi + std::log1p(-t);
}

LogisticPoint logisticPoint(double s)
{
    LogisticPoint p;
    // Branching on the sign keeps e at most 1; at s = 800, e^s would overflow to Inf / Inf.
    if (s >= 0.0) {
        const double e = std::exp(-s);
        p.theta = 1.0 / (1.0 + e);
        p.comp = e / (1.0 + e);
    } else {
        const double e = std::exp(s);
        p.theta = e / (1.0 + e);
        p.comp = 1.0 / (1.0 + e);
    }
    // log theta = -log(1 + e^-s), log(1 - theta) = -log(1 + e^s)
    p.logTheta = s >= 0.0 ? -std::log1p(std::exp(-s)) : s - std::log1p(std::exp(s));
    p.logComp = s >= 0.0 ? -s - std::log1p(std::exp(-s)) : -std::log1p(std::exp(s));
    return p;
}

double logBetaPriorLogistic(const LogisticPoint *p, double shape1, double shape2)
{
    // Beta density times the Jacobian dtheta/ds = theta (1 - theta).
    return shape1 * p->logTheta + shape2 * p->logComp - Rf_lbeta(shape1, shape2);
}

double betaLogisticMode(double shape1, double shape2)
{
    // The log density's slope, shape1 (1 - theta) - shape2 theta, is zero here: shapes 3 and 1
    // give theta = 0.75.
    return std::log(shape1) - std::log(shape2);
}

double betaLogisticSd(double shape1, double shape2)
{
    // s is distributed as the difference of two independent log-gamma variables, so their trigamma
    // variances add.
    return std::sqrt(Rf_trigamma(shape1) + Rf_trigamma(shape2));
}
