# Plain dense R re-computations of the model without trend,
#   y = mu0 + x delta + e,  e stationary AR(1),
# that draw from R's generator in the same order and with the same arguments
# as the library, so that one seed gives the same numbers and leaves the same
# .Random.seed behind.

nt_chainNames <- c("mu0", "delta", "logDensAtZero", "sig2", "g", "theta",
                   "intervalProb")

# Log full conditional of theta, up to terms free of theta.
nt_thetaLogPost <- function(theta, r, sig2, shape1, shape2) {
  P <- ar1_precision(length(r), theta)
  0.5 * log(1 - theta^2) - 0.5 / sig2 * drop(crossprod(r, P %*% r)) +
    (shape1 - 1) * log(theta) + (shape2 - 1) * log(1 - theta)
}

# The Gibbs sampler written out densely. missIdx is 0-based.
nt_gibbs <- function(y, x, missIdx, priorScale, shape1, shape2, lo, hi,
                     iterations, lowerTail, proposalSd) {
  N <- length(y)
  miss <- missIdx + 1L
  obs <- setdiff(seq_len(N), miss)
  mu0 <- sum(y / N)
  sig2 <- (sum(y^2) - mu0 * N * mu0) / (N - 1)
  delta <- 0; g <- 1; theta <- 0
  chains <- matrix(NA_real_, iterations, 7,
                   dimnames = list(NULL, nt_chainNames))
  logOneSided <- numeric(iterations)
  one <- rep(1, N)
  for (i in seq_len(iterations)) {
    P <- ar1_precision(N, theta)
    if (length(miss)) {
      S <- sig2 * ar1_cov(seq_len(N), theta)
      W <- S[miss, obs, drop = FALSE] %*% solve(S[obs, obs, drop = FALSE])
      m <- mu0 + x[miss] * delta + W %*% (y[obs] - mu0 - x[obs] * delta)
      V <- S[miss, miss, drop = FALSE] - W %*% S[obs, miss, drop = FALSE]
      y[miss] <- drop(m + t(chol(V)) %*% rnorm(length(miss)))
    }
    q1 <- drop(crossprod(one, P %*% one))
    mu0 <- rnorm(1, sum((y - x * delta) * (P %*% one)) / q1, sqrt(sig2 / q1))

    K <- drop(crossprod(x, P %*% x)) + 1 / g
    md <- sum((y - mu0) * (P %*% x)) / K
    m <- md / sqrt(sig2)
    s <- sqrt(1 / K)
    logDens0 <- dnorm(0, m, s, log = TRUE)
    interval <- pnorm(hi, m, s) - pnorm(lo, m, s)
    logOneSided[i] <- pnorm(0, m, s, lower.tail = lowerTail != 0, log.p = TRUE)
    delta <- rnorm(1, md, sqrt(sig2 / K))

    r <- y - mu0 - x * delta
    sig2 <- 1 / rgamma(1, shape = (N + 1) / 2,
                       scale = 2 / (drop(crossprod(r, P %*% r)) + delta^2 / g))
    g <- 1 / rgamma(1, shape = 1, scale = 2 / (delta^2 / sig2 + priorScale^2))

    p <- theta + rnorm(1, 0, proposalSd)
    if (p >= 0 && p <= 1) {
      logU <- log(runif(1))
      ratio <- nt_thetaLogPost(p, r, sig2, shape1, shape2) -
        nt_thetaLogPost(theta, r, sig2, shape1, shape2)
      if (!isTRUE(logU > ratio)) theta <- p   # equality and NaN accept
    }
    chains[i, ] <- c(mu0, delta, logDens0, sig2, g, theta, interval)
  }
  list(chains = chains, oneSidedLogProb = r_log_mean_exp(logOneSided), y = y,
       logOneSided = logOneSided)
}

# The Monte Carlo marginal likelihood written out densely; only the strict
# lower triangle of lag is used.
nt_mc <- function(y, x, lag, priorScale, shape1, shape2, iterations) {
  N <- length(y)
  sym <- lag
  sym[upper.tri(sym)] <- t(lag)[upper.tri(lag)]
  one <- rep(1, N)
  L <- numeric(iterations)
  for (k in seq_len(iterations)) {
    g <- 1 / rgamma(1, shape = 0.5, scale = 2 / priorScale^2)
    theta <- rbeta(1, shape1, shape2)
    Sigma <- theta^sym / (1 - theta^2)
    diag(Sigma) <- 1 / (1 - theta^2)
    Q <- solve(Sigma)
    q1 <- sum(Q)
    W1 <- Q - tcrossprod(Q %*% one) / q1
    K <- drop(crossprod(x, W1 %*% x)) + 1 / g
    W2 <- W1 - tcrossprod(W1 %*% x) / K
    qy <- drop(crossprod(y, W2 %*% y))
    L[k] <- 0.5 * as.numeric(determinant(Q)$modulus) - (N - 1) / 2 * log(qy) -
      0.5 * log(q1) - 0.5 * log(K) - 0.5 * log(g)
  }
  r_log_mean_exp(L)
}

# Log Bayes factor of the effect against no effect with independent errors:
# intercept flat, 1/sig2, delta ~ N(0, g sig2), g ~ inverse-gamma(1/2, r^2/2).
# With h = g * sum((x - mean(x))^2) the conditional factor is
# (1 + h)^((N-2)/2) (1 + h (1 - R^2))^(-(N-1)/2); integrated over log g.
nt_jzsLogBF <- function(y, x, priorScale) {
  N <- length(y)
  yc <- y - mean(y)
  xc <- x - mean(x)
  ssx <- sum(xc^2)
  R2 <- sum(xc * yc)^2 / (ssx * sum(yc^2))
  b <- priorScale^2 / 2
  f <- function(u) {
    g <- exp(u)
    h <- g * ssx
    logPrior <- 0.5 * log(b) - lgamma(0.5) - 1.5 * u - b / g
    exp((N - 2) / 2 * log1p(h) - (N - 1) / 2 * log1p(h * (1 - R2)) +
          logPrior + u)
  }
  log(stats::integrate(f, -40, 40, rel.tol = 1e-10, subdivisions = 1000L)$value)
}

# The library through its R wrappers (R/native.R), with the defaults of the
# tests. y holds placeholders at the 0-based positions missIdx.
nt_gibbsCall <- function(y, x, missIdx = integer(0), priorScale = 0.707,
                         shape1 = 1, shape2 = 1, lo = -0.2, hi = 0.2,
                         iterations = 20L, lowerTail = 1L, proposalSd = 0.2,
                         progress = NULL, per_sweep = FALSE) {
  native_gibbs_level(replace(y, missIdx + 1L, NA), y, x, priorScale,
                     c(shape1, shape2), c(lo, hi), iterations, lowerTail,
                     proposalSd, progress, per_sweep = per_sweep)
}

nt_mcCall <- function(y, x, lag, priorScale = 0.707, shape1 = 1, shape2 = 1,
                      iterations = 50L)
  native_mc_level(y, lag, x, priorScale, c(shape1, shape2), iterations)

# The entry points themselves, positional, for the tests of their own
# argument checks.
nt_gibbsRaw <- function(y, x, missIdx = integer(0), priorScale = 0.707,
                         shape1 = 1, shape2 = 1, lo = -0.2, hi = 0.2,
                         iterations = 20L, lowerTail = 1L, proposalSd = 0.2,
                         nMiss = length(missIdx), N = length(y),
                         progressEvery = 0L, progressFn = NULL,
                         rho = globalenv()) {
  .Call("RgibbsTwoSampleAR", y, N, x, priorScale, shape1, shape2, lo, hi,
        iterations, lowerTail, proposalSd, missIdx, nMiss, progressEvery,
        progressFn, rho, PACKAGE = "Quenby")
}

nt_mcRaw <- function(y, x, lag, priorScale = 0.707, shape1 = 1, shape2 = 1,
                      iterations = 50L, N = length(y)) {
  .Call("RMCTwoSampleAR", y, N, lag, x, priorScale, shape1, shape2,
        iterations, PACKAGE = "Quenby")
}

# The wrapper's chains (iterations x 7) under the oracle's column names.
nt_chains <- function(res) {
  ch <- res$chains
  colnames(ch) <- nt_chainNames
  ch
}

# A two-phase series with AR(1) errors; x codes the phase as -1/2, 1/2.
nt_data <- function(N = 12, effect = 0.8, theta = 0.4, seed = 3) {
  set.seed(seed)
  e <- ar1_errors(N, theta)
  x <- rep(c(-0.5, 0.5), c(N %/% 2, N - N %/% 2))
  list(y = as.numeric(2 + effect * x + e), x = x, N = N)
}

nt_seed <- function() get(".Random.seed", envir = globalenv())
