# Helpers for the trend Gibbs sampler: test data, the .Call wrapper and a
# plain dense R re-computation of the whole sampler that draws from R's
# generator in the same order (imputation normals, beta normals, three
# gammas, the theta proposal and, when it lies in [0, 1], a uniform).

# Two-phase design: intercept, level change, time, trend change.
trd_design <- function(N, change = ceiling(N / 2)) {
  time <- seq_len(N) - 1
  phase <- as.numeric(time >= change)
  cbind(1, phase, time, phase * (time - change))
}

# A series from the model with AR(1) errors.
trd_series <- function(X, beta = c(1, 0.8, 0.1, 0.2), theta = 0.4, seed = 7) {
  set.seed(seed)
  N <- nrow(X)
  e <- numeric(N)
  e[1] <- rnorm(1, sd = 1 / sqrt(1 - theta^2))
  for (i in seq_len(N)[-1]) e[i] <- theta * e[i - 1] + rnorm(1)
  drop(X %*% beta) + e
}

# The 21 arguments in their .Call order, as a named list.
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

trd_call <- function(a) {
  do.call(.Call, c(list("RgibbsTwoSampleAR_trend"), unname(a),
                   list(PACKAGE = "Quenby")))
}

trd_prec <- function(N, theta) {
  P <- diag(c(1, rep(1 + theta^2, N - 2), 1))
  P[cbind(1:(N - 1), 2:N)] <- -theta
  P[cbind(2:N, 1:(N - 1))] <- -theta
  P
}

trd_lse <- function(x) { m <- max(x); m + log(sum(exp(x - m))) }
trd_lme <- function(x) trd_lse(x) - log(length(x))

# Dense re-computation. The summaries are derived from the sweep's joint
# conditional N(mb, J^-1) of beta by Gaussian conditioning, rather than by
# the sampler's own per-coefficient formulas.
trd_oracle <- function(a) {
  y <- a$y; X <- a$X; N <- length(y); iter <- a$iterations
  m <- a$missIdx + 1L; o <- setdiff(seq_len(N), m)
  s1 <- a$thetaShape1; s2 <- a$thetaShape2
  beta <- c(mean(y), 0, 0, 0); sig2 <- var(y); g1 <- 1; g3 <- 1; theta <- 0
  chains <- matrix(0, 8, iter)
  ld1 <- ld3 <- lj <- ip1 <- ip3 <- os1 <- os3 <- numeric(iter)
  logpost <- function(th, r) {
    0.5 * log(1 - th^2) - (0.5 / sig2) * drop(t(r) %*% trd_prec(N, th) %*% r) +
      (s1 - 1) * log(th) + (s2 - 1) * log(1 - th)
  }
  for (t in seq_len(iter)) {
    P <- trd_prec(N, theta)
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
       effectSummaries = matrix(c(trd_lse(lj), trd_lse(ld3), trd_lse(ld1),
                                  sum(ip1), sum(ip3)), 1, 5),
       oneSidedLogProb = c(trd_lme(os1), trd_lme(os3)),
       y = y)
}
