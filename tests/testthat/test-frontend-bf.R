# Bayes factors of the front end: the two methods against each other, and the
# reported numbers against independent dense recomputations in plain R.

sim_series <- function(n_before, n_after, d = 0, slope = 0, theta = 0.4, seed = 1) {
  set.seed(seed)
  n <- n_before + n_after
  e <- ar1_errors(n, theta)
  tc <- seq_len(n) - (n_before + 0.5)
  x <- rep(c(-0.5, 0.5), c(n_before, n_after))
  y <- 5 + d * x + slope * x * tc + e
  list(before = y[seq_len(n_before)], after = y[n_before + seq_len(n_after)])
}

pooled <- function(per_chain_dens, p_in, p_gt, r, interval) {
  q <- pcauchy(interval[2], 0, r) - pcauchy(interval[1], 0, r)
  lbf10 <- dcauchy(0, 0, r, log = TRUE) - log(mean(per_chain_dens))
  p <- mean(p_in)
  g <- mean(p_gt)
  c(effect = lbf10, interval = log((1 - p) / p) - log((1 - q) / q),
    greater = lbf10 + log(2 * g), less = lbf10 + log(2 * (1 - g)))
}

test_that("Savage-Dickey and marginal-likelihood Bayes factors agree within Monte Carlo error", {
  cases <- list(
    level_null    = list(model = "level", n = c(16, 16), d = 0, slope = 0),
    level_medium  = list(model = "level", n = c(14, 18), d = 1, slope = 0),
    level_large   = list(model = "level", n = c(15, 15), d = 3, slope = 0),
    trend_level   = list(model = "trend", n = c(15, 15), d = 4, slope = 0),
    trend_slope   = list(model = "trend", n = c(15, 15), d = 0, slope = 1)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    s <- sim_series(cs$n[1], cs$n[2], cs$d, cs$slope, seed = match(nm, names(cases)))
    fun <- if (cs$model == "level") level_change_bf else trend_change_bf
    set.seed(11)
    g <- fun(s$before, s$after, iterations = 800, chains = 8, progress = FALSE)
    set.seed(12)
    m <- fun(s$before, s$after, method = "mc", iterations = 4000, progress = FALSE)
    for (test in m$bf$test[m$bf$kind == "point"]) {
      a <- g$bf[g$bf$test == test, ]
      b <- m$bf[m$bf$test == test, ]
      # the sampler's error is estimated from 8 chains: allow 5 standard errors
      tol <- 5 * sqrt(a$se_log_bf^2 + b$se_log_bf^2)
      expect_lt(abs(a$log_bf10 - b$log_bf10), tol, label = paste(nm, test))
    }
    if (nm == "level_null") expect_lt(m$bf$log_bf10[1], 0)
    if (nm == "level_large") expect_gt(m$bf$log_bf10[1], log(10))
    if (nm == "trend_level") {
      expect_gt(m$bf$log_bf10[m$bf$test == "level change"], log(10))
      expect_lt(m$bf$log_bf10[m$bf$test == "slope change"], 0)
    }
    if (nm == "trend_slope") expect_gt(m$bf$log_bf10[m$bf$test == "slope change"], log(10))
  }
})

test_that("level-model Bayes factors equal a recomputation of every sweep's conditional from the chains", {
  s <- sim_series(12, 13, d = 0.8, seed = 5)
  y <- c(s$before, s$after)
  n <- length(y)
  x <- rep(c(-0.5, 0.5), c(12, 13))
  r <- 0.6
  iv <- c(-0.3, 0.25)
  set.seed(21)
  fit <- level_change_bf(s$before, s$after, prior_scale = r, method = "gibbs",
                         iterations = 200, chains = 3, interval = iv, progress = FALSE,
                         warmup = 0)
  dens <- p_in <- p_gt <- numeric(3)
  lds <- matrix(NA_real_, 200, 3)
  for (k in 1:3) {
    ch <- as.matrix(fit$chains[[k]])
    sig2_prev <- c(var(y), ch[-200, "sig2"])
    g_prev <- c(1, ch[-200, "g"])
    theta_prev <- c(0, ch[-200, "theta"])
    ld <- pi_ <- pg <- numeric(200)
    for (i in 1:200) {
      P <- ar1_precision(n, theta_prev[i])
      K <- drop(t(x) %*% P %*% x) + 1 / g_prev[i]
      md <- drop(t(y - ch[i, "mu0"]) %*% P %*% x) / K
      m <- md / sqrt(sig2_prev[i])
      sd <- sqrt(1 / K)
      ld[i] <- dnorm(0, m, sd, log = TRUE)
      pi_[i] <- pnorm(iv[2], m, sd) - pnorm(iv[1], m, sd)
      pg[i] <- pnorm(0, m, sd, lower.tail = FALSE)
    }
    dens[k] <- mean(exp(ld))
    lds[, k] <- ld
    p_in[k] <- mean(pi_)
    p_gt[k] <- mean(pg)
  }
  want <- pooled(dens, p_in, p_gt, r, iv)
  expect_equal(fit$bf$log_bf10, unname(want), tolerance = 1e-7)
  expect_equal(fit$bf$bf01, exp(-unname(want)), tolerance = 1e-7)
  expect_equal(fit$bf$h1, c("d != 0", "d outside [-0.3, 0.25]", "d > 0", "d < 0"))
  # the standard error follows the spread of 10 batches of 20 sweeps per
  # chain: the larger of the delta-method error and the spread of their logs
  lb <- as.vector(apply(lds, 2, function(l) tapply(l, rep(1:10, each = 20),
                                                   function(v) log(mean(exp(v))))))
  wb <- exp(lb - max(lb))
  expect_equal(fit$bf$se_log_bf[1], max(sd(wb) / mean(wb), sd(lb)) / sqrt(30),
               tolerance = 1e-7)
})

test_that("trend-model Bayes factors equal a recomputation of every sweep's conditionals from the chains", {
  s <- sim_series(10, 12, d = 1.5, slope = 0.1, seed = 6)
  y <- c(s$before, s$after)
  n <- length(y)
  x <- rep(c(-0.5, 0.5), c(10, 12))
  tc <- seq_len(n) - 10.5
  X <- cbind(1, x, tc, x * tc)
  r1 <- 0.5
  r3 <- 0.3
  iv1 <- c(-0.2, 0.2)
  iv3 <- c(-0.05, 0.1)
  it <- 150
  set.seed(22)
  fit <- trend_change_bf(s$before, s$after, prior_scale = r1, prior_scale_slope = r3,
                         interval = iv1, interval_slope = iv3, method = "gibbs",
                         iterations = it, warmup = 0, chains = 2, progress = FALSE)
  # The sampler runs on the equivalent design whose tested columns are
  # orthogonal to the flat ones, and its summaries condition on the flat
  # coefficients of that design.
  D <- Quenby:::flat_orthogonal_design(X)
  X <- D$X
  acc <- matrix(0, 2, 7)
  for (k in 1:2) {
    ch <- as.matrix(fit$chains[[k]])
    ch[, c("beta0", "beta2")] <- cbind(ch[, "beta0"], D$flat_scale * ch[, "beta2"]) +
      ch[, c("beta1", "beta3")] %*% t(D$shift)
    prev <- rbind(c(sig2 = var(y), g1 = 1, g3 = 1, theta = 0),
                  ch[-it, c("sig2", "g1", "g3", "theta")])
    v <- matrix(0, it, 7)
    for (i in 1:it) {
      b <- ch[i, c("beta0", "beta1", "beta2", "beta3")]
      P <- ar1_precision(n, prev[i, "theta"])
      sig2 <- prev[i, "sig2"]
      one <- function(j, h, g, lo, hi) {
        r <- y - X[, c(1, 3, h)] %*% b[c(1, 3, h)]
        c <- X[, j]
        vv <- 1 / (drop(t(c) %*% P %*% c) + 1 / g)
        m <- vv * drop(t(c) %*% P %*% r) / sqrt(sig2)
        c(dnorm(0, m, sqrt(vv)), pnorm(hi, m, sqrt(vv)) - pnorm(lo, m, sqrt(vv)),
          pnorm(0, m, sqrt(vv), lower.tail = FALSE))
      }
      lev <- one(2, 4, prev[i, "g1"], iv1[1], iv1[2])
      slo <- one(4, 2, prev[i, "g3"], iv3[1], iv3[2])
      rr <- y - X[, c(1, 3)] %*% b[c(1, 3)]
      Xt <- X[, c(2, 4)]
      Q <- t(Xt) %*% P %*% Xt + diag(1 / prev[i, c("g1", "g3")])
      V2 <- solve(Q)
      mu <- V2 %*% t(Xt) %*% P %*% rr / sqrt(sig2)
      joint <- exp(-log(2 * pi) - 0.5 * determinant(V2)$modulus - 0.5 * t(mu) %*% Q %*% mu)
      v[i, ] <- c(lev, slo, joint)
    }
    acc[k, ] <- colMeans(v)
  }
  l1 <- dcauchy(0, 0, r1, log = TRUE)
  l3 <- dcauchy(0, 0, r3, log = TRUE)
  bf_level <- l1 - log(mean(acc[, 1]))
  bf_slope <- l3 - log(mean(acc[, 4]))
  q1 <- pcauchy(iv1[2], 0, r1) - pcauchy(iv1[1], 0, r1)
  q3 <- pcauchy(iv3[2], 0, r3) - pcauchy(iv3[1], 0, r3)
  p1 <- mean(acc[, 2])
  p3 <- mean(acc[, 5])
  want <- c(
    "level change" = bf_level,
    "slope change" = bf_slope,
    "level & slope" = l1 + l3 - log(mean(acc[, 7])),
    "level interval" = log((1 - p1) / p1) - log((1 - q1) / q1),
    "slope interval" = log((1 - p3) / p3) - log((1 - q3) / q3),
    "level > 0" = bf_level + log(2 * mean(acc[, 3])),
    "level < 0" = bf_level + log(2 * (1 - mean(acc[, 3]))),
    "slope > 0" = bf_slope + log(2 * mean(acc[, 6])),
    "slope < 0" = bf_slope + log(2 * (1 - mean(acc[, 6]))))
  got <- setNames(fit$bf$log_bf10, fit$bf$test)
  expect_equal(got[names(want)], want, tolerance = 1e-7)
})

test_that("the trend gibbs leaves each chain's warm-up out: its kept sweeps are those of one run", {
  s <- sim_series(10, 12, d = 1.5, slope = 0.1, seed = 6)
  s$after[3] <- NA
  set.seed(5)
  a <- suppressWarnings(trend_change_bf(s$before, s$after, method = "gibbs", iterations = 60,
                                        warmup = 40, chains = 2, progress = FALSE))
  set.seed(5)
  b1 <- suppressWarnings(trend_change_bf(s$before, s$after, method = "gibbs", iterations = 100,
                                         warmup = 0, chains = 1, progress = FALSE))
  b2 <- suppressWarnings(trend_change_bf(s$before, s$after, method = "gibbs", iterations = 100,
                                         warmup = 0, chains = 1, progress = FALSE))
  for (k in 1:2)
    expect_equal(unclass(a$chains[[k]])[, ], unclass(list(b1, b2)[[k]]$chains[[1]])[41:100, ],
                 ignore_attr = TRUE, tolerance = 0)
  expect_equal(nrow(a$chains[[1]]), 60L)
})

# Plain dense log marginal likelihood of the level model at one (g, theta),
# observations at integer times tt (the AR(1) correlation is theta^|lag|).
level_log_ml <- function(y, x, tt, g, theta) {
  n <- length(y)
  S <- theta^abs(outer(tt, tt, "-")) / (1 - theta^2)
  Q <- solve(S)
  one <- rep(1, n)
  q1 <- drop(t(one) %*% Q %*% one)
  W1 <- Q - (Q %*% one) %*% t(Q %*% one) / q1
  K <- drop(t(x) %*% W1 %*% x) + 1 / g
  W2 <- W1 - (W1 %*% x) %*% t(W1 %*% x) / K
  qy <- drop(t(y) %*% W2 %*% y)
  0.5 * determinant(Q)$modulus[1] - (n - 1) / 2 * log(qy) - 0.5 * log(q1) -
    0.5 * log(K) - 0.5 * log(g)
}

test_that("the Monte Carlo level Bayes factor equals a dense recomputation with the same draws, missing values and gaps included", {
  y <- c(1.2, NA, 0.7, 1.9, 1.1, 2.8, NA, 3.1, 2.2, 3.5)
  tt <- c(1, 2, 3, 5, 6, 9, 10, 11, 13, 14)
  before <- y[1:5]
  after <- y[6:10]
  r <- 0.7
  shape <- c(2, 1.5)
  it <- 30
  set.seed(31)
  fit <- level_change_bf(before, after, time = tt, prior_scale = r, theta_shape = shape,
                         method = "mc", iterations = it, progress = FALSE)
  seed_after_fit <- .Random.seed
  keep <- !is.na(y)
  yo <- y[keep]
  xo <- rep(c(-0.5, 0.5), each = 5)[keep]
  to <- tt[keep]
  set.seed(31)
  l1 <- l0 <- numeric(it)
  for (i in 1:it) {
    g <- 1 / rgamma(1, 0.5, scale = 2 / r^2)
    th <- rbeta(1, shape[1], shape[2])
    l1[i] <- level_log_ml(yo, xo, to, g, th)
    l0[i] <- level_log_ml(yo, 0 * xo, to, g, th)
  }
  expect_identical(.Random.seed, seed_after_fit)
  expect_equal(fit$draws[, "effect"], l1, tolerance = 1e-8)
  expect_equal(fit$bf$log_bf10, r_log_mean_exp(l1) - r_log_mean_exp(l0), tolerance = 1e-8)
  w1 <- exp(l1 - max(l1))
  w0 <- exp(l0 - max(l0))
  expect_equal(fit$bf$se_log_bf, sd(w1 / mean(w1) - w0 / mean(w0)) / sqrt(it),
               tolerance = 1e-8)
})

# Plain dense log marginal likelihood of the trend model with the tested
# columns `cols` of Xt (prior variances g * sig2), at one theta, up to the
# constant the library leaves out.
trend_log_ml <- function(y, Xf, Xt, g, theta, tt) {
  n <- length(y)
  W <- solve(theta^abs(outer(tt, tt, "-")) / (1 - theta^2))
  Pf <- solve(t(Xf) %*% W %*% Xf)
  R <- W - W %*% Xf %*% Pf %*% t(Xf) %*% W
  out <- lgamma((n - 2) / 2) + 0.5 * determinant(W)$modulus[1] +
    0.5 * determinant(Pf)$modulus[1]
  if (length(g)) {
    B <- solve(t(Xt) %*% R %*% Xt + diag(1 / g, length(g)))
    R <- R - R %*% Xt %*% B %*% t(Xt) %*% R
    out <- out + 0.5 * determinant(B)$modulus[1] - 0.5 * sum(log(g))
  }
  out - (n - 2) / 2 * log(drop(t(y) %*% R %*% y))
}

test_that("the Monte Carlo trend Bayes factors equal a dense recomputation: prior scales squared, null integrated over theta", {
  s <- sim_series(8, 9, d = 1, slope = 0.2, seed = 7)
  y <- c(s$before, s$after)
  y[c(4, 12)] <- NA
  tt <- c(1:8, 10:18)
  r1 <- 0.5
  r3 <- 0.8
  it <- 25
  set.seed(41)
  fit <- trend_change_bf(y[1:8], y[9:17], time = tt, prior_scale = r1,
                         prior_scale_slope = r3, theta_shape = c(1, 2),
                         method = "mc", iterations = it, progress = FALSE)
  keep <- !is.na(y)
  yo <- y[keep]
  to <- tt[keep]
  x <- rep(c(-0.5, 0.5), c(8, 9))[keep]
  tc <- to - 9
  Xf <- cbind(1, tc)
  Xt <- cbind(x, x * tc)
  set.seed(41)
  want <- matrix(0, it, 3)
  for (i in 1:it) {
    g1 <- 1 / rgamma(1, 0.5, scale = 2 / r1^2)
    g3 <- 1 / rgamma(1, 0.5, scale = 2 / r3^2)
    th <- rbeta(1, 1, 2)
    want[i, ] <- c(trend_log_ml(yo, Xf, Xt, c(g1, g3), th, to),
                   trend_log_ml(yo, Xf, Xt[, 1, drop = FALSE], g1, th, to),
                   trend_log_ml(yo, Xf, Xt[, 2, drop = FALSE], g3, th, to))
  }
  expect_equal(unname(fit$draws), want, tolerance = 1e-7)
  null_f <- Vectorize(function(th) exp(trend_log_ml(yo, Xf, NULL, numeric(0), th, to) +
                                         dbeta(th, 1, 2, log = TRUE)))
  log_null <- log(integrate(null_f, 0, 1, rel.tol = 1e-10)$value)
  expect_equal(fit$log_ml[["null"]], log_null, tolerance = 1e-6)
  expect_equal(fit$bf$log_bf10[fit$bf$test == "level & slope"],
               r_log_mean_exp(want[, 1]) - log_null, tolerance = 1e-6)
  expect_equal(fit$bf$log_bf10[fit$bf$test == "level change"],
               r_log_mean_exp(want[, 1]) - r_log_mean_exp(want[, 3]), tolerance = 1e-7)
})

test_that("integer-spaced data on the grid with missing values agree with the lag-matrix Monte Carlo method", {
  s <- sim_series(12, 12, d = 1.5, slope = 0, theta = 0.6, seed = 8)
  y <- c(s$before, s$after)
  tt <- cumsum(c(1, 1, 2, 1, 3, 1, 1, 2, 1, 1, 1, 2, 1, 1, 3, 1, 1, 1, 2, 1, 1, 1, 2, 1))
  y[c(5, 20)] <- NA
  set.seed(51)
  g <- level_change_bf(y[1:12], y[13:24], time = tt, method = "gibbs", iterations = 800,
                       chains = 8, progress = FALSE)
  set.seed(52)
  m <- level_change_bf(y[1:12], y[13:24], time = tt, method = "mc", iterations = 4000,
                       progress = FALSE)
  # the sampler runs at the time points: no grid, only the user's NA imputed
  expect_equal(length(g$layout$y), 24)
  expect_equal(sum(!is.na(g$layout$y)), 22)
  expect_lt(abs(g$bf$log_bf10[1] - m$bf$log_bf10[1]),
            5 * sqrt(g$bf$se_log_bf[1]^2 + m$bf$se_log_bf[1]^2))
  set.seed(53)
  gt <- trend_change_bf(y[1:12], y[13:24], time = tt, method = "gibbs", iterations = 800,
                        chains = 8, progress = FALSE)
  set.seed(54)
  mt <- trend_change_bf(y[1:12], y[13:24], time = tt, method = "mc", iterations = 4000,
                        progress = FALSE)
  for (test in c("level change", "slope change", "level & slope")) {
    a <- gt$bf[gt$bf$test == test, ]
    b <- mt$bf[mt$bf$test == test, ]
    expect_lt(abs(a$log_bf10 - b$log_bf10), 5 * sqrt(a$se_log_bf^2 + b$se_log_bf^2),
              label = test)
  }
})
