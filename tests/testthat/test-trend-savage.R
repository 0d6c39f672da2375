# Savage-Dickey: the sampler's average conditional posterior densities of the
# standardised effects at 0, over their Cauchy prior densities at 0, estimate
# the Bayes factors of the models without those effects against the full
# model, which the Monte Carlo marginal likelihoods give independently.

test_that("Savage-Dickey ratios agree with Monte Carlo marginal likelihoods", {
  N <- 16L
  X <- trd_design(N)
  y <- trd_series(X, beta = c(1, 0.5, 0.1, 0.1), seed = 3)
  scales <- c(1.5, 0.7)
  shapes <- c(2, 3)
  sweeps <- 20000L

  a <- trd_args(y + 0, X, scales = scales, shapes = shapes,
                iterations = sweeps, proposalSd = 0.3)
  set.seed(2)
  es <- trd_call(a)[[2]]
  logMean <- es[1:3] - log(sweeps)
  sd <- c(joint = logMean[1] - log(dcauchy(0, 0, scales[1]) * dcauchy(0, 0, scales[2])),
          d3 = logMean[2] - log(dcauchy(0, 0, scales[2])),
          d1 = logMean[3] - log(dcauchy(0, 0, scales[1])))

  set.seed(1)
  ml <- unname(native_mcar_trend(y, X[, c(1, 3)], X[, c(2, 4)], NULL, shapes, scales,
                                 20000L)$estimates)
  # The null model at fixed theta includes the Beta prior density of theta;
  # integrate theta out by quadrature.
  nullAt <- function(th) vapply(th, function(t)
    exp(native_null_trend(t, y, X[, c(1, 3)], NULL, shapes)), 0)
  logNull <- log(integrate(nullAt, 0, 1, rel.tol = 1e-8)$value)
  mc <- c(joint = logNull - ml[1], d3 = ml[2] - ml[1], d1 = ml[3] - ml[1])

  # Measured Monte Carlo standard deviations of these log ratios are about
  # 0.01 for the sampler and 0.006 for the marginal likelihoods: 0.06 is
  # about four combined standard deviations.
  expect_lt(max(abs(sd - mc)), 0.06)
  # The three ratios differ from one another by more than the tolerance, so
  # swapping the fixed positions of the summaries would be caught.
  expect_gt(min(abs(diff(sort(mc)))), 0.1)
})
