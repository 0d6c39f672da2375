// driver.h: the one driver of the integrations over theta (quadrature/
// driver.cpp). Every model (the level model, the trend models, the
// several-case likelihoods of one case) describes its integration as a
// ThetaModel: its integrand over theta's logistic coordinate s and the steps
// it takes around it; thetaIntegrate runs the steps in one order for all.
#ifndef QUENBY_DRIVER_H
#define QUENBY_DRIVER_H

#include "rules.h"

// The most models one entry integrates over s (the trend models: full, level
// change only, slope change only, null): the peaks the driver holds.
#define THETA_MODELS 4

// The integrals over s of a model's components, in log space: log |value|,
// sign and log error bound (the main pass's nOut components first, then
// those the model's other steps write); storage of the caller's.
struct ThetaTotals {
    double *value, *sign, *bound;
};

// One model's integration over s. The steps run in this order (a null step
// is skipped):
//  1. peaks: the peak and scale in s of each model the entry integrates
//     (peak[0], scale[0] those of the main pass; at most THETA_MODELS), and
//     the cut-offs set from them;
//  2. remoteBegin: at the main pass's peak s, the probabilities whose mass
//     lies apart from the marginal likelihood's, taken out of the main
//     pass's error control (their tolerances +Inf in tol);
//  3. the main pass (the driver): `outer` over s by quadDESinh about peak[0]
//     with scale[0] (8 halvings at the most), nOut components, the first
//     nControl controlled to tol[c], freezing as `freeze` says (null: none);
//     then each of the first nInner components' bound gets the integrated
//     bound of its inner rule, component innerErrorAt + c; the main pass's
//     evaluations are added to *evaluations (when not null), and
//     *piecesCutoff (when not null) is set to -Inf: the later steps see every
//     theta's pieces;
//  4. remotePasses: the probabilities of step 2, each by a pass of its own,
//     over their entries of the totals;
//  5. otherModels: the models besides the main pass's (no effect, one
//     effect each) about their peaks;
//  6. density (thetaRun): the posterior density of theta where asked;
//  7. result (thetaRun): the list the entry returns.
// The steps return 1 where their rules met their tolerances; ctx is the
// model's state, handed to every step.
struct ThetaModel {
    void *ctx;
    QuadIntegrand outer;
    void *outerCtx;
    int nOut, nControl, nInner, innerErrorAt;
    const double *tol;
    const QuadFreeze *freeze;
    int nTotal;            // the totals' length, nOut at least
    int *evaluations;
    double *piecesCutoff;
    void (*peaks)(void *ctx, double *peak, double *scale);
    void (*remoteBegin)(void *ctx, double s);
    int (*remotePasses)(void *ctx, double s, ThetaTotals *t);
    int (*otherModels)(void *ctx, const double *peak, const double *scale, ThetaTotals *t);
    SEXP (*density)(void *ctx, const ThetaTotals *t);                       // unprotected
    SEXP (*result)(void *ctx, const ThetaTotals *t, int converged, SEXP density);
    // the main pass's estimate after its second halving (rules.h; left out
    // of an initialiser: QUAD_SECOND_RATIO)
    QuadSecond second;
};

// Steps 1 to 5 of M into t (M->nTotal each). Returns 1 when every rule met
// its tolerance.
int thetaIntegrate(const ThetaModel *M, ThetaTotals *t);

// Every step of M, the totals in R_alloc scratch: M->result's value
// (unprotected).
SEXP thetaRun(const ThetaModel *M);

// The posterior density of theta at the nTh points thp from the model's outer
// integrand (nOut components; its component `which` the marginal
// likelihood's integrand over s, log marginal likelihood logMl): the
// integrand over s at logit(theta) over dtheta/ds = theta (1 - theta); 0
// outside (0, 1). Unprotected.
SEXP thetaDensity(QuadIntegrand outer, void *ctx, int nOut, int which, const double *thp,
                  int nTh, double logMl);

// Fills slots slot, slot + 1, ... of the list `out` with one new vector per
// block: block j holds the exp(logs[k] - logMl) of the counts[j] entries
// that follow the previous blocks, starting at logs[0] (the posterior CDF
// points of an entry's effects and error scale).
void putExpBlocks(SEXP out, int slot, const double *logs, const int *counts, int nBlocks,
                  double logMl);

#endif
