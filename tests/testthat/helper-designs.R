# The level model's likelihood of one case at a fixed standardised effect
# d, by dense matrices and R's own nested integrate() (the oracle of the
# several-case tests and of fixtures/random-effects.R).

# The dense forms at theta with mu0 (flat) integrated out: W1 = W - W1 1'W /
# 1'W1, A = x'W1x, B = x'W1y, C = y'W1y, and the log of det(W)^(1/2)
# (1'W1)^(-1/2) times the Beta prior density of theta.
dense_forms <- function(y, times, x, theta, shape) {
  W <- ar1_precision_times(times, theta)
  W1 <- W - tcrossprod(rowSums(W)) / sum(W)
  list(A = sum(x * (W1 %*% x)), B = sum(x * (W1 %*% y)), C = sum(y * (W1 %*% y)),
       base = 0.5 * as.numeric(determinant(W)$modulus) - 0.5 * log(sum(W)) +
         stats::dbeta(theta, shape[1], shape[2], log = TRUE))
}

# log p(y | d) - log p(y | 0) by nested integrate over theta and tau = 1 /
# sigma of the Gaussian likelihood (innovation sd sigma, delta = d sigma)
# times the prior 1 / sigma: in tau the integrand is
# tau^(N - 2) exp(-(tau^2 C - 2 tau d B + d^2 A) / 2). Each inner integrand is
# scaled by its value at its peak in tau so that it is of order 1 there.
dense_log_p <- function(y, times, x, d, shape = c(1, 1)) {
  n2 <- length(y) - 2
  at_theta <- function(dd, t) {
    f <- dense_forms(y, times, x, t, shape)
    lt <- function(tau) f$base + n2 * log(tau) - (tau^2 * f$C - 2 * tau * dd * f$B + dd^2 * f$A) / 2
    lambda <- dd * f$B / sqrt(f$C)
    peak <- (lambda + sqrt(lambda^2 + 4 * n2)) / 2 / sqrt(f$C)
    ref <- lt(peak)
    ref + log(stats::integrate(function(tau) exp(lt(tau) - ref), 0, Inf,
                               rel.tol = 1e-10)$value)
  }
  one <- function(dd) {
    ref <- at_theta(dd, 0.3)
    ref + log(stats::integrate(function(th) vapply(th, function(t)
      exp(at_theta(dd, t) - ref), 0), 0, 1, rel.tol = 1e-9)$value)
  }
  vapply(d, one, 0) - one(0)
}

