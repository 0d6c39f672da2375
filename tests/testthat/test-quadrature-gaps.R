# The quadratures at time points with 64 gaps other than 1 or more, where the
# AR(1) precision is summed by distinct gap (interpolated over the gaps when
# many differ): the trend model, whose precision forms have five columns.

# log p(y | model without effect) of the trend model at theta, up to a
# constant of N: the flat columns (1 and time) integrated out, p(sigma) =
# 1 / sigma, by dense algebra.
tg_dense_null <- function(y, times, flat, theta) {
  W <- ar1_precision_times(times, theta)
  A <- crossprod(flat, W %*% flat)
  b <- crossprod(flat, W %*% y)
  Q <- sum(y * (W %*% y)) - sum(b * solve(A, b))
  0.5 * as.numeric(determinant(W)$modulus) - 0.5 * as.numeric(determinant(A)$modulus) -
    (length(y) - 2) / 2 * log(Q)
}

test_that("trend model at many gaps: the model without effect matches integrate() over the dense precision", {
  # two series at the same time points: the difference of their log
  # marginal likelihoods is free of the constant
  for (case in list(list(gaps = function(n) runif(n, 0.5, 1.5), shape = c(1, 1), seed = 31),
                    list(gaps = function(n) sample(1:3, n, TRUE), shape = c(1, 8), seed = 32))) {
    set.seed(case$seed)
    n <- 100
    times <- cumsum(c(0, case$gaps(n - 1)))
    X <- ar1_trend_design(times, times[50] + 0.5)
    ys <- replicate(2, as.numeric(X %*% c(1, 0.4, 0.02, -0.01)) + ar1_errors_times(times, 0.5),
                    simplify = FALSE)
    ref <- vapply(ys, function(y) {
      c0 <- tg_dense_null(y, times, X[, c(1, 3)], 0.5)
      f <- function(t) vapply(t, function(u)
        exp(tg_dense_null(y, times, X[, c(1, 3)], u) - c0) * stats::dbeta(u, case$shape[1],
                                                                           case$shape[2]), 0)
      log(stats::integrate(f, 0, 1, rel.tol = 1e-10)$value) + c0
    }, 0)
    q <- lapply(ys, function(y)
      Quenby:::native_quad_trend(y, times, X, c(0.5, 0.5), case$shape, c(-0.2, 0.2),
                                 c(-0.2, 0.2), probabilities = FALSE))
    expect_true(all(vapply(q, function(a) a$converged, TRUE)))
    got <- vapply(q, function(a) a$log_ml[["null"]], 0)
    expect_lt(abs(diff(got) - diff(ref)), 1e-6, label = paste(case$shape, collapse = ", "))
  }
})
