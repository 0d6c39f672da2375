// The one driver of the integrations over theta (driver.h): the steps every
// model's ThetaModel names, in one order.
#include "quadrature.h"
#include "driver.h"
#include <cmath>

// Step 3 of thetaIntegrate (driver.h).
static int thetaMainPass(const ThetaModel *M, double peak, double scale, ThetaTotals *t)
{
    // res borrows the arrays of t, so the pass writes its components straight into the front of
    // the totals and the loop below reads them there.
    QuadResult res = {t->value, t->sign, t->bound, 0, 0, 0};
    quadDESinhWith(M->outer, M->outerCtx, M->nOut, M->nControl, M->tol, peak, scale, 8, &res,
                   M->freeze, M->second);
    // Both terms are logs of non-negative bounds, hence the signs of 1 and the unused s1: two
    // bounds of log -20 add to about -19.31.
    for (int c = 0; c < M->nInner; c++) {
        double s1;
        t->bound[c] = logAddSigned(t->bound[c], 1.0, t->value[M->innerErrorAt + c], 1.0, &s1);
    }
    if (M->evaluations) *M->evaluations += res.evaluations;
    if (M->piecesCutoff) *M->piecesCutoff = R_NegInf;
    return res.converged;
}

int thetaIntegrate(const ThetaModel *M, ThetaTotals *t)
{
    double peak[THETA_MODELS], scale[THETA_MODELS];
    M->peaks(M->ctx, peak, scale);
    if (M->remoteBegin) M->remoteBegin(M->ctx, peak[0]);
    int converged = thetaMainPass(M, peak[0], scale[0], t);
    // The call stands left of &&, so these passes still fill their totals after an earlier step
    // has failed to converge.
    if (M->remotePasses) converged = M->remotePasses(M->ctx, peak[0], t) && converged;
    if (M->otherModels) converged = M->otherModels(M->ctx, peak, scale, t) && converged;
    return converged;
}

SEXP thetaRun(const ThetaModel *M)
{
    ThetaTotals t = {scratch(M->nTotal), scratch(M->nTotal), scratch(M->nTotal)};
    const int converged = thetaIntegrate(M, &t);
    // Kept protected because M->result may allocate, which could collect it.
    SEXP density = PROTECT(M->density ? M->density(M->ctx, &t) : R_NilValue);
    SEXP out = M->result(M->ctx, &t, converged, density);
    UNPROTECT(1);
    return out;
}

SEXP thetaDensity(QuadIntegrand outer, void *ctx, int nOut, int which, const double *thp,
                  int nTh, double logMl)
{
    SEXP dens = Rf_allocVector(REALSXP, nTh);
    double *lf = scratch(nOut), *sg = scratch(nOut);
    for (int k = 0; k < nTh; k++) {
        const double th = thp[k];
        double d = 0.0;
        // A NaN theta fails this test too and gets density 0.
        if (th > 0.0 && th < 1.0) {
            // At th = 0.5, s is 0 and the density is 4 exp(lf[which] - logMl).
            outer(std::log(th) - std::log1p(-th), ctx, lf, sg);
            // density in s over dtheta/ds = theta (1 - theta)
            d = std::exp(lf[which] - logMl - std::log(th) - std::log1p(-th));
        }
        REAL(dens)[k] = d;
    }
    return dens;
}

void putExpBlocks(SEXP out, int slot, const double *logs, const int *counts, int nBlocks,
                  double logMl)
{
    for (int j = 0; j < nBlocks; j++) {
        SEXP v = Rf_allocVector(REALSXP, counts[j]);
        // Storing v at once keeps it reachable through out, which the caller must hold protected.
        SET_VECTOR_ELT(out, slot + j, v);
        for (int k = 0; k < counts[j]; k++) REAL(v)[k] = std::exp(logs[k] - logMl);
        // With counts {3, 2}, block 1 starts at the original logs[3].
        logs += counts[j];
    }
}
