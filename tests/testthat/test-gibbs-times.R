# The samplers at increasing time points: the AR(1) with theta^gap between
# observations instead of imputing the grid between them.

# A two-phase series at irregular time points with two missing values.
gt_data <- function(n = 24, seed = 3, gaps = c(1, 1, 2, 3), theta = 0.5,
                    missing = c(5L, 17L)) {
  set.seed(seed)
  times <- cumsum(c(0, sample(gaps, n - 1, replace = TRUE)))
  change <- times[n %/% 2]
  X <- ar1_trend_design(times, change)
  y <- drop(X %*% c(3, 0.8, 0.05, -0.05)) + ar1_errors_times(times, theta)
  y[missing] <- NA
  list(y = y, times = times, change = change, X = X, x = X[, 2] - 0.5,
       start = ifelse(is.na(y), mean(y, na.rm = TRUE), y))
}

# The same series on the integer grid of its time points, NA between them.
gt_grid <- function(d) {
  grid <- seq(min(d$times), max(d$times))
  at <- match(d$times, grid)
  y <- rep(NA_real_, length(grid))
  y[at] <- d$y
  X <- ar1_trend_design(grid, d$change)
  list(y = y, X = X, x = X[, 2] - 0.5,
       start = ifelse(is.na(y), mean(d$y, na.rm = TRUE), y), at = at)
}

test_that("at unit gaps the samplers at time points draw the equally spaced chains", {
  set.seed(1)
  N <- 30
  X <- ar1_trend_design(0:(N - 1), 15)
  y <- drop(X %*% c(1, 0.5, 0.02, 0.03)) + ar1_errors(N, 0.6)
  y[c(1, 9, 10, 30)] <- NA
  start <- ifelse(is.na(y), mean(y, na.rm = TRUE), y)
  x <- X[, 2] - 0.5
  for (times in list(0:(N - 1), 1000 + 0:(N - 1))) {
    set.seed(4)
    a <- native_gibbs_level_times(y, start, times, x, 0.7, c(2, 1), c(-0.2, 0.3),
                                  300L, proposal_sd = 0.2)
    sa <- .Random.seed
    set.seed(4)
    b <- native_gibbs_level(y, start, x, 0.7, c(2, 1), c(-0.2, 0.3), 300L,
                            proposal_sd = 0.2)
    expect_identical(sa, .Random.seed)
    expect_equal(a, b, tolerance = 1e-10)
    set.seed(5)
    a <- native_gibbs_trend_times(y, start, times, X, c(0.7, 0.4), c(1, 2),
                                  c(-0.2, 0.3), c(-0.1, 0.1), 300L, proposal_sd = 0.2)
    sa <- .Random.seed
    set.seed(5)
    b <- native_gibbs_trend(y, start, X, c(0.7, 0.4), c(1, 2), c(-0.2, 0.3),
                            c(-0.1, 0.1), 300L, proposal_sd = 0.2)
    expect_identical(sa, .Random.seed)
    expect_equal(a, b, tolerance = 1e-10)
    # the entry points with the sweeps' own summaries as well
    set.seed(5)
    a <- native_gibbs_trend_times(y, start, times, X, c(0.7, 0.4), c(1, 2),
                                  c(-0.2, 0.3), c(-0.1, 0.1), 300L, proposal_sd = 0.2,
                                  per_sweep = TRUE)
    expect_identical(sa, .Random.seed)
    set.seed(5)
    b <- native_gibbs_trend(y, start, X, c(0.7, 0.4), c(1, 2), c(-0.2, 0.3),
                            c(-0.1, 0.1), 300L, proposal_sd = 0.2, per_sweep = TRUE)
    expect_equal(dim(a$sweeps), c(300L, 9L))
    expect_equal(a, b, tolerance = 1e-10)
  }
})

# Real-valued gaps, no missing values: what each sweep reports given the
# chain's values is a closed form of the precision at the time points.
gt_real <- function(n = 18, seed = 8) {
  set.seed(seed)
  times <- cumsum(c(0.3, runif(n - 1, 0.2, 2.5)))
  X <- ar1_trend_design(times, times[n %/% 2])
  y <- drop(X %*% c(2, 1, 0.1, -0.2)) + ar1_errors_times(times, 0.7)
  list(y = y, times = times, X = X, x = X[, 2] - 0.5)
}

test_that("the level sampler's sweeps at real-valued gaps match the dense precision", {
  d <- gt_real()
  it <- 40L
  set.seed(6)
  res <- native_gibbs_level_times(d$y, d$y, d$times, d$x, 0.6, c(1, 1),
                                  c(-0.1, 0.4), it, proposal_sd = 0.3)
  ch <- res$chains
  expect_gt(length(unique(ch[, "theta"])), 5)   # theta moved
  # Sweep t: mu0 drawn, then the conditional of delta given it, with sig2, g
  # and theta from the sweep before (var(y), 1 and 0 at the start).
  prev <- rbind(c(sig2 = var(d$y), g = 1, theta = 0), ch[-it, c("sig2", "g", "theta")])
  for (t in seq_len(it)) {
    P <- solve(ar1_cov(d$times, prev[t, "theta"]))
    K <- drop(crossprod(d$x, P %*% d$x)) + 1 / prev[t, "g"]
    md <- drop(crossprod(d$x, P %*% (d$y - ch[t, "mu0"]))) / K
    m <- md / sqrt(prev[t, "sig2"])
    want <- c(dnorm(0, m, sqrt(1 / K), log = TRUE),
              pnorm(0.4, m, sqrt(1 / K)) - pnorm(-0.1, m, sqrt(1 / K)))
    expect_equal(unname(ch[t, c("log_dens0", "p_in")]), want, tolerance = 1e-10,
                 label = paste("sweep", t))
  }
})

test_that("the trend sampler's summaries at real-valued gaps match the dense precision", {
  # 18 gaps (summed gap by gap) and 150 (interpolated over the gaps)
  for (n in c(18L, 150L)) {
    d <- gt_real(n = n, seed = 9)
    it <- 30L
    set.seed(7)
    res <- native_gibbs_trend_times(d$y, d$y, d$times, d$X, c(0.8, 0.5), c(1, 1),
                                    c(-0.2, 0.2), c(-0.3, 0.1), it, proposal_sd = 0.3)
    ch <- res$chains
    expect_gt(length(unique(ch[, "theta"])), 5)
    prev <- rbind(c(sig2 = var(d$y), g1 = 1, g3 = 1, theta = 0),
                  ch[-it, c("sig2", "g1", "g3", "theta")])
    ld1 <- ld3 <- ip1 <- ip3 <- lj <- numeric(it)
    for (t in seq_len(it)) {
      P <- solve(ar1_cov(d$times, prev[t, "theta"]))
      s2 <- prev[t, "sig2"]
      beta <- ch[t, 1:4]
      r <- d$y - drop(d$X %*% beta)
      XPX <- crossprod(d$X, P %*% d$X)
      XPr <- drop(crossprod(d$X, P %*% r))
      # Each tested coefficient given all the others.
      one <- function(j, g, lo, hi) {
        v <- 1 / (XPX[j, j] + 1 / g)
        m <- v * (XPr[j] + beta[j] * XPX[j, j]) / sqrt(s2)
        c(dnorm(0, m, sqrt(v), log = TRUE), pnorm(hi, m, sqrt(v)) - pnorm(lo, m, sqrt(v)))
      }
      a1 <- one(2, prev[t, "g1"], -0.2, 0.2)
      a3 <- one(4, prev[t, "g3"], -0.3, 0.1)
      ld1[t] <- a1[1]; ip1[t] <- a1[2]; ld3[t] <- a3[1]; ip3[t] <- a3[2]
      # Both given the flat coefficients.
      Q <- XPX[c(2, 4), c(2, 4)] + diag(1 / prev[t, c("g1", "g3")])
      u <- drop(crossprod(d$X[, c(2, 4)], P %*% (d$y - d$X[, c(1, 3)] %*% beta[c(1, 3)])))
      mu <- solve(Q, u) / sqrt(s2)
      lj[t] <- -log(2 * pi) + 0.5 * as.numeric(determinant(Q)$modulus) -
        0.5 * drop(t(mu) %*% Q %*% mu)
    }
    want <- c(log_dens0_joint = r_log_sum_exp(lj), log_dens0_slope = r_log_sum_exp(ld3),
              log_dens0_level = r_log_sum_exp(ld1), p_in_level = sum(ip1),
              p_in_slope = sum(ip3))
    expect_equal(res$summaries, want, tolerance = 1e-10, label = paste("n =", n))
  }
})

# Long runs of both routes: posterior means within Monte Carlo error (z
# from each chain's effective sample size).
gt_z <- function(u, v) {
  se2 <- function(z) var(z) / coda::effectiveSize(z)
  unname((mean(u) - mean(v)) / sqrt(se2(u) + se2(v)))
}

test_that("the level sampler at time points has the posterior of grid imputation", {
  d <- gt_data()
  g <- gt_grid(d)
  expect_gt(length(g$y), 1.8 * length(d$y))
  it <- 200000L
  set.seed(1)
  a <- native_gibbs_level_times(d$y, d$start, d$times, d$x, 0.7, c(1, 1),
                                c(-0.2, 0.2), it)
  set.seed(2)
  b <- native_gibbs_level(g$y, g$start, g$x, 0.7, c(1, 1), c(-0.2, 0.2), it)
  f <- list(theta = function(c) c[, "theta"], mu0 = function(c) c[, "mu0"],
            delta = function(c) c[, "delta"], sig2 = function(c) c[, "sig2"],
            effect = function(c) c[, "delta"] / sqrt(c[, "sig2"]),
            savage_dickey = function(c) exp(c[, "log_dens0"]),
            p_in = function(c) c[, "p_in"],
            theta_q90 = function(c) as.numeric(c[, "theta"] > quantile(b$chains[, "theta"], 0.9)))
  for (nm in names(f))
    expect_lt(abs(gt_z(f[[nm]](a$chains), f[[nm]](b$chains))), 4.5, label = nm)
})

test_that("the trend sampler at time points has the posterior of grid imputation", {
  d <- gt_data(seed = 5)
  g <- gt_grid(d)
  it <- 200000L
  set.seed(3)
  a <- native_gibbs_trend_times(d$y, d$start, d$times, d$X, c(0.7, 0.5), c(1, 1),
                                c(-0.2, 0.2), c(-0.2, 0.2), it)
  set.seed(4)
  b <- native_gibbs_trend(g$y, g$start, g$X, c(0.7, 0.5), c(1, 1), c(-0.2, 0.2),
                          c(-0.2, 0.2), it)
  for (nm in c("beta0", "beta1", "beta2", "beta3", "sig2", "theta"))
    expect_lt(abs(gt_z(a$chains[, nm], b$chains[, nm])), 4.5, label = nm)
  expect_lt(abs(gt_z(a$chains[, "beta1"] / sqrt(a$chains[, "sig2"]),
                     b$chains[, "beta1"] / sqrt(b$chains[, "sig2"]))), 4.5)
})

test_that("the samplers at time points check the time points", {
  d <- gt_data()
  call <- function(times, trend = FALSE) {
    if (trend)
      native_gibbs_trend_times(d$y, d$start, times, d$X, c(1, 1), c(1, 1),
                               c(-0.2, 0.2), c(-0.2, 0.2), 5L)
    else native_gibbs_level_times(d$y, d$start, times, d$x, 1, c(1, 1), c(-0.2, 0.2), 5L)
  }
  n <- length(d$times)
  for (trend in c(FALSE, TRUE)) {
    expect_error(call(d$times[-1], trend), "`times` has 23 elements, N = 24 needs 24")
    expect_error(call(replace(d$times, 4, d$times[3]), trend),
                 "`times` must be strictly increasing, element 4")
    expect_error(call(replace(d$times, 2, NaN), trend), "`times` must be finite, element 2 is NaN")
    expect_error(call(rev(d$times), trend), "strictly increasing, element 2")
  }
  # The entry points take a double vector, not integers.
  expect_error(.Call("RgibbsTwoSampleAR_times", d$start + 0, n, as.integer(d$times),
                     d$x, 1, 1, 1, -0.2, 0.2, 5L, 0L, 0.1, integer(0), 0L, 0L,
                     NULL, NULL, PACKAGE = "Quenby"),
               "`times` must be a double vector, not integer")
})

# Many distinct real-valued gaps: the sampler interpolates the factors of
# theta^gap over the gaps; a dense R sweep drawing from R's generator in the
# sampler's order (the missing values, then mu0, delta, sig2, g, then the
# Metropolis step: proposal, uniform unless the proposal leaves [0, 1])
# gives the same chain. z: the series with its starting values at the
# missing positions miss; prior scale 0.7, proposal sd 0.1.
gt_dense_level_chain <- function(z, times, x, it, shape, miss = integer(0)) {
  n <- length(z)
  obs <- setdiff(seq_len(n), miss)
  logpost <- function(th, r, sig2) {
    C <- ar1_cov(times, th)
    # (as the sampler's kernel: 0 log 0 = NaN at theta = 0, and NaN accepts)
    kern <- function(a, v) (a - 1) * log(v)
    -0.5 * as.numeric(determinant(C)$modulus) - 0.5 * drop(crossprod(r, solve(C, r))) / sig2 +
      kern(shape[1], th) + kern(shape[2], 1 - th)
  }
  mu0 <- sum(z / n); sig2 <- (sum(z^2) - mu0 * n * mu0) / (n - 1)
  delta <- 0; g <- 1; theta <- 0
  want <- matrix(NA_real_, it, 4, dimnames = list(NULL, c("mu0", "delta", "sig2", "theta")))
  one <- rep(1, n)
  for (t in seq_len(it)) {
    if (length(miss)) {
      S <- sig2 * ar1_cov(times, theta)
      W <- S[miss, obs] %*% solve(S[obs, obs])
      m <- mu0 + x[miss] * delta + W %*% (z[obs] - mu0 - x[obs] * delta)
      V <- S[miss, miss] - W %*% S[obs, miss]
      z[miss] <- drop(m + t(chol(V)) %*% rnorm(length(miss)))
    }
    P <- solve(ar1_cov(times, theta))
    q1 <- sum(P)
    mu0 <- rnorm(1, drop(crossprod(one, P %*% (z - x * delta))) / q1, sqrt(sig2 / q1))
    K <- drop(crossprod(x, P %*% x)) + 1 / g
    delta <- rnorm(1, drop(crossprod(x, P %*% (z - mu0))) / K, sqrt(sig2 / K))
    r <- z - mu0 - x * delta
    sig2 <- 1 / rgamma(1, (n + 1) / 2, scale = 1 / ((drop(crossprod(r, P %*% r)) +
                                                       delta^2 / g) / 2))
    g <- 1 / rgamma(1, 1, scale = 1 / ((delta^2 / sig2 + 0.7^2) / 2))
    p <- rnorm(1, 0, 0.1) + theta
    if (p >= 0 && p <= 1) {
      l <- log(runif(1))
      if (!isTRUE(l > logpost(p, r, sig2) - logpost(theta, r, sig2))) theta <- p
    }
    want[t, ] <- c(mu0, delta, sig2, theta)
  }
  want
}

test_that("the level sampler at many distinct gaps draws the chain of the dense sweep", {
  for (case in list(list(n = 160, lo = 0.6, hi = 1.4, theta = 0.5, seed = 11),
                    list(n = 200, lo = 0.05, hi = 3, theta = 0.9, seed = 12))) {
    set.seed(case$seed)
    times <- cumsum(c(0, runif(case$n - 1, case$lo, case$hi)))
    x <- rep(c(-0.5, 0.5), each = case$n / 2)
    y <- 1 + 0.6 * x + ar1_errors_times(times, case$theta)
    it <- 60L
    set.seed(5)
    res <- native_gibbs_level_times(y, y, times, x, 0.7, c(1, 1), c(-0.2, 0.2), it,
                                    proposal_sd = 0.1)
    after <- .Random.seed
    set.seed(5)
    want <- gt_dense_level_chain(y, times, x, it, c(1, 1))
    expect_gt(length(unique(want[, "theta"])), 5)
    expect_equal(res$chains[, colnames(want)], want, tolerance = 1e-9,
                 label = sprintf("gaps %g to %g", case$lo, case$hi))
    expect_identical(.Random.seed, after)
  }
})

# The same with missing values (imputed every sweep from their conditional
# given the observed ones, the deviates in index order) and theta where the
# interpolation over the gaps falls back: near 0, where the sweeps start.
test_that("the level sampler at many distinct gaps with missing values draws the dense sweep's chain", {
  for (case in list(list(n = 160, lo = 0.6, hi = 1.4, theta = 0.5, frac = 0.3, seed = 21,
                         shape = c(1, 1)),
                    list(n = 300, lo = 0.5, hi = 1.5, theta = 0.3, frac = 0.1, seed = 22,
                         shape = c(1, 1)),
                    list(n = 240, lo = 0.5, hi = 1.5, theta = 0.05, frac = 0.2, seed = 23,
                         shape = c(1, 6)))) {
    set.seed(case$seed)
    n <- case$n
    times <- cumsum(c(0, runif(n - 1, case$lo, case$hi)))
    x <- rep(c(-0.5, 0.5), each = n / 2)
    y <- 1 + 0.6 * x + ar1_errors_times(times, case$theta)
    miss <- sort(sample(2:(n - 1), round(case$frac * n)))
    y[miss] <- NA
    start <- ifelse(is.na(y), mean(y, na.rm = TRUE), y)
    it <- 40L
    set.seed(5)
    res <- native_gibbs_level_times(y, start, times, x, 0.7, case$shape, c(-0.2, 0.2), it,
                                    proposal_sd = 0.1)
    after <- .Random.seed
    set.seed(5)
    want <- gt_dense_level_chain(start, times, x, it, case$shape, miss)
    expect_gt(length(unique(want[, "theta"])), 5)
    expect_equal(res$chains[, colnames(want)], want, tolerance = 1e-9,
                 label = sprintf("n = %d, theta %g", n, case$theta))
    expect_identical(.Random.seed, after)
  }
})
