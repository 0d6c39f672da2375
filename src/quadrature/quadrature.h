// quadrature.h: the exact-integration method, all in one include.
//   budget.h     the evaluation budget and interrupt check of a .Call
//   cutoffs.h    the cut-offs the integrations share, with their reasons
//   logistic.h   the coordinates: theta's logistic s, log prior variances
//   rules.h      Gauss-Kronrod and the double-exponential maps
//   peak.h       peak and scale search over s; a remote mass's integral
//   scale.h      the integral over the error scale
//   pieces.h     the effect pieces and the effect's posterior CDF
//   ar1_runs.h   the AR(1) precision at time points, in runs of unit gaps
//   driver.h     the one driver of the integrations over theta (ThetaModel)
// with the kernel headers they use (args.h, frame.h, logspace.h). The models'
// integrations and their .Call entries: level_model.h (level.cpp,
// level_common.cpp) and trend_model.h (trend.cpp, trend_common.cpp).
// src/README.md maps each R function to the entry points and files it uses.
#ifndef QUENBY_QUADRATURE_H
#define QUENBY_QUADRATURE_H

#include "args.h"
#include "frame.h"
#include "logspace.h"
#include "budget.h"
#include "cutoffs.h"
#include "logistic.h"
#include "rules.h"
#include "peak.h"
#include "scale.h"
#include "pieces.h"
#include "ar1_runs.h"
#include "driver.h"

#endif
