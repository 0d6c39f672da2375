# The "quadrature" method: marginal likelihoods, posterior probabilities and
# posterior summaries by deterministic integration in the compiled library.

# The series as the integration sees it: the observed values only (the AR(1)
# at the observed time points, coefficient theta^gap, is exactly the process
# with the missing values integrated out), standardised (no Bayes factor
# depends on the location or scale of y; this keeps values of 1e300 or
# 1e-300 finite), with their time points in units of the AR(1) step.
# (Time points all whole are rounded: unit gaps exactly 1, the fast path.
# In the library, two passes over the values for their moments and one that
# writes; the phases and time points are the series' own vectors where
# nothing is missing.)
quad_layout <- function(s) native_series_layout(s$y, s$units, s$phase)

# log(P(lo < d <= hi)) and log(P(outside)) under a Cauchy(0, r) prior.
cauchy_interval_logs <- function(interval, r) {
  lo <- stats::pcauchy(interval[1L], 0, r)
  hi <- stats::pcauchy(interval[2L], 0, r, lower.tail = FALSE)
  c(inside = log1p(-(lo + hi)), outside = log(lo + hi))
}

# The warning of an integration that did not meet `rel_tol`: stopped at its
# evaluation budget (the library's bound on one call, native_quad_budget():
# the option quenby.quad_budget, 1e8 evaluations by default, about a minute),
# with the largest relative error bound it reached, or not.
not_converged_warning <- function(q) {
  if (isTRUE(q$budget_reached))
    warnf(paste("the integration stopped at its budget of %s integrand evaluations before",
                "reaching `rel_tol`: the largest relative error bound reached is %s;",
                "the error bounds in the table say how far it got"),
          format(native_quad_budget(), big.mark = ",", scientific = FALSE),
          format(signif(max(q$rel_error, q$prob_rel_error, na.rm = TRUE), 2)))
  else if (!isTRUE(q$converged))
    warnf(paste("the integration did not reach the requested accuracy `rel_tol`;",
                "the error bounds in the table say how far it got"))
}

level_quad <- function(series, st) {
  lay <- quad_layout(series)
  x <- lay$x
  q <- native_quad_level(lay$y, lay$units, x, st$prior_scale, st$theta_shape,
                         st$interval, st$rel_tol)
  not_converged_warning(q)
  lp <- q$log_prob
  pe <- q$prob_rel_error
  log_bf <- q$log_ml[["effect"]] - q$log_ml[["null"]]
  err <- q$rel_error[["effect"]] + q$rel_error[["null"]]
  prior_iv <- cauchy_interval_logs(st$interval, st$prior_scale)
  # one-sided: BF10 times the posterior probability of the side over 1/2
  bf <- level_bf_table(st,
                       c(log_bf,
                         (lp[["outside"]] - lp[["inside"]]) - (prior_iv[["outside"]] - prior_iv[["inside"]]),
                         log_bf + log(2) + lp[["greater"]], log_bf + log(2) + lp[["less"]]),
                       c(err, pe[["outside"]] + pe[["inside"]], err + pe[["greater"]],
                         err + pe[["less"]]))
  list(bf = bf, log_ml = q$log_ml, quadrature = q, layout = lay,
       error_kind = "integration", cache = new.env(parent = emptyenv()),
       posterior_prob = exp(lp[c("inside", "greater")]),
       prior_prob = c(inside = exp(prior_iv[["inside"]]), greater = 0.5))
}

trend_quad <- function(series, st) {
  lay <- quad_layout(series)
  if (length(lay$y) < 5L)
    stop("the trend model needs at least 5 observed values", call. = FALSE)
  X <- trend_design(lay$phase, lay$units, series$boundary)
  r <- c(st$prior_scale, st$prior_scale_slope)
  # (st$probabilities = FALSE: the Bayes factors of the effects against
  # none alone, the other rows NaN; for bf_robustness)
  q <- native_quad_trend(lay$y, lay$units, X, r, st$theta_shape, st$interval,
                         st$interval_slope, st$rel_tol,
                         probabilities = !isFALSE(st$probabilities))
  not_converged_warning(q)
  ml <- q$log_ml
  e <- q$rel_error
  lp <- q$log_prob
  pe <- q$prob_rel_error
  bf <- c(level = ml[["full"]] - ml[["slope_only"]],
          slope = ml[["full"]] - ml[["level_only"]])
  bf_err <- c(level = e[["full"]] + e[["slope_only"]], slope = e[["full"]] + e[["level_only"]])
  rows <- list(
    bf_row("level change", "d_level != 0", "d_level = 0", bf[["level"]], bf_err[["level"]], "point"),
    bf_row("slope change", "d_slope != 0", "d_slope = 0", bf[["slope"]], bf_err[["slope"]], "point"),
    bf_row("level & slope", "both != 0", "both = 0", ml[["full"]] - ml[["null"]],
           e[["full"]] + e[["null"]], "point"),
    bf_row("level alone", "d_level only", "both = 0", ml[["level_only"]] - ml[["null"]],
           e[["level_only"]] + e[["null"]], "single"),
    bf_row("slope alone", "d_slope only", "both = 0", ml[["slope_only"]] - ml[["null"]],
           e[["slope_only"]] + e[["null"]], "single"))
  effects <- list(level = list(symbol = "d_level", iv = st$interval, r = r[1L]),
                  slope = list(symbol = "d_slope", iv = st$interval_slope, r = r[2L]))
  for (k in names(effects)) {
    ef <- effects[[k]]
    prior_iv <- cauchy_interval_logs(ef$iv, ef$r)
    p <- function(what) lp[[paste0(what, "_", k)]]
    pr <- function(what) pe[[paste0(what, "_", k)]]
    rows[[length(rows) + 1L]] <- bf_row(
      paste(k, "interval"), interval_label(ef$iv, ef$symbol, FALSE),
      interval_label(ef$iv, ef$symbol, TRUE),
      (p("outside") - p("inside")) - (prior_iv[["outside"]] - prior_iv[["inside"]]),
      pr("outside") + pr("inside"), "interval")
  }
  for (k in names(effects)) {
    ef <- effects[[k]]
    p <- function(what) lp[[paste0(what, "_", k)]]
    pr <- function(what) pe[[paste0(what, "_", k)]]
    if (st$direction %in% c("both", "greater"))
      rows[[length(rows) + 1L]] <- bf_row(
        paste(k, "> 0"), paste(ef$symbol, "> 0"), paste(ef$symbol, "= 0"),
        bf[[k]] + log(2) + p("greater"), bf_err[[k]] + pr("greater"), "one-sided")
    if (st$direction %in% c("both", "less"))
      rows[[length(rows) + 1L]] <- bf_row(
        paste(k, "< 0"), paste(ef$symbol, "< 0"), paste(ef$symbol, "= 0"),
        bf[[k]] + log(2) + p("less"), bf_err[[k]] + pr("less"), "one-sided")
  }
  list(bf = bind_bf_rows(rows), log_ml = ml, quadrature = q, layout = lay,
       design = X, error_kind = "integration", cache = new.env(parent = emptyenv()))
}

# Posterior summaries of a quadrature fit: mean, sd and 95% interval of the
# standardised effects, theta and sigma (in the units of y), from the
# moments and from the posterior CDFs on grids of n points over 8 sds on
# either side of the mean. Also the posterior densities of the effects on
# the grid, for the prior/posterior plot.
quad_posterior <- function(x, n = if (inherits(x, "quenby_trend")) 41L else 81L) {
  st <- x$settings
  lay <- x$layout
  q <- x$quadrature
  m <- q$moments
  trend <- inherits(x, "quenby_trend")
  sdv <- function(a, b) sqrt(max(b - a^2, 0))
  eff <- if (trend) list(effect_level = c(m[["d_level"]], sdv(m[["d_level"]], m[["d_level2"]])),
                         effect_slope = c(m[["d_slope"]], sdv(m[["d_slope"]], m[["d_slope2"]])))
         else list(effect = c(m[["d"]], sdv(m[["d"]], m[["d2"]])))
  sig <- c(m[["sigma"]], sdv(m[["sigma"]], m[["sigma2"]]))
  th <- c(m[["theta"]], sdv(m[["theta"]], m[["theta2"]]))
  grid_of <- function(ms, lo = -Inf, hi = Inf)
    seq(max(lo, ms[1L] - 8 * ms[2L]), min(hi, ms[1L] + 8 * ms[2L]), length.out = n)
  eg <- lapply(eff, grid_of)
  sg <- grid_of(sig, 0)
  # theta's grid, even in theta about its mean and in logit(theta) out to
  # the grid's ends (a tail towards 0 or 1 is long in logit(theta))
  tg <- grid_of(th, 1e-9, 1 - 1e-9)
  tg <- sort(c(tg, stats::plogis(seq(stats::qlogis(tg[1L]), stats::qlogis(tg[n]),
                                     length.out = n %/% 2L))))
  tg <- tg[c(TRUE, diff(stats::qlogis(tg)) > 1e-9)]
  call <- function(...) {
    # The summaries are printed to 3 or 4 digits: the trend model's nodes,
    # each with its CDF points, are refined to 1e-4 (a tenth of the time of
    # 1e-6, the same summaries to 6 digits on a series of 100).
    if (trend)
      native_quad_trend(lay$y, lay$units, x$design, c(st$prior_scale, st$prior_scale_slope),
                        st$theta_shape, st$interval, st$interval_slope,
                        max(st$rel_tol, 1e-4), ..., probabilities = FALSE)
    else native_quad_level(lay$y, lay$units, contrast_of(lay$phase), st$prior_scale,
                           st$theta_shape, st$interval, max(st$rel_tol, 1e-6), ...)
  }
  r <- if (trend) call(effect_points = eg[[1L]], slope_points = eg[[2L]],
                       sigma_points = sg, theta_points = tg)
       else call(effect_points = eg[[1L]], sigma_points = sg, theta_points = tg)
  cdfs <- if (trend) list(r$effect_cdf, r$slope_cdf) else list(r$effect_cdf)
  rows <- c(Map(function(ms, g, cdf) c(ms, grid_quantiles(g, cdf)), eff, eg, cdfs),
            list(theta = c(th, theta_quantiles(tg, r$theta_density)),
                 sigma = c(sig * lay$scale, grid_quantiles(sg, r$sigma_cdf) * lay$scale)))
  post <- as.data.frame(do.call(rbind, rows))
  names(post) <- c("mean", "sd", "lower95", "upper95")
  dens <- Map(function(g, cdf) {
    mid <- (g[-1L] + g[-length(g)]) / 2
    data.frame(x = mid, density = pmax(diff(cdf) / diff(g), 0))
  }, eg, cdfs)
  list(posterior = post, density = dens)
}

# The 2.5% and 97.5% quantiles from a CDF on the grid g: a monotone spline
# through its normal scores (nearly straight for a posterior near normal,
# so that a grid of 0.2 to 0.4 sds places them to about 1e-4 sd), NA where
# the grid does not reach them.
grid_quantiles <- function(g, cdf, p = c(0.025, 0.975)) {
  z <- stats::qnorm(pmin(pmax(cummax(cdf), 0), 1))
  ok <- is.finite(z)
  if (sum(ok) < 2L) return(rep(NA_real_, length(p)))
  go <- g[ok]
  zo <- z[ok]
  f <- stats::splinefun(go, zo, method = "monoH.FC")
  vapply(stats::qnorm(p), function(zp) {
    if (zp <= min(zo) || zp >= max(zo)) return(NA_real_)
    # between the knots whose scores bracket zp (the spline is monotone and
    # passes through them)
    i <- findInterval(zp, zo)
    stats::uniroot(function(v) f(v) - zp, go[c(i, i + 1L)], tol = 1e-10)$root
  }, 0)
}

# The 2.5% and 97.5% quantiles of theta from its posterior density on the
# grid tg, in s = logit(theta), where the log density is smooth (nearly a
# parabola about the mode for a long series, straight in the tails, where
# the Beta prior's e^(shape s) meets a likelihood that levels off): a spline
# through it, its exponential integrated between the nodes by the 8-point
# Gauss-Legendre rule, with the tails beyond the grid from the slope of the
# log density at its ends.
theta_quantiles <- function(tg, dens) {
  s <- stats::qlogis(tg)
  ld <- log(dens) + log(tg) + log1p(-tg)
  # (theta within rounding of 1 gives the same s at neighbouring nodes)
  ok <- is.finite(ld) & is.finite(s) & !duplicated(s)
  if (sum(ok) < 4L) return(rep(NA_real_, 2L))
  s <- s[ok]
  ld <- ld[ok] - max(ld[ok])
  n <- length(s)
  f <- stats::splinefun(s, ld, method = "natural")
  ds <- diff(s)
  at <- s[-n] + outer(ds, gauss_legendre8$x)
  seg <- ds * as.vector(matrix(exp(f(at)), n - 1L) %*% gauss_legendre8$w)
  # e^(ld) / slope beyond an end where the log density falls outwards
  beyond <- function(at, slope) if (slope > 0) exp(f(at)) / slope else 0
  left <- beyond(s[1L], f(s[1L], deriv = 1L))
  right <- beyond(s[n], -f(s[n], deriv = 1L))
  cum <- left + c(0, cumsum(seg))
  stats::plogis(grid_quantiles(s, cum / (cum[n] + right)))
}

# The 8-point Gauss-Legendre rule on [0, 1].
gauss_legendre8 <- local({
  x <- c(0.1834346424956498, 0.5255324099163290, 0.7966664774136267, 0.9602898564975363)
  w <- c(0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763)
  list(x = (c(-rev(x), x) + 1) / 2, w = c(rev(w), w) / 2)
})
