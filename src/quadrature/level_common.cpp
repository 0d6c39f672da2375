// level_common.cpp: log p(y | d) of the level model at fixed standardised effects
// d = delta / sigma, with mu0 (flat), sigma (density 1/sigma) and theta
// (Beta) integrated out: the per-case factor of a common effect shared by
// several cases.
//
// With mu0 integrated out (W1 = W - W1 1'W / 1'W1), tau = 1 / sigma and
// A = x'W1x, B = x'W1y, C = y'W1y,
//   p(y | d, theta) = det(W)^(1/2) (1'W1)^(-1/2)
//                     * int_0^inf tau^(N-2) exp(-tau^2 C / 2 + tau d B - d^2 A / 2) dtau
// up to (2 pi)^(-(N-1)/2): the tau integral of quadrature/scale.cpp with nu =
// N - 1, L = d B and Q = d^2 A, less the constant that makes log p(y | 0)
// RquadTwoSampleAR's value of the model without effect.
//
// theta is integrated in its logistic coordinate s by the double-exponential
// rule; theta's peak is searched for at every d (a strong effect moves it).
#include "level_model.h"
#include <cmath>
#include <cstring>

namespace {

struct Common {
    CommonEffectArgs a;              // the case and the settings
    double d;                        // the current effect
    int evaluations;
    // at the current theta
    double logBase, A, B, C;
};

void commonAtTheta(Common *K, double s)
{
    const LevelForms f = levelForms(&K->a.data, s, K->a.shape1, K->a.shape2);
    K->logBase = f.logBase;
    K->A = f.A;
    K->B = f.B;
    K->C = f.CA + f.B * f.B / f.A;
}

// log p(y | d, theta) at the current theta, the constant logK taken off
// (the tau integral: quadrature/scale.cpp, with L = d B and Q = d^2 A).
double commonAt(Common *K, double *logErr)
{
    *logErr = R_NegInf;
    if (!std::isfinite(K->logBase) || !(K->C > 0.0)) return R_NegInf;
    const double d = K->d;
    double le;
    const double lv = logScaleIntegral(K->a.nu, K->C, d * K->B, d * d * K->A, K->a.innerTol,
                                       &le, &K->evaluations);
    *logErr = K->logBase + le;
    return K->logBase + lv;
}

struct OuterCtx { Common *K; double logErr; };

void commonOuter(double s, void *ctx, double *logf, double *sgn)
{
    OuterCtx *O = (OuterCtx *) ctx;
    commonAtTheta(O->K, s);
    double le;
    logf[0] = commonAt(O->K, &le);
    sgn[0] = std::isfinite(logf[0]) ? 1.0 : 0.0;
    logf[1] = le;
    sgn[1] = std::isfinite(le) ? 1.0 : 0.0;
}

double commonProfile(double s, void *ctx)
{
    Common *K = (Common *) ctx;
    commonAtTheta(K, s);
    double le;
    return commonAt(K, &le);
}

// The driver's step 1 (driver.h) at the current d: theta's peak, searched
// for at every d (a strong effect moves it).
void commonPeak(void *ctx, double *peak, double *scale)
{
    double value;
    logisticPeak(commonProfile, ctx, &peak[0], &scale[0], &value);
}

} // namespace

// .Call("RquadCommonEffectAR", y, times, x, effects, thetaShape1,
//       thetaShape2, relTol)
CommonEffectArgs readCommonEffectArgs(SEXP y, SEXP times, SEXP x, SEXP effects,
                                      SEXP thetaShape1, SEXP thetaShape2, SEXP relTol,
                                      int minEffects)
{
    const double *yv = argRealArray(y, "y");
    const double *tv = argRealArray(times, "times");
    const double *xv = argRealArray(x, "x");
    CommonEffectArgs a;
    a.d = argRealArray(effects, "effects");
    a.shape1 = argRealFirst(thetaShape1, "thetaShape1");
    a.shape2 = argRealFirst(thetaShape2, "thetaShape2");
    a.tol = argRealFirst(relTol, "relTol");
    const int N = (int) Rf_xlength(y);
    a.nD = (int) Rf_xlength(effects);
    checkLevelSeries(times, x, yv, tv, xv, N);
    if (minEffects > 0) checkAtLeast(a.nD, "length(effects)", minEffects, "one effect");
    checkFinite(a.d, a.nD, "effects");
    checkPositive(a.shape1, "thetaShape1");
    checkPositive(a.shape2, "thetaShape2");
    thetaPriorBegin(a.shape1, a.shape2);
    checkRelTol(a.tol);
    a.data = levelDataBegin(yv, xv, tv, N);
    a.nu = N - 1.0;
    a.innerTol = a.tol * 1e-2 > 1e-14 ? a.tol * 1e-2 : 1e-14;
    return a;
}

SEXP RquadCommonEffectAR(SEXP y, SEXP times, SEXP x, SEXP effects,
                         SEXP thetaShape1, SEXP thetaShape2, SEXP relTol)
{
    const CommonEffectArgs a = readCommonEffectArgs(y, times, x, effects, thetaShape1,
                                                    thetaShape2, relTol, 0);
    const double *dv = a.d;
    const int nD = a.nD;
    const double tol = a.tol;
    Common K;
    std::memset(&K, 0, sizeof K);
    K.a = a;

    double *lpv, *relv;
    SEXP out = PROTECT(valuesWithErrors(nD, &lpv, &relv));
    int converged = 1;
    for (int k = 0; k < nD; k++) {
        const void *vmax = vmaxget();
        K.d = dv[k];
        OuterCtx O = {&K, R_NegInf};
        // theta by the driver's main pass alone: the value with its inner
        // bound (component 1), the outer rule's bound plus the integrated
        // bounds of the inner ones in le[0]
        const ThetaModel M = {&K, commonOuter, &O, 2, 1, 1, 1, &tol, nullptr, 2,
                              &K.evaluations, nullptr, commonPeak, nullptr, nullptr, nullptr,
                              nullptr, nullptr};
        double lv[2], sg[2], le[2];
        ThetaTotals t = {lv, sg, le};
        const int ok = thetaIntegrate(&M, &t);
        converged = converged && ok;
        lpv[k] = lv[0];
        relv[k] = std::exp(le[0] - lv[0]);
        vmaxset(vmax);
    }
    SET_VECTOR_ELT(out, 2, quadInfo(K.evaluations, converged, nullptr));
    UNPROTECT(1);
    return out;
}
