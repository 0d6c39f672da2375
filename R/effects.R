# The posterior of the effects in the outcome's units and standardised by
# the series' marginal sd, for the "quadrature" method.
#
# The integration reports the standardised effects d = delta / sigma; the
# raw effect delta = d sigma needs the joint posterior of d and sigma, and
# the marginal-sd effect d sqrt(1 - theta^2) that of d and theta. Both come
# from the same model written in the prior variances g of the tested
# effects: given theta and g the posterior of the coefficients and sigma is
# normal-inverse-gamma,
#   beta_T | sigma, theta, g, y ~ N(m, sigma^2 K^-1),  K = A + diag(1 / g),
#   sigma^2 | theta, g, y ~ IG(nu / 2, S / 2),        nu = N - (flat columns),
# with A, b, C the forms of the tested columns and of y after the flat
# columns are projected out in the AR(1) precision P(theta), m = K^-1 b and
# S = C - b'K^-1 b. So each raw effect is Student t given (theta, g), and
# each standardised effect a sum of a normal and a scaled chi variable. The
# weights of (theta, g) are their prior densities times
#   det(P)^(1/2) det(F'PF)^(-1/2) det(I + diag(g) A)^(-1/2) S^(-nu / 2),
# integrated by the trapezoidal rule in logit(theta) and log(g) (for smooth
# integrands that fall fast at both ends its error falls exponentially with
# the step), the steps halved until the error estimates of the posterior
# means and sds of the effects are below `tol` of their sds. All of it in
# the library, in one call: native_effect_summaries()
# (quadrature/effect_summaries.cpp); the nodes one by one for checking:
# native_effect_nodes() (quadrature/effect_nodes.cpp).

# The raw and marginal-sd effects of a quadrature fit as a data frame like
# posterior_table() (rows as effect_scales() names them), in the units of
# the outcome; attribute "check" has the posterior means and sds of the
# standardised effects on the same grid (to compare with the library's),
# attribute "flat" the posterior means of the flat coefficients in the
# outcome's units (the level model's mu0; the trend model's intercept and
# baseline slope per time unit at the phase boundary, beta0 and beta2),
# attribute "change" the integration's error estimate (in sds). The 2.5% and
# 97.5% quantiles come from the mixtures of the conditional posteriors at
# the nodes of the coarsest steps whose halving changed the moments by less
# than `tol_q`: the raw effect t with nu degrees of freedom given (theta,
# g); the standardised d = c W + Z sqrt(kinv), W a chi variable with nu
# degrees of freedom and c = m / sqrt(S), by Gauss rules for W; the
# marginal-sd effect d sqrt(1 - theta^2).
quad_effect_scales <- function(x, tol = 1e-6, tol_q = 1e-5, posterior = FALSE) {
  st <- x$settings
  lay <- x$layout
  y <- lay$y
  N <- length(y)
  trend <- inherits(x, "quenby_trend")
  if (trend) {
    X <- x$design
    Fm <- X[, c(1L, 3L), drop = FALSE]
    Tm <- X[, c(2L, 4L), drop = FALSE]
    scales <- c(st$prior_scale, st$prior_scale_slope)
    rows <- c("level_change", "slope_change", "effect_level_marginal",
              "effect_slope_marginal")
  } else {
    Fm <- matrix(1, N, 1L)
    Tm <- cbind(contrast_of(lay$phase))
    scales <- st$prior_scale
    rows <- c("delta", "effect_marginal")
  }
  k <- ncol(Tm)
  nu <- N - ncol(Fm)
  if (nu <= 2) return(NULL)    # no posterior sd of the raw effect
  mt <- x$quadrature$moments
  th_raw <- c(mt[["theta"]], sqrt(max(mt[["theta2"]] - mt[["theta"]]^2, 0)))
  th <- c(mt[["theta"]], sqrt(max(mt[["theta2"]] - mt[["theta"]]^2, 1e-12)))
  th_mean <- min(max(th[1L], 1e-6), 1 - 1e-6)
  # Each axis in the coordinate v of a = centre + width sinh(v): near the
  # centre the step in v is one in a of `width`, and the exponentially
  # falling tails (of theta's prior at both ends, of the posterior of log g
  # above its peak) fall double exponentially in v, so few nodes cover them.
  # theta is centred at its posterior mean (logit), with its posterior width
  # from the library's moments; log g at the prior's mode, width 2.
  axes <- rbind(c(stats::qlogis(th_mean),
                  min(2, max(th[2L] / (th_mean * (1 - th_mean)), 1e-3)), -40, 40),
                cbind(2 * log(scales), 2, -40, 80))
  # (theta's density at an eighth of the quantiles' step in s, a half for the
  # trend model's larger grid: theta's quantiles come from a spline through
  # its log density at these nodes)
  r <- native_effect_summaries(y, lay$units, Fm, Tm, axes, st$theta_shape, scales, tol, tol_q, theta_refine = if (k == 1L) 8 else 2,
                               posterior = posterior)
  change <- r$change
  if (!isTRUE(r$converged))
    warnf(paste("the effects in raw units changed by %s of their sd at the last halving",
                "of the integration steps (more than %s)"), format(change, digits = 2),
          format(tol))
  mom <- r$moments
  q <- r$quantiles
  sc <- lay$scale
  tab <- do.call(rbind, lapply(seq_len(k), function(j)
    rbind(c(mom[j, 1L:2L], q[3L * j - 2L, ]) * sc, c(mom[j, 3L:4L], q[3L * j - 1L, ]))))
  tab <- tab[if (k == 1L) 1:2 else c(1L, 3L, 2L, 4L), , drop = FALSE]
  res <- summary_frame(tab, rows)
  attr(res, "check") <- matrix(mom[, 5:6], k, 2L, dimnames = list(NULL, c("d_mean", "d_sd")))
  flat <- r$flat * sc
  flat[1L] <- flat[1L] + lay$centre
  attr(res, "flat") <- stats::setNames(flat, if (trend) c("beta0", "beta2") else "mu0")
  attr(res, "change") <- change
  # The posterior table of the standardised effects, theta and sigma (as
  # quad_posterior() gives it): the means and sds the library integrated
  # with the Bayes factors, the 95% intervals from the nodes' conditional
  # distributions (theta's from its marginal density at the nodes of s).
  if (posterior) {
    sdv <- function(a, b) sqrt(max(b - a^2, 0))
    eff <- if (trend) list(effect_level = c(mt[["d_level"]], sdv(mt[["d_level"]], mt[["d_level2"]])),
                           effect_slope = c(mt[["d_slope"]], sdv(mt[["d_slope"]], mt[["d_slope2"]])))
           else list(effect = c(mt[["d"]], sdv(mt[["d"]], mt[["d2"]])))
    sig <- c(mt[["sigma"]], sdv(mt[["sigma"]], mt[["sigma2"]]))
    tg <- stats::plogis(r$theta_s)
    okt <- tg > 0 & tg < 1
    rows_p <- c(Map(function(ms, j) c(ms, q[3L * j, ]), eff, seq_len(k)),
                list(theta = c(th_raw, theta_quantiles(tg[okt], (r$theta_w / (tg * (1 - tg)))[okt])),
                     sigma = c(sig, r$sigma_q) * sc))
    attr(res, "posterior") <- summary_frame(do.call(rbind, rows_p), names(rows_p))
  }
  res
}

# A table of posterior summaries (columns mean, sd, lower95, upper95) from
# the matrix m with the row names `rows`: the data frame data.frame() would
# build, without its checks (a tenth of summary()'s R time).
summary_frame <- function(m, rows)
  structure(list(mean = unname(m[, 1L]), sd = unname(m[, 2L]), lower95 = unname(m[, 3L]),
                 upper95 = unname(m[, 4L])), row.names = rows, class = "data.frame")

# The summaries of a quadrature fit, computed once per fit: the posterior
# table (as quad_posterior()) and the effects in raw units and by the
# marginal sd (quad_effect_scales()), from one grid of nodes, kept in the
# fit's cache environment. NULL when the grid cannot give them (nu <= 2).
quad_summaries <- function(x) {
  cache <- x$cache
  if (is.environment(cache) && exists("summaries", envir = cache, inherits = FALSE))
    return(get("summaries", envir = cache))
  es <- quad_effect_scales(x, posterior = TRUE)
  out <- if (is.null(es)) NULL
         else list(posterior = attr(es, "posterior"),
                   effect_scales = structure(es, posterior = NULL))
  if (is.environment(cache)) assign("summaries", out, envir = cache)
  out
}
