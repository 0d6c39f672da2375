// steps.h: the steps both samplers take in the same way (kernel/steps.cpp):
// starting moments, the Beta prior's log kernel, the Metropolis move on theta
// and the conditional draw of missing values.
#ifndef QUENBY_STEPS_H
#define QUENBY_STEPS_H

#include "ar1_moments.h"

// Sample mean (each y(i)/N added in index order) and variance
// sum (y(i) - mean)^2 / (N - 1) of all N entries of y (two passes, so that a
// large common offset does not cancel the variance away).
void startingMoments(const double *y, int N, double *mean, double *var);

// a + (shape1 - 1) log theta + (shape2 - 1) log(1 - theta), the log kernel
// of the Beta prior of theta added in that order. Inside (0, 1) a term of
// shape 1 is an exact zero (-0) that changes no sum: it is left out there,
// with its log (the uniform prior then costs no log at all).
inline double addBetaLogKernel(double a, double theta, double shape1, double shape2)
{
    const bool inside = theta > 0.0 && theta < 1.0;
    if (!(inside && shape1 == 1.0))
        a = a + (shape1 - 1.0) * std::log(theta);
    if (!(inside && shape2 == 1.0))
        a = a + (shape2 - 1.0) * std::log(1.0 - theta);
    return a;
}

// Log full conditional of theta from the residual r under the stationary
// AR(1) error: 0.5 log(1 - theta^2) - (0.5 / sig2) r'P r plus the log kernel
// of the Beta(shape1, shape2) prior, with r'P r from the cross moments rr of
// r with itself (ar1Moments), so that a Metropolis step, whose residual is
// fixed, evaluates it in O(1).
double ar1ThetaLogPost(double theta, const AR1Moments *rr, double sig2,
                       double shape1, double shape2);

// One random-walk Metropolis step on theta in [0, 1]: draws d ~ N(0, sd);
// a proposal p = d + theta outside [0, 1] is rejected without a uniform draw;
// otherwise u ~ U(0, 1) is drawn and p accepted unless log u > logPost(p) -
// logPost(theta) (equality and NaN accept). logPost(p) is evaluated first.
typedef double (*ThetaLogPost)(double theta, const void *context);
double metropolisTheta(double theta, double proposalSd, ThetaLogPost logPost,
                       const void *context);

// metropolisTheta with ar1ThetaLogPost for the residual whose cross moments
// with itself are rr: the residual does not depend on theta, so both
// evaluations of the step are O(1).
double ar1ThetaStep(double theta, double proposalSd, const AR1Moments *rr,
                    double sig2, double shape1, double shape2);

// The dense conditional draw behind sampleMiss and sampleMisstrend (the
// samplers draw with bandConditionalDrawMissing instead), given the observed
// residuals resid (nObs, ascending positions) and the missing means meanMiss
// (nMiss, in missIdx order), under the error covariance sig2 * cov (cov
// N x N, N = nObs + nMiss): partitions sig2 * cov into its four blocks,
// conditions through the LU inverse of the observed block and draws with
// rmvGaussianC. Writes the draw into imputed (nMiss). Draws nMiss normals.
void conditionalDrawMissing(const double *resid, const double *meanMiss,
                            const double *cov, double sig2, int nObs, int nMiss,
                            const int *missIdx, double *imputed);

// y[missIdx[k]] = imputed[k] for every k.
void writeImputed(double *y, int N, const int *missIdx, int nMiss,
                  const double *imputed);

#endif
