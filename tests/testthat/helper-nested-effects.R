# The nested-integrate() oracle of the level model's posterior in its own
# parameters (used by test-quadrature-raw.R and test-summaries.R).

# The forms at theta of the level model's contrast x and of y after mu0 is
# integrated out, densely (A = x'W1 x, B = x'W1 y, C = y'W1 y with W1 the
# AR(1) precision W less its projection on the constant), and the log of
# det(W)^(1/2) (1'W1)^(-1/2) times theta's Beta prior.
level_theta_forms <- function(lay, shape) {
  y <- lay$y
  x <- Quenby:::contrast_of(lay$phase)
  function(th) {
    W <- ar1_precision_times(lay$units, th)
    W1 <- W - tcrossprod(rowSums(W)) / sum(W)
    list(A = sum(x * (W1 %*% x)), B = sum(x * (W1 %*% y)), C = sum(y * (W1 %*% y)),
         base = 0.5 * as.numeric(determinant(W)$modulus) - 0.5 * log(sum(W)) +
           stats::dbeta(th, shape[1], shape[2], log = TRUE))
  }
}

# The posterior integral of weight(v, theta) over theta (integrate), v = d
# or delta below `upper(theta)` (integrate) and tau (the trapezoidal rule in
# log tau around the integrand's peak, exact to rounding for this smooth,
# fast-falling integrand). In (d, tau) the integrand is
#   tau^(N - 2) exp(-(tau^2 C - 2 tau d B + d^2 A) / 2) Cauchy(d),
# in (delta, tau) (d = delta tau, Jacobian tau)
#   tau^(N - 1) exp(-tau^2 (C - 2 delta B + delta^2 A) / 2) Cauchy(delta tau),
# with the dense forms of x and y after mu0 is integrated out.
qr_integral <- function(lay, r, shape, over = c("d", "delta"),
                        weight = function(v, theta) 1 + 0 * v,
                        upper = function(theta) Inf, rel = 1e-8, theta_upper = 1) {
  over <- match.arg(over)
  n2 <- length(lay$y) - 2
  forms_at <- level_theta_forms(lay, shape)
  # every value relative to one constant: the log integrand's peak in tau
  # at theta = 0.3 and d = 0
  ref <- with(forms_at(0.3), base + n2 * log(sqrt(n2 / C)) - n2 / 2)
  s <- seq(-8, 3, by = 0.05)
  in_tau <- function(v, fm) vapply(v, function(vv) {
    if (over == "d") {
      lam <- vv * fm$B / sqrt(fm$C)
      tau <- (lam + sqrt(lam^2 + 4 * n2)) / 2 / sqrt(fm$C) * exp(s)
      lt <- fm$base + (n2 + 1) * log(tau) -
        (tau^2 * fm$C - 2 * tau * vv * fm$B + vv^2 * fm$A) / 2 +
        stats::dcauchy(vv, 0, r, log = TRUE)
    } else {
      Q <- fm$C - 2 * vv * fm$B + vv^2 * fm$A
      tau <- sqrt((n2 + 1) / Q) * exp(s)
      lt <- fm$base + (n2 + 2) * log(tau) - tau^2 * Q / 2 +
        stats::dcauchy(vv * tau, 0, r, log = TRUE)
    }
    0.05 * sum(exp(lt - ref))   # d tau = tau d(log tau)
  }, 0)
  at_theta <- function(th) {
    fm <- forms_at(th)
    # in pieces: integrate() over a half line alone can miss the bulk
    cuts <- c(-Inf, -4, 0, 4, Inf)
    hi <- upper(th)
    ends <- c(cuts[cuts < hi], hi)
    sum(vapply(seq_len(length(ends) - 1L), function(k)
      stats::integrate(function(v) weight(v, th) * in_tau(v, fm), ends[k], ends[k + 1L],
                       rel.tol = rel)$value, 0))
  }
  stats::integrate(function(th) vapply(th, at_theta, 0), 0, theta_upper, rel.tol = rel)$value
}
