# Plain dense R re-computations of the trend model's log marginal likelihoods.
#
# y | sig2 ~ N(Xflat a + Xt b, sig2 (Sigma + Xt G Xt')) with a flat prior on a
# and 1/sig2 on sig2. Integrating a and sig2 out gives
#   pi^(-(N-2)/2) Gamma((N-2)/2) Q^(-(N-2)/2) |V|^(-1/2) |Xflat' V^-1 Xflat|^(-1/2)
# with V = Sigma + Xt G Xt' and Q the generalised least-squares residual sum of
# squares of y on Xflat under V. The pi term is left out, as in the library.

tml_oracle <- function(y, Xflat, Sigma, Xt = NULL, G = NULL) {
  N <- length(y)
  V <- Sigma
  if (!is.null(Xt)) V <- V + Xt %*% G %*% t(Xt)
  Vi <- solve(V)
  M <- crossprod(Xflat, Vi %*% Xflat)
  a <- solve(M, crossprod(Xflat, Vi %*% y))
  r <- y - Xflat %*% a
  Q <- drop(crossprod(r, Vi %*% r))
  nh <- (N - 2) / 2
  lgamma(nh) - nh * log(Q) -
    0.5 * as.numeric(determinant(V)$modulus) -
    0.5 * as.numeric(determinant(M)$modulus)
}

# The three values in the library's order: full model, beta[1] only,
# beta[3] only.
tml_oracle3 <- function(y, Xflat, Xtested, Sigma, g1, g3) {
  c(tml_oracle(y, Xflat, Sigma, Xtested, diag(c(g1, g3))),
    tml_oracle(y, Xflat, Sigma, Xtested[, 1, drop = FALSE], matrix(g1)),
    tml_oracle(y, Xflat, Sigma, Xtested[, 2, drop = FALSE], matrix(g3)))
}

# A two-phase series with trend: Xflat = (1, time), Xtested = (phase,
# phase * time since the change). `times` may be unequally spaced.
tml_data <- function(times, seed = 11, change = NULL) {
  set.seed(seed)
  N <- length(times)
  if (is.null(change)) change <- times[ceiling(N / 2)]
  phase <- as.numeric(times > change)
  Xflat <- cbind(1, times - times[1])
  Xtested <- cbind(phase, phase * (times - change))
  y <- drop(Xflat %*% c(1, 0.1) + Xtested %*% c(0.8, 0.2)) + rnorm(N)
  lag <- abs(outer(times, times, "-"))
  storage.mode(lag) <- "integer"
  list(y = y, N = N, Xflat = Xflat, Xtested = Xtested, times = times, lag = lag)
}

# The library through its R wrappers (R/native.R). useLag = 0: equally
# spaced (the lag matrix is not passed); scales: the Cauchy scales r.
tml_marg <- function(d, theta, g1, g3, useLag = 0L, lag = d$lag,
                     shapes = c(1, 1), scales = c(1, 1),
                     Xflat = d$Xflat, Xtested = d$Xtested, y = d$y) {
  unname(native_marglik_trend(theta, g1, g3, y, Xflat, Xtested,
                              if (useLag) lag, shapes, scales))
}

tml_null <- function(d, theta, useLag = 0L, lag = d$lag, shapes = c(1, 1),
                     Xflat = d$Xflat, y = d$y) {
  native_null_trend(theta, y, Xflat, if (useLag) lag, shapes)
}

tml_mcar <- function(d, iterations, useLag = 0L, lag = d$lag,
                     shapes = c(2, 3), scales = c(1, 0.5),
                     progressEvery = 0L, progressFn = NULL, rho = NULL,
                     y = d$y) {
  progress <- if (progressEvery != 0L)
    list(every = function(n) progressEvery, fn = progressFn, env = rho)
  native_mcar_trend(y, d$Xflat, d$Xtested, if (useLag) lag, shapes, scales,
                    iterations, progress)
}
