// Quenby.so: the compiled core of the Quenby package.
//
// The sources are arranged by subsystem: kernel/ (host frame, argument
// checks, log-space sums, dense and banded AR(1) algebra; kernel.h includes
// every header), notrend/ (the level-change model's sampler and Monte Carlo
// marginal likelihood), trend/ (the trend model's sampler), trendml/ (the
// trend models' closed-form and Monte Carlo marginal likelihoods) and
// quadrature/ (the exact-integration method of both models and of the
// common effects of several cases: rules, peak search, effect pieces, the
// models' integrations and their entries). src/README.md maps each R
// function to the entry points and files it reaches. init.cpp registers the
// .Call entry points with their argument counts; each is still found by its
// exported name.
