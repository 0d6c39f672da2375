// driver.h: the steps over theta that every model's integration takes
// (quadrature/driver.cpp), each model supplying its integrand over theta's
// logistic coordinate s. The per-model interface is the outer integrand
// (QuadIntegrand over s, components in the model's order) with, for the
// nested error bounds, where its inner rules' bounds sit.
#ifndef QUENBY_DRIVER_H
#define QUENBY_DRIVER_H

#include "rules.h"

// The main pass over s: the model's outer integrand (nOut components, the
// first nControl controlled to tol[c]) by quadDESinh about the peak with its
// scale, with lazy as for quadDESinh (8 halvings at the most); then each of
// the first nInner components' bound gets the integrated bound of its inner
// rule, component innerErrorAt + c. Writes total, totalSign, bound (nOut
// each); returns 1 when the rule met its tolerances.
int thetaMainPass(QuadIntegrand outer, void *ctx, int nOut, int nControl, const double *tol,
                  double peak, double scale, int *lazy, int nInner, int innerErrorAt,
                  double *total, double *totalSign, double *bound);

// The posterior density of theta at the nTh points thp from the model's outer
// integrand (nOut components; its component `which` the marginal
// likelihood's integrand over s, log marginal likelihood logMl): the
// integrand over s at logit(theta) over dtheta/ds = theta (1 - theta); 0
// outside (0, 1). Unprotected.
SEXP thetaDensity(QuadIntegrand outer, void *ctx, int nOut, int which, const double *thp,
                  int nTh, double logMl);

#endif
