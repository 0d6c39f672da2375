// init.cpp: the .Call entry points registered with R, each with its number
// of arguments, so that R refuses a call with a wrong count (an error
// naming the routine and both counts) instead of handing the routine fewer
// SEXPs than it reads. Dynamic lookup stays on and every entry point keeps
// its exported name: a call by name, from this package or from another,
// resolves as before.
#include "notrend/notrend.h"
#include "trend/trend.h"
#include "trendml/trendml.h"
#include "quadrature/level_model.h"
#include "quadrature/trend_model.h"
#include "quadrature/random_effects.h"
#include "quadrature/effect_nodes.h"
#include "quadrature/layout.h"
#include "kernel/prepare.h"
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#define ENTRY(name, n) {#name, (DL_FUNC) &name, n}

static const R_CallMethodDef callEntries[] = {
    // kernel
    ENTRY(RLogMeanExpLogs, 2),
    ENTRY(RlogScaleIntegral, 5),
    ENTRY(RlogScaleTable, 2),
    ENTRY(RseriesPrepare, 5),
    ENTRY(RseriesLayout, 4),
    ENTRY(RseriesLineResidual, 3),
    ENTRY(RvalueCodes, 2),
    ENTRY(RtrendDesign, 3),
    // model without trend
    ENTRY(RgibbsTwoSampleAR, 16),
    ENTRY(RgibbsTwoSampleAR_times, 17),
    ENTRY(RgibbsTwoSampleAR_sweeps, 16),
    ENTRY(RgibbsTwoSampleAR_times_sweeps, 17),
    ENTRY(RgibbsLevelSummaries, 7),
    ENTRY(RsweepLogAverages, 4),
    ENTRY(RMCTwoSampleAR, 8),
    ENTRY(RMCTwoSampleAR_draws, 11),
    ENTRY(RquadTwoSampleAR, 11),
    ENTRY(RquadTwoSampleAR_scales, 7),
    ENTRY(RquadCommonEffectAR, 7),
    // trend sampler
    ENTRY(RgibbsTwoSampleAR_trend, 21),
    ENTRY(RgibbsTwoSampleAR_trend_times, 22),
    ENTRY(RgibbsTwoSampleAR_trend_sweeps, 21),
    ENTRY(RgibbsTwoSampleAR_trend_times_sweeps, 22),
    // trend marginal likelihoods
    ENTRY(MCmargLogLikeAR_trendR, 13),
    ENTRY(MCAR_trend, 14),
    ENTRY(MCnullMargLogLikeAR_trend, 8),
    ENTRY(RquadTwoSampleAR_trend, 14),
    ENTRY(RquadCommonLikelihoodAR_trend, 7),
    ENTRY(RquadCommonEffectAR_trend, 7),
    ENTRY(RquadEffectNodes, 10),
    ENTRY(RquadEffectQuantiles, 12),
    ENTRY(RquadEffectSummaries, 11),
    ENTRY(RseriesTimes, 2),
    // several cases
    ENTRY(RrandomEffectsInner, 10),
    ENTRY(RquadCommonEffectTable, 7),
    {nullptr, nullptr, 0}
};

extern "C" attribute_visible void R_init_Quenby(DllInfo *dll)
{
    R_registerRoutines(dll, nullptr, callEntries, nullptr, nullptr);
    R_useDynamicSymbols(dll, TRUE);
}
