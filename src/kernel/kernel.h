// kernel.h: the numerical kernel and host frame of Quenby, all in one include.
//
// Everything the model folders (notrend/, trend/, trendml/) and the
// integrations (quadrature/) share, one header per job:
//   host.h         R's headers, QUENBY_API, scratch from R_alloc, conventions
//   logspace.h     log-space sums (LogOnePlusX, logSumExpLogs, LogSum)
//   dense.h        dense symmetric-matrix algebra on BLAS and LAPACK
//   ar1_dense.h    AR(1) precision and covariance as dense N x N arrays
//   ar1_band.h     the banded AR(1) precision at equal spacing and at gaps
//   ar1_moments.h  AR(1) forms from cross moments (AR1Moments, AR1Series,
//                  AR1Form)
//   steps.h        the steps both samplers take (theta's Metropolis move,
//                  the conditional draw of missing values)
//   frame.h        the loop frame: interrupt check and progress callback
//   args.h         argument reading and checks at the .Call boundary
// and, for the sources that include only this header, the integrations'
// headers (quadrature/quadrature.h). A new source includes what it uses.
//
// The C interface
// The routines marked QUENBY_API have C linkage and default visibility: they
// are the library's interface for other packages' compiled code (and for the
// tests' shim). Here: the log-space sums, the dense kernel (inverse,
// determinant, quadratic forms, InvMatrixUpper, rmvGaussianC) and the dense
// AR(1) forms; in notrend.h and trend.h each model's plain steps on dense
// residuals (theta's log full conditional and Metropolis step, the
// imputation from the covariance), its sampler and its .Call entries; in
// trendml.h the marginal likelihoods. The samplers call none of the dense
// routines nor the plain steps: they run on the banded precision and the
// cross moments of their series (band.cpp, gaps.cpp, series.h) and take the
// steps of steps.h (ar1ThetaStep, bandConditionalDrawMissing). The plain routines
// keep their documented behaviour for the callers outside and serve the
// tests as the reference the samplers are checked against. Everything
// without QUENBY_API is internal to the library.
#ifndef QUENBY_KERNEL_H
#define QUENBY_KERNEL_H

#include "host.h"
#include "logspace.h"
#include "dense.h"
#include "ar1_dense.h"
#include "ar1_band.h"
#include "ar1_moments.h"
#include "steps.h"
#include "frame.h"
#include "args.h"
#include "quadrature.h"

#endif
