// de_map.h: the double-exponential rule under the maps named by the
// coordinate they suit (quadrature/double_exponential.cpp), for the rules'
// own files: rules.h declares the forms the models call.
#ifndef QUENBY_DE_MAP_H
#define QUENBY_DE_MAP_H

#include "rules.h"

// The maps of the double-exponential rule (quadDEMap, below): sinh-sinh for
// integrands whose tails may be anything down to a power; a single sinh for
// integrands that fall at least exponentially on both sides (theta's
// logistic coordinate under a Beta prior), where the nodes stay dense about
// the peak and an exponential tail still falls double exponentially in t;
// and x = centre + scale (e^t - 1 + t) for the log of a prior variance,
// whose integrand falls double exponentially to the left (the inverse-gamma
// prior's e^(-e^-w / 2)) and exponentially to the right: linear to the left,
// so that the prior's own decay is not compounded into a function that
// grows off the real line and slows the rule, exponential to the right.
enum DEMap { DE_SINH_SINH, DE_SINH, DE_EXP };

// The rule under `map` for the nc components (those from nLog on riders of
// component 0, as for quadDEExp), the first nControl controlled to
// relTol[c] or e^logAbsErr, about centre with the scale `scale`, for at most
// maxLevel halvings; freeze as for quadDESinhSinh, closed as described at
// its definition, second the estimate after the second halving (QuadSecond).
// Returns 1 unless `closed` stopped it.
int quadDEMap(QuadIntegrand f, void *ctx, int nc, int nLog, int nControl,
                     const double *relTol, double logAbsErr, DEMap map, double centre,
                     double scale, int maxLevel, QuadResult *out, const QuadFreeze *freeze,
                     int closed, QuadSecond second);

#endif
