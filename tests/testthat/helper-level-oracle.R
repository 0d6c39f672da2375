# The level model's posterior probabilities by nested quadrature in the
# model's own parameters, for posteriors far from normal: theta (Beta prior),
# the standardised effect d (Cauchy(0, r) prior, no prior variance) and
# tau = 1 / sigma, with the level mu0 (flat) integrated out densely. Given
# theta and d the integral over tau of tau^(N - 2) e^(-(C tau^2 - 2 d B tau
# + d^2 A) / 2) is taken in x = log tau by composite 10-point Gauss-Legendre
# panels a fifth of the integrand's width each, from its peak out to where
# it has fallen by e^-50 on both sides (exact to rounding however peaked
# the integrand: a strong effect makes it narrow in x, a short series
# leaves a long left tail); d by integrate() in pieces about its
# conditional peak, theta by integrate() over (0, 1).
#
# level_oracle(lay, r, shape)$prob(event, q) is the posterior probability of
# event <= q, event one of "d", "marg" (d sqrt(1 - theta^2)), "delta" (d /
# tau, the effect on the layout's scale) and "theta".

gl10 <- local({
  x <- c(0.1488743389816312, 0.4333953941292472, 0.6794095682990244, 0.8650633666889845,
         0.9739065285171717)
  w <- c(0.2955242247147529, 0.2692667193099963, 0.2190863625159820, 0.1494513491505806,
         0.0666713443086881)
  list(x = c(-rev(x), x), w = c(rev(w), w))
})

# The integral of exp(g) over [a, b] by composite Gauss-Legendre panels of
# width at most `width`, relative to exp(top).
gl_integral <- function(g, a, b, width, top) {
  if (!(b > a)) return(0)
  m <- max(1L, ceiling((b - a) / width))
  edges <- seq(a, b, length.out = m + 1L)
  mid <- (edges[-1L] + edges[-(m + 1L)]) / 2
  half <- (b - a) / m / 2
  x <- as.vector(outer(gl10$x * half, mid, `+`))
  sum(rep(gl10$w * half, m) * exp(g(x) - top))
}

level_oracle <- function(lay, r, shape, rel = 1e-10) {
  n2 <- length(lay$y) - 2
  forms_at <- level_theta_forms(lay, shape)   # (helper-nested-effects.R)
  # log of the integral over tau in [lo, hi] at (theta, d), relative to ref
  tau_log <- function(fm, d, lo = 0, hi = Inf) {
    g <- function(xx) (n2 + 1) * xx - (fm$C * exp(2 * xx) - 2 * d * fm$B * exp(xx)) / 2
    tau <- (d * fm$B + sqrt((d * fm$B)^2 + 4 * fm$C * (n2 + 1))) / (2 * fm$C)
    xs <- log(tau)
    top <- g(xs)
    sdx <- 1 / sqrt(2 * (n2 + 1) + d * fm$B * tau)
    # out to e^-50 below the peak: the left tail falls like e^((N - 1) x)
    left <- xs - 50 / (n2 + 1) - 12 * sdx
    right <- xs + 12 * sdx
    while (g(right) > top - 50) right <- right + 4 * sdx
    a <- max(left, log(lo))
    b <- min(right, log(hi))
    v <- gl_integral(g, a, b, sdx / 5, top)
    log(v) + top - d^2 * fm$A / 2
  }
  # the density of d at theta (vectorised over d), tau in the event's range
  d_dens <- function(fm, ref, tau_range = function(d) c(0, Inf)) function(d)
    vapply(d, function(dd) {
      tr <- tau_range(dd)
      if (!(tr[2L] > tr[1L])) return(0)
      exp(fm$base + tau_log(fm, dd, tr[1L], tr[2L]) +
            stats::dcauchy(dd, 0, r, log = TRUE) - ref)
    }, 0)
  ref <- local({
    fm <- forms_at(0.3)
    fm$base + tau_log(fm, fm$B / fm$A)
  })
  at_theta <- function(th, event, q) {
    fm <- forms_at(th)
    # d's conditional peak and width, for the pieces of integrate()
    ld <- function(d) tau_log(fm, d) + stats::dcauchy(d, 0, r, log = TRUE)
    pk <- stats::optimize(ld, c(-1e3, 1e3), maximum = TRUE, tol = 1e-10)$maximum
    hh <- 1e-3 * max(1, abs(pk))
    curv <- -(ld(pk + hh) - 2 * ld(pk) + ld(pk - hh)) / hh^2
    sdd <- if (is.finite(curv) && curv > 0) 1 / sqrt(curv) else 1
    hi <- Inf
    tau_range <- function(d) c(0, Inf)
    if (event == "d") hi <- q
    if (event == "marg") hi <- q / sqrt(1 - th^2)
    if (event == "delta")
      tau_range <- function(d) {
        # d / tau <= q
        if (q > 0) if (d <= 0) c(0, Inf) else c(d / q, Inf)
        else if (d >= 0) c(0, 0) else c(0, d / q)
      }
    f <- d_dens(fm, ref, tau_range)
    cuts <- sort(unique(c(-Inf, pk + sdd * c(-30, -8, -2, 0, 2, 8, 30), Inf)))
    ends <- c(cuts[cuts < hi], hi)
    sum(vapply(seq_len(length(ends) - 1L), function(k)
      stats::integrate(f, ends[k], ends[k + 1L], rel.tol = rel, abs.tol = 0,
                       subdivisions = 500L)$value, 0))
  }
  total <- function(event = "none", q = NA, theta_upper = 1)
    stats::integrate(function(th) vapply(th, at_theta, 0, event = event, q = q), 0,
                     theta_upper, rel.tol = rel, abs.tol = 0, subdivisions = 500L)$value
  z <- total()
  list(prob = function(event, q) {
    if (event == "theta") total(theta_upper = q) / z else total(event, q) / z
  })
}
