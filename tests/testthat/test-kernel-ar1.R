# The AR(1) matrix forms through the shim: the tridiagonal precision (full
# fill and band rewrite), the dense covariance and the precision from lags.

kt_thetas <- c(zero = 0, small = 0.3, mid = 0.65, high = 0.95)

test_that("ar1PrecisionFill builds the tridiagonal precision over any starting content", {
  for (N in c(2L, 3L, 7L)) {
    for (nm in names(kt_thetas)) {
      theta <- kt_thetas[[nm]]
      P <- kt("ar1PrecisionFill", matrix(42, N, N), N, theta)
      expect_identical(P, ar1_precision(N, theta), label = paste(nm, "N =", N))
    }
  }
  expect_identical(kt("ar1PrecisionFill", matrix(NaN, 2, 2), 2L, 0.4),
                   matrix(c(1, -0.4, -0.4, 1), 2))
  expect_equal(det(kt("ar1PrecisionFill", matrix(0, 2, 2), 2L, 0.4)), 1 - 0.4^2,
               tolerance = 1e-15)
})

test_that("ar1PrecisionBand rewrites the band only", {
  N <- 6L
  start <- matrix(7, N, N)
  band <- abs(row(start) - col(start)) <= 1
  P <- kt("ar1PrecisionBand", start, N, 0.5)
  expect_identical(P[!band], start[!band])
  expect_identical(P[band], ar1_precision(N, 0.5)[band])
  # The samplers zero-fill once and rewrite the band for each new theta.
  P0 <- kt("ar1PrecisionFill", start, N, 0.2)
  expect_identical(kt("ar1PrecisionBand", P0, N, 0.8), ar1_precision(N, 0.8))
  expect_identical(kt("ar1PrecisionBand", start[1:4], 2L, 0.3),
                   c(1, -0.3, -0.3, 1))
})

test_that("ar1CovarianceFill is theta^|i-j| / (1 - theta^2) and inverts the precision", {
  for (N in c(2L, 5L, 9L)) {
    for (nm in names(kt_thetas)) {
      theta <- kt_thetas[[nm]]
      lab <- paste(nm, "N =", N)
      S <- kt("ar1CovarianceFill", matrix(NaN, N, N), N, theta)
      expect_equal(S, ar1_cov(seq_len(N), theta), tolerance = 1e-15, label = lab)
      P <- kt("ar1PrecisionFill", matrix(0, N, N), N, theta)
      expect_equal(P %*% S, diag(N), tolerance = 1e-13, label = lab)
    }
  }
  expect_identical(kt("ar1CovarianceFill", matrix(NaN, 4, 4), 4L, 0), diag(4))
})

test_that("the lag-built precision equals ar1Precision for lags |i - j|", {
  for (N in c(2L, 4L, 8L)) {
    lag <- abs(outer(seq_len(N), seq_len(N), "-"))
    storage.mode(lag) <- "integer"
    for (nm in names(kt_thetas)) {
      theta <- kt_thetas[[nm]]
      lab <- paste(nm, "N =", N)
      W <- kt("ar1LagPrecision", matrix(NaN, N, N), N, lag, theta)
      expect_identical(W, t(W), label = lab)
      expect_equal(W, ar1_precision(N, theta), tolerance = 1e-12, label = lab)
      expect_equal(kt("matrixDet", W, N, N, 1L), log(1 - theta^2), tolerance = 1e-10,
                   label = lab)
    }
  }
})

test_that("the lag-built precision at unequal spacing is the inverse lag covariance", {
  times <- c(0, 1, 3, 4, 8, 9, 10)
  N <- length(times)
  lag <- abs(outer(times, times, "-"))
  storage.mode(lag) <- "integer"
  for (nm in names(kt_thetas)) {
    theta <- kt_thetas[[nm]]
    W <- kt("ar1LagPrecision", matrix(0, N, N), N, lag, theta)
    expect_equal(W, solve(ar1_cov(times, theta)), tolerance = 1e-11, label = nm)
  }
  expect_identical(kt("ar1LagPrecision", matrix(0, N, N), N, lag, 0), diag(N))
})

test_that("lag entries on and above the diagonal have no effect", {
  times <- c(0, 2, 3, 7, 8)
  N <- length(times)
  lag <- abs(outer(times, times, "-"))
  storage.mode(lag) <- "integer"
  noisy <- lag
  noisy[upper.tri(noisy, diag = TRUE)] <- c(-5L, 100L, NA_integer_)
  for (theta in c(0.3, 0.9)) {
    expect_identical(kt("ar1LagPrecision", matrix(0, N, N), N, noisy, theta),
                     kt("ar1LagPrecision", matrix(0, N, N), N, lag, theta))
  }
})

test_that("the lag-built precision of one observation is 1 - theta^2", {
  for (theta in c(0, 0.5, 0.9)) {
    expect_equal(kt("ar1LagPrecision", NaN, 1L, 0L, theta), 1 - theta^2,
                 tolerance = 1e-15)
  }
})
