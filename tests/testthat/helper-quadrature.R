# Independent references of the quadrature method: dense matrices and R's own
# nested integrate() over theta and the prior variances. The slow ones are
# computed once into fixtures/quadrature-references.rds by
# fixtures/make-quadrature-references.R (rerun it when a case changes).

# log p(y | theta, g) of the level model up to the constant the library
# leaves out, by dense algebra: y ~ N(mu0 1 + delta x, sigma^2 Sigma) with
# delta ~ N(0, g sigma^2), mu0 flat, p(sigma^2) = 1 / sigma^2.
dense_level_lml <- function(y, times, x, theta, g) {
  N <- length(y)
  W <- ar1_precision_times(times, theta)
  Wx <- W %*% x
  Vi <- W - g * tcrossprod(Wx) / (1 + g * sum(x * Wx))   # (Sigma + g x x')^-1
  log_det_V <- -as.numeric(determinant(W)$modulus) + log(1 + g * sum(x * Wx))
  q <- sum(Vi)
  Ry <- Vi %*% y - rowSums(Vi) * sum(Vi %*% y) / q
  -0.5 * log_det_V - 0.5 * log(q) - (N - 1) / 2 * log(sum(y * Ry))
}

# The effect's standardised GLS estimate at (theta, g): delta given theta,
# g and y is t with N - 1 degrees of freedom about its mean, scaled by this.
level_effect_t <- function(y, times, x, theta, g) {
  N <- length(y)
  W <- ar1_precision_times(times, theta)
  X <- cbind(1, x)
  P <- crossprod(X, W %*% X) + diag(c(0, 1 / g))
  m <- solve(P, crossprod(X, W %*% y))
  Q <- sum(y * (W %*% y)) - sum(m * crossprod(X, W %*% y))
  m[2] / sqrt(solve(P)[2, 2] * Q / (N - 1))
}

# log marginal likelihoods (effect, none) and P(d > 0 | y) by nested
# integrate(): theta on (0, 1) with its Beta density, w = log(g / r^2) with
# the density of the inverse-gamma prior of g.
reference_level <- function(y, times, x, r, shape) {
  N <- length(y)
  c0 <- dense_level_lml(y, times, x, 0.5, r^2)
  lpw <- function(w) -0.5 * log(2 * pi) - w / 2 - exp(-w) / 2
  # P(delta > 0 | theta, g, y): delta is t with N - 1 df around its GLS mean
  p_pos <- function(theta, g) stats::pt(level_effect_t(y, times, x, theta, g), N - 1)
  inner <- function(theta, with_p) stats::integrate(function(w) vapply(w, function(u) {
    g <- r^2 * exp(u)
    v <- exp(dense_level_lml(y, times, x, theta, g) - c0 + lpw(u))
    if (with_p) v * p_pos(theta, g) else v
  }, 0), -9, 70, rel.tol = 1e-10, subdivisions = 1000L)$value
  outer <- function(f) stats::integrate(function(th) vapply(th, function(t)
    f(t) * stats::dbeta(t, shape[1], shape[2]), 0), 0, 1, rel.tol = 1e-10,
    subdivisions = 1000L)$value
  # a first shape far below 1 puts much of the prior below theta = 1e-10:
  # there theta = plogis(s) over the line, the Beta density's spike at 0
  # becoming a slow exponential tail in s (e^-50 at s = -500; the second
  # shape's e^-2s ends the line at 12, e^-24, before the dense algebra
  # loses 1 - theta)
  if (shape[1] < 0.3)
    outer <- function(f) stats::integrate(function(s) vapply(s, function(u) {
      t <- stats::plogis(u)
      f(t) * exp(stats::dbeta(t, shape[1], shape[2], log = TRUE) +
                 stats::plogis(u, log.p = TRUE) + stats::plogis(-u, log.p = TRUE))
    }, 0), -500, 12, rel.tol = 1e-10, subdivisions = 1000L)$value
  i1 <- outer(function(t) inner(t, FALSE))
  i0 <- outer(function(t) exp(dense_level_lml(y, times, x, t, 0) - c0))
  ip <- outer(function(t) inner(t, TRUE))
  c(effect = log(i1) + c0, null = log(i0) + c0, p_greater = ip / i1)
}

level_cases <- function() {
  set.seed(11)
  ar <- ar1_errors
  x16 <- rep(c(-0.5, 0.5), each = 8)
  list(
    strong_ar = list(y = 0.8 * x16 + ar(16, 0.9), times = 1:16, x = x16, r = 0.5, shape = c(1, 1)),
    missing = list(y = (0.5 * x16 + ar(16, 0.5))[-c(1, 7, 8, 16)],
                   times = (1:16)[-c(1, 7, 8, 16)], x = x16[-c(1, 7, 8, 16)],
                   r = 0.707, shape = c(2, 2)),
    uneven = list(y = 0.5 * x16 + ar(16, 0.3), times = cumsum(c(0, runif(15, 0.3, 2.5))),
                  x = x16, r = 0.5, shape = c(1, 3)),
    shapes_below_1 = list(y = 0.3 * x16 + ar(16, 0.4), times = 1:16, x = x16, r = 0.5,
                          shape = c(0.5, 0.7)),
    # a tail in theta's logistic coordinate too slow for the single sinh map
    shape_far_below_1 = list(y = 0.3 * x16 + ar(16, 0.4), times = 1:16, x = x16, r = 0.5,
                             shape = c(0.1, 2)),
    tiny_scale = list(y = 0.5 * x16 + ar(16, 0.4), times = 1:16, x = x16, r = 1e-3, shape = c(1, 1)),
    huge_scale = list(y = 0.5 * x16 + ar(16, 0.4), times = 1:16, x = x16, r = 1e3, shape = c(1, 1)),
    large_effect = list(y = 6 * x16 + ar(16, 0.3), times = 1:16, x = x16, r = 0.5, shape = c(1, 1)),
    no_effect = list(y = ar(16, 0.3), times = 1:16, x = x16, r = 0.5, shape = c(1, 1)),
    n3 = list(y = c(0.2, 1.4, 1.9), times = 1:3, x = c(-0.5, 0.5, 0.5), r = 0.5, shape = c(1, 1)),
    # 64 gaps other than 1 or more: the precision summed by distinct gap,
    # here every gap distinct (interpolated over the gaps at most theta) ...
    real_gaps = local({
      t80 <- cumsum(c(0, runif(79, 0.5, 1.5)))
      x80 <- rep(c(-0.5, 0.5), each = 40)
      list(y = 0.6 * x80 + ar1_errors_times(t80, 0.5), times = t80, x = x80, r = 0.5,
           shape = c(1, 1))
    }),
    # ... and three distinct gaps, each summed exactly
    gaps_1_to_3 = local({
      t100 <- cumsum(c(1, sample(1:3, 99, TRUE)))
      x100 <- rep(c(-0.5, 0.5), each = 50)
      list(y = 0.4 * x100 + ar1_errors_times(t100, 0.7), times = t100, x = x100, r = 0.5,
           shape = c(2, 1))
    }))
}

# log p(y | no effect) of the level model by integrate() over theta with
# its Beta density, from the dense algebra (up to the constant the library
# leaves out).
reference_level_null <- function(y, times, x, shape) {
  c0 <- dense_level_lml(y, times, x, 0.5, 0)
  v <- stats::integrate(function(th) vapply(th, function(t)
    exp(dense_level_lml(y, times, x, t, 0) - c0) * stats::dbeta(t, shape[1], shape[2]), 0),
    0, 1, rel.tol = 1e-10, subdivisions = 1000L)$value
  log(v) + c0
}

# log marginal likelihoods (full, level only, slope only, null) of the trend
# model on the series d (tq_series12) by nested integrate() over theta and
# the prior variances of the library's closed forms at fixed (theta, g1, g3).
reference_trend_mls <- function(d) {
  y <- d$y
  times <- d$times
  X <- d$X
  r <- d$r
  lag <- abs(outer(times, times, "-"))
  cf <- function(th, g1, g3) Quenby:::native_marglik_trend(th, g1, g3, y, X[, c(1, 3)],
                                                           X[, c(2, 4)], lag = lag)
  lpw <- function(w) -0.5 * log(2 * pi) - w / 2 - exp(-w) / 2
  c0 <- cf(0.5, r[1]^2, r[2]^2)[[1]]
  vec <- function(f) function(v) vapply(v, f, 0)
  one <- function(k) stats::integrate(vec(function(t) stats::integrate(vec(function(u)
    exp(cf(t, r[1]^2 * exp(u), r[2]^2 * exp(u))[[k]] - c0 + lpw(u))), -9, 60,
    rel.tol = 1e-10)$value), 0, 1, rel.tol = 1e-9)$value
  full <- stats::integrate(vec(function(t) stats::integrate(vec(function(u1)
    stats::integrate(vec(function(u3) exp(cf(t, r[1]^2 * exp(u1), r[2]^2 * exp(u3))[[1]] - c0 +
                                          lpw(u1) + lpw(u3))), -9, 60, rel.tol = 1e-9)$value),
    -9, 60, rel.tol = 1e-9)$value), 0, 1, rel.tol = 1e-8)$value
  null <- stats::integrate(vec(function(t) exp(Quenby:::native_null_trend(t, y, X[, c(1, 3)],
    lag = lag, theta_shape = c(1, 1)) - c0)), 0, 1, rel.tol = 1e-10)$value
  log(c(full, one(2), one(3), null)) + c0
}

# The reference `key` for the inputs `inputs` from the fixture; the inputs
# stored with it must be those given (else the fixture is stale: rerun
# fixtures/make-quadrature-references.R). `compute` makes the reference when
# the fixture is rebuilt (option quenby.make_references: the environment
# that collects them).
quadrature_reference <- function(key, inputs, compute) {
  made <- getOption("quenby.make_references")
  if (is.environment(made)) {
    ref <- compute()
    assign(key, list(inputs = inputs, value = ref), envir = made)
    return(ref)
  }
  fx <- quadrature_references()
  if (is.null(fx[[key]]))
    stop("no reference '", key, "' in fixtures/quadrature-references.rds: ",
         "run tests/testthat/fixtures/make-quadrature-references.R")
  if (!isTRUE(all.equal(fx[[key]]$inputs, inputs, tolerance = 1e-12)))
    stop("the inputs of reference '", key, "' changed: ",
         "run tests/testthat/fixtures/make-quadrature-references.R")
  fx[[key]]$value
}
quadrature_references <- local({
  cache <- NULL
  function() {
    if (is.null(cache))
      cache <<- readRDS(testthat::test_path("fixtures", "quadrature-references.rds"))
    cache
  }
})

# Two quadrature runs of the same integrals (native_quad_trend's list) agree
# on every log probability within the sum of their error bounds.
expect_probabilities_within_bounds <- function(a, b) {
  expect_true(all(abs(a$log_prob - b$log_prob) <= a$prob_rel_error + b$prob_rel_error))
}
