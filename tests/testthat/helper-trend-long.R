# A long trend series and its reference by nested integrate() over O(N)
# forms (for test-quadrature-trend-long.R; the reference is slow and kept in
# fixtures/trend-long-reference.rds, made by fixtures/make-trend-long-reference.R).

# 5,000 sessions, a level change of 0.8 innovation sds and no slope change,
# AR(1) errors with theta = 0.4: P(d_level < 0) is about e^-22 at every
# theta near the mode, and P(|d_slope| > 0.2) about e^-928, its mass near
# theta = 1.
trend_long_series <- function() {
  set.seed(5)
  N <- 5000
  X <- ar1_trend_design(seq_len(N), N / 2 + 0.5)
  list(y = as.numeric(10 + 0.8 * X[, 2] + ar1_errors(N, 0.4)), X = X, r = c(0.5, 0.5),
       iv = c(-0.2, 0.2))
}

# The forms of tq_dense_forms at theta from the AR(1) innovations: with
# W = Z[t, ] - theta Z[t - 1, ] and the first row scaled by sqrt(1 - theta^2),
# Z' S^-1 Z = W'W (S = theta^|i - j| / (1 - theta^2), log det S =
# -log(1 - theta^2)); O(N) per theta.
innovation_forms <- function(y, X, th) {
  Z <- cbind(X[, c(1, 3)], X[, c(2, 4)], y)
  W <- Z[-1, , drop = FALSE] - th * Z[-nrow(Z), , drop = FALSE]
  G <- crossprod(W) + (1 - th^2) * tcrossprod(Z[1, ])
  f <- 1:2
  tt <- 3:4
  Mi <- solve(G[f, f])
  list(ld = 0.5 * log(1 - th^2) - 0.5 * as.numeric(determinant(G[f, f])$modulus),
       A = G[tt, tt] - G[tt, f] %*% Mi %*% G[f, tt],
       b = drop(G[tt, 5] - G[tt, f] %*% Mi %*% G[f, 5]),
       yy = drop(G[5, 5] - G[5, f] %*% Mi %*% G[f, 5]))
}

# log P(y) ratios of the trend model on d by nested integrate() over
# s = logit(theta) (Beta(1, 1) prior: density theta (1 - theta) in s, over
# +-1.5 about the residuals' lag-1 autocorrelation, some 25 posterior sds)
# and w1, w3 = log(g / r^2) on (-9, 60), each in log space about its value
# at the window's centre: at (theta, g1, g3) the tested coefficients'
# posterior is tq_conditional's, so that P(d1 > 0) is a central t
# probability and P(lo < d <= hi) a difference of noncentral ones.
# Returns the log posterior probabilities greater_level, less_level,
# inside_level, inside_slope and log BF (both effects against none).
reference_trend_long <- function(d) {
  y <- d$y
  X <- d$X
  r <- d$r
  iv <- d$iv
  N <- length(y)
  nu <- N - 2
  e <- stats::lm.fit(X, y)$residuals
  s0 <- stats::qlogis(sum(e[-1] * e[-N]) / sum(e^2))
  interval <- function(lam, w) log(pmax(0, stats::pt(lam, nu, ncp = iv[2] / sqrt(w), lower.tail = FALSE) -
                                          stats::pt(lam, nu, ncp = iv[1] / sqrt(w), lower.tail = FALSE)))
  log_terms <- function(f, u1, u3, what) {
    z <- tq_conditional(f, u1, u3, r, nu)
    lam1 <- z$m1 * sqrt(nu / z$Q) / sqrt(z$w1)
    lam3 <- z$m3 * sqrt(nu / z$Q) / sqrt(z$w3)
    z$ll + switch(what, ml = 0,
                  greater_level = stats::pt(lam1, nu, log.p = TRUE),
                  less_level = stats::pt(-lam1, nu, log.p = TRUE),
                  inside_level = interval(lam1, z$w1),
                  inside_slope = interval(lam3, z$w3))
  }
  vec <- function(f) function(v) vapply(v, f, 0)
  nested <- function(what) {
    c0 <- log_terms(innovation_forms(y, X, stats::plogis(s0)), 0, 0, what)
    v <- stats::integrate(vec(function(s) {
      th <- stats::plogis(s)
      f <- innovation_forms(y, X, th)
      th * (1 - th) * stats::integrate(vec(function(u1) stats::integrate(
        function(u3) exp(log_terms(f, u1, u3, what) - c0), -9, 60, rel.tol = 1e-9)$value),
        -9, 60, rel.tol = 1e-9)$value
    }), s0 - 1.5, s0 + 1.5, rel.tol = 1e-9)$value
    log(v) + c0
  }
  log_null <- function(s) {
    th <- stats::plogis(s)
    f <- innovation_forms(y, X, th)
    f$ld - nu / 2 * log(f$yy) + log(th * (1 - th))
  }
  c0 <- log_null(s0)
  null <- log(stats::integrate(vec(function(s) exp(log_null(s) - c0)), s0 - 1.5, s0 + 1.5,
                               rel.tol = 1e-10)$value) + c0
  ml <- nested("ml")
  probs <- c("greater_level", "less_level", "inside_level", "inside_slope")
  c(vapply(probs, nested, 0) - unname(ml), bf_full_null = unname(ml - null))
}
