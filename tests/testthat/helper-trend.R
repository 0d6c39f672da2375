# Helpers for the trend Gibbs sampler: test data, the .Call wrapper and a
# plain dense R re-computation of the whole sampler that draws from R's
# generator in the same order (imputation normals, beta normals, three
# gammas, the theta proposal and, when it lies in [0, 1], a uniform).

# Two-phase design: intercept, level change, time, trend change.
trd_design <- function(N, change = ceiling(N / 2))
  ar1_trend_design(seq_len(N) - 1, change)

# A series from the model with AR(1) errors.
trd_series <- function(X, beta = c(1, 0.8, 0.1, 0.2), theta = 0.4, seed = 7) {
  set.seed(seed)
  drop(X %*% beta) + ar1_errors(nrow(X), theta)
}

# The sampler's arguments as a named list (in the entry point's order, for
# the tests of its own checks; trd_call passes them to the wrapper).
trd_args <- function(y, X, miss = integer(0), scales = c(1, 0.5),
                     shapes = c(1, 1), bounds = c(-0.2, 0.5, -0.3, 0.4),
                     tails = c(1L, 0L), iterations = 20L, proposalSd = 0.25,
                     progressEvery = 0L, progressFn = NULL, rho = NULL) {
  list(y = y, N = length(y), X = X, nCoef = ncol(X),
       priorScale1 = scales[1], priorScale3 = scales[2],
       thetaShape1 = shapes[1], thetaShape2 = shapes[2],
       intervalLo1 = bounds[1], intervalHi1 = bounds[2],
       intervalLo3 = bounds[3], intervalHi3 = bounds[4],
       iterations = iterations, lowerTail1 = tails[1], lowerTail3 = tails[2],
       proposalSd = proposalSd, missIdx = as.integer(miss),
       nMiss = length(miss), progressEvery = progressEvery,
       progressFn = progressFn, rho = rho)
}

# The sampler through its wrapper (R/native.R; pkg: the DLL it calls, see
# bd_on), its results in the shape of trd_oracle: chains 8 x iterations,
# the summaries 1 x 5, the two one-sided log probabilities and the series;
# with per_sweep (the entry point that also returns them), the sweeps' own
# summaries, iterations x 9.
trd_call <- function(a, pkg = "Quenby", per_sweep = FALSE) {
  progress <- if (a$progressEvery != 0L)
    list(every = function(n) a$progressEvery, fn = a$progressFn, env = a$rho)
  res <- bd_on(native_gibbs_trend, pkg)(
    replace(a$y, a$missIdx + 1L, NA), a$y, a$X,
    c(a$priorScale1, a$priorScale3), c(a$thetaShape1, a$thetaShape2),
    c(a$intervalLo1, a$intervalHi1), c(a$intervalLo3, a$intervalHi3),
    a$iterations, c(a$lowerTail1, a$lowerTail3), a$proposalSd, progress,
    per_sweep = per_sweep)
  out <- list(chains = unname(t(res$chains)),
              effectSummaries = matrix(unname(res$summaries), 1, 5),
              oneSidedLogProb = unname(res$one_sided_log_prob), y = res$y)
  if (per_sweep) out$sweeps <- unname(res$sweeps)
  out
}

# The entry point itself (or the one with the sweeps' own summaries), for
# the tests of its own argument checks.
trd_raw <- function(a, entry = "RgibbsTwoSampleAR_trend") {
  do.call(.Call, c(list(entry), unname(a), list(PACKAGE = "Quenby")))
}


# Dense re-computation. The summaries are derived from the sweep's joint
# conditional N(mb, J^-1) of beta by Gaussian conditioning, rather than by
# the sampler's own per-coefficient formulas.
trd_oracle <- function(a) {
  y <- a$y; X <- a$X; N <- length(y); iter <- a$iterations
  m <- a$missIdx + 1L; o <- setdiff(seq_len(N), m)
  s1 <- a$thetaShape1; s2 <- a$thetaShape2
  beta <- c(mean(y), 0, 0, 0); sig2 <- var(y); g1 <- 1; g3 <- 1; theta <- 0
  chains <- matrix(0, 8, iter)
  ld1 <- ld3 <- lj <- ip1 <- ip3 <- op1 <- op3 <- os1 <- os3 <- numeric(iter)
  logpost <- function(th, r) {
    0.5 * log(1 - th^2) - (0.5 / sig2) * drop(t(r) %*% ar1_precision(N, th) %*% r) +
      (s1 - 1) * log(th) + (s2 - 1) * log(1 - th)
  }
  for (t in seq_len(iter)) {
    P <- ar1_precision(N, theta)
    if (length(m)) {
      S <- sig2 * theta^abs(outer(1:N, 1:N, "-")) / (1 - theta^2)
      mu <- drop(X %*% beta)
      Smo <- S[m, o, drop = FALSE]
      cm <- mu[m] + Smo %*% solve(S[o, o], y[o] - mu[o])
      cv <- S[m, m, drop = FALSE] - Smo %*% solve(S[o, o], t(Smo))
      cv <- (cv + t(cv)) / 2
      y[m] <- drop(cm + t(chol(cv)) %*% rnorm(length(m)))
    }
    J <- t(X) %*% P %*% X / sig2 + diag(c(0, 1 / (sig2 * g1), 0, 1 / (sig2 * g3)))
    V <- solve(J); V <- (V + t(V)) / 2
    mb <- drop(V %*% t(X) %*% P %*% y) / sig2
    beta <- drop(mb + t(chol(V)) %*% rnorm(4))

    # Summaries: conditionals of the standardised tested coefficients.
    cond <- function(keep) {
      rest <- setdiff(1:4, keep)
      Jk <- J[keep, keep, drop = FALSE]
      mk <- mb[keep] - solve(Jk, J[keep, rest, drop = FALSE] %*% (beta[rest] - mb[rest]))
      list(mean = drop(mk) / sqrt(sig2), cov = solve(Jk) / sig2)
    }
    c1 <- cond(2); c3 <- cond(4); c13 <- cond(c(2, 4))
    sd1 <- sqrt(drop(c1$cov)); sd3 <- sqrt(drop(c3$cov))
    ld1[t] <- dnorm(0, c1$mean, sd1, log = TRUE)
    ld3[t] <- dnorm(0, c3$mean, sd3, log = TRUE)
    ip1[t] <- pnorm(a$intervalHi1, c1$mean, sd1) - pnorm(a$intervalLo1, c1$mean, sd1)
    ip3[t] <- pnorm(a$intervalHi3, c3$mean, sd3) - pnorm(a$intervalLo3, c3$mean, sd3)
    op1[t] <- pnorm(a$intervalLo1, c1$mean, sd1) + pnorm(a$intervalHi1, c1$mean, sd1, FALSE)
    op3[t] <- pnorm(a$intervalLo3, c3$mean, sd3) + pnorm(a$intervalHi3, c3$mean, sd3, FALSE)
    os1[t] <- pnorm(0, c1$mean, sd1, lower.tail = a$lowerTail1 != 0, log.p = TRUE)
    os3[t] <- pnorm(0, c3$mean, sd3, lower.tail = a$lowerTail3 != 0, log.p = TRUE)
    lj[t] <- -log(2 * pi) - 0.5 * log(det(c13$cov)) -
      0.5 * drop(t(c13$mean) %*% solve(c13$cov, c13$mean))

    r <- y - X %*% beta
    ss <- drop(t(r) %*% P %*% r)
    sig2 <- 1 / rgamma(1, shape = (N + 2) / 2,
                       scale = 1 / (0.5 * (beta[4]^2 / g3 + ss + beta[2]^2 / g1)))
    g1 <- 1 / rgamma(1, shape = 1, scale = 1 / (0.5 * (beta[2]^2 / sig2 + a$priorScale1^2)))
    g3 <- 1 / rgamma(1, shape = 1, scale = 1 / (0.5 * (beta[4]^2 / sig2 + a$priorScale3^2)))

    cand <- rnorm(1, 0, a$proposalSd) + theta
    if (cand >= 0 && cand <= 1) {
      lu <- log(runif(1))
      # Rejection only when log u exceeds the difference: NaN accepts.
      if (!isTRUE(lu > logpost(cand, r) - logpost(theta, r))) theta <- cand
    }
    chains[, t] <- c(beta, sig2, g1, g3, theta)
  }
  list(chains = chains,
       effectSummaries = matrix(c(r_log_sum_exp(lj), r_log_sum_exp(ld3), r_log_sum_exp(ld1),
                                  sum(ip1), sum(ip3)), 1, 5),
       oneSidedLogProb = c(r_log_mean_exp(os1), r_log_mean_exp(os3)),
       y = y,
       # each sweep's values as logs (a reversed interval's negative
       # "probability" has none: NaN)
       sweeps = suppressWarnings(cbind(lj, ld3, ld1, log(ip1), log(op1), log(ip3),
                                       log(op3), os1, os3, deparse.level = 0)))
}
