// Quenby.so: the compiled core of the Quenby package.
//
// The sources are arranged by subsystem: kernel/ (host frame, argument
// checks, log-space sums, dense and banded AR(1) algebra), notrend/ (the
// level-change model), trend/ (the trend model's sampler) and trendml/ (the
// trend models' marginal likelihoods). R finds every entry point by its
// exported name; the library registers nothing, so there is no init routine.
