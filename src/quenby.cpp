// Quenby.so: the compiled core of the Quenby package.
//
// The sources are arranged by subsystem: kernel/ (host frame, argument
// checks, log-space sums, dense and banded AR(1) algebra), notrend/ (the
// level-change model), trend/ (the trend model's sampler) and trendml/ (the
// trend models' marginal likelihoods). init.cpp registers the .Call entry
// points with their argument counts; each is still found by its exported name.
