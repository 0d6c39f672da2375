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

# The quadrature's dense checks of the trend model.
#
# The series of twelve sessions with a gap in time, its design and the two
# effects' prior scales.
tq_series12 <- function() {
  set.seed(2)
  times <- c(1:5, 7:13)
  X <- ar1_trend_design(times, 6.5)
  y <- as.numeric(0.5 * X[, 2] + 0.2 * X[, 4] + ar1_errors_times(times, 0.5))
  list(y = y, times = times, X = X, r = c(0.5, 0.3))
}

# At theta, from dense matrices, the generalised least-squares forms of the
# tested columns (2 and 4 of X) with the flat ones (1 and 3) integrated out:
# A = Xt' P Xt, b = Xt' P y, yy = y' P y, and ld, the log determinants'
# share of log p(y | theta, g).
tq_dense_forms <- function(y, times, X, th) {
  Xf <- X[, c(1, 3)]
  Xt <- X[, c(2, 4)]
  S <- th^abs(outer(times, times, "-")) / (1 - th^2)
  Si <- solve(S)
  M <- crossprod(Xf, Si %*% Xf)
  P <- Si - Si %*% Xf %*% solve(M, crossprod(Xf, Si))
  list(ld = -0.5 * as.numeric(determinant(S)$modulus) - 0.5 * as.numeric(determinant(M)$modulus),
       A = crossprod(Xt, P %*% Xt), b = drop(crossprod(Xt, P %*% y)),
       yy = drop(crossprod(y, P %*% y)))
}

# At theta (forms f) and g = r^2 e^u (vectors u1, u3): the tested
# coefficients' posterior b | sigma ~ N(m, sigma^2 W) (w1, w3 the diagonal of
# W), sigma^2 ~ IG(nu / 2, Q / 2), and ll = log p(y, u1, u3 | theta) up to a
# constant (the inverse-gamma priors of g in u).
tq_conditional <- function(f, u1, u3, r, nu) {
  g1 <- r[1]^2 * exp(u1)
  g3 <- r[2]^2 * exp(u3)
  a11 <- f$A[1, 1] + 1 / g1
  a33 <- f$A[2, 2] + 1 / g3
  a13 <- f$A[1, 2]
  det <- a11 * a33 - a13^2
  m1 <- (a33 * f$b[1] - a13 * f$b[2]) / det
  m3 <- (a11 * f$b[2] - a13 * f$b[1]) / det
  Q <- f$yy - (m1 * f$b[1] + m3 * f$b[2])
  lpw <- function(w) -0.5 * log(2 * pi) - w / 2 - exp(-w) / 2
  list(ll = f$ld - 0.5 * log(g1 * g3 * det) - nu / 2 * log(Q) + lpw(u1) + lpw(u3),
       m1 = m1, m3 = m3, w1 = a33 / det, w3 = a11 / det, Q = Q)
}

# A series of 100 sessions with a level change of 0.5 at 50.5 and AR(1)
# errors (theta 0.4) from `seed`, its times and design.
tq_series100 <- function(seed) {
  set.seed(seed)
  times <- 1:100
  X <- ar1_trend_design(times, 50.5)
  list(y = as.numeric(0.5 * X[, 2] + ar1_errors(100, 0.4)), times = times, X = X)
}

# At theta, from the dense forms on grids over u1, u3 (steps of 0.2 over
# [-10, 25]) and over S = chi_nu / sqrt(nu) (200 points over [0.5, 1.6]):
# the log marginal likelihood up to a constant (ml) and log P(d_slope
# outside iv | theta) (p), each tail P(d < c) = E Phi(c / sqrt(w) - lambda
# S) in log space.
tq_outside_slope <- function(y, times, X, th, r, iv) {
  nu <- length(y) - 2
  lse <- function(x) max(x) + log(sum(exp(x - max(x))))
  sg <- seq(0.5, 1.6, length.out = 200)
  lfs <- stats::dchisq(sg^2 * nu, nu, log = TRUE) + log(2 * sg * nu) + log(diff(sg[1:2]))
  g <- expand.grid(u1 = seq(-10, 25, by = 0.2), u3 = seq(-10, 25, by = 0.2))
  z <- tq_conditional(tq_dense_forms(y, times, X, th), g$u1, g$u3, r, nu)
  keep <- which(z$ll > max(z$ll) - 40)
  ll <- z$ll[keep]
  lam <- (z$m3 * sqrt(nu / z$Q) / sqrt(z$w3))[keep]
  sw <- sqrt(z$w3[keep])
  S <- rep(lfs, each = length(keep))
  M <- cbind(stats::pnorm(iv[1] / sw - outer(lam, sg), log.p = TRUE) + S,
             stats::pnorm(outer(lam, sg) - iv[2] / sw, log.p = TRUE) + S)
  m <- apply(M, 1, max)
  lp <- m + log(rowSums(exp(M - m)))
  c(ml = lse(ll), p = lse(ll + lp) - lse(ll))
}
