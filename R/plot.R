#' Plot a Bayes factor analysis
#'
#' `type = "fit"` draws the series in the conventions of single-case graphs:
#' the points on the real session axis (gaps visible), joined within each
#' phase but not across a phase change, a dashed vertical line between the
#' last point of one phase and the first of the next, the phase labels above
#' each phase and, per phase, the posterior-mean level (level model) or
#' trend line (trend model); for the quadrature and Monte Carlo methods,
#' which draw no posterior samples, the least-squares levels or lines. A
#' reversal design (ABAB) gets a line at every phase change; several cases
#' get the stacked multiple-baseline figure ([plot.quenby_cases()]). The legend names each line. For the level model with the Gibbs
#' method the raw phase means are drawn as dotted lines too: under strong
#' autocorrelation the model's levels can sit far from them, since the
#' AR(1) errors let a run of high or low values be a slow excursion of the
#' errors rather than a shift of the level (the model's level estimate weights
#' the observations by the inverse of their correlation matrix). The time
#' axis shows the time points as given (dates as dates); its label names the
#' unit of the AR(1) process and of the slopes when `time_unit` is not the
#' axis' own unit. Missing observations are marked by ticks on the time axis and, for
#' the Gibbs method, open circles at their average imputed value (the last
#' draw of each chain). `type = "prior"` draws the prior and posterior
#' densities of each standardised effect with the Savage-Dickey ordinates at 0
#' (the Bayes factor BF01 is their ratio). `type = "trace"` draws the traces of
#' the effects, `theta` and `sig2` with [coda::traceplot()].
#'
#' @param x Result of [level_change_bf()] or [trend_change_bf()].
#' @param type `"fit"`, `"prior"` or `"trace"`.
#' @param ... Further graphical parameters for the main plot. For
#'   `type = "fit"`: `main`, `xlab`, `ylab`, `xlim`, `ylim`, `col` and `pch`
#'   (each a pair: baseline, treatment) and `legend = FALSE` are taken as
#'   given.
#' @return `x`, invisibly.
#' @examples
#' set.seed(4)
#' fit <- trend_change_bf(score ~ phase, data = quenby_example,
#'                        iterations = 200, chains = 2, progress = FALSE)
#' plot(fit)
#' plot(fit, type = "prior")
#' @export
plot.quenby_fit <- function(x, type = c("fit", "prior", "trace"), ...) {
  type <- match.arg(type)
  switch(type,
         fit = plot_fit(x, ...),
         prior = plot_prior(x, ...),
         trace = {
           if (is.null(x$chains))
             stop("trace plots need chains: use method = \"gibbs\"", call. = FALSE)
           vars <- intersect(c("effect", "effect_level", "effect_slope", "theta", "sig2"),
                             coda::varnames(x$chains))
           coda::traceplot(x$chains[, vars, drop = FALSE], ...)
         })
  invisible(x)
}

plot_fit <- function(x, main = NULL, xlab = NULL, ylab = NULL, xlim = NULL, ylim = NULL,
                     col = c("grey25", "firebrick"), pch = c(19, 17), legend = TRUE, ...) {
  level <- inherits(x, "quenby_level")
  if (is.null(main)) main <- if (level) "Data and phase levels" else "Data and phase trends"
  s <- x$series
  obs <- !is.na(s$y)
  if (is.null(ylim)) {
    ylim <- range(c(s$y[obs], x$imputed), na.rm = TRUE)
    if (legend) ylim[2L] <- ylim[2L] + 0.3 * diff(ylim)  # room for the legend
  }
  series_panel(x, main = main, xlab = xlab, ylab = ylab, xlim = xlim, ylim = ylim,
               col = col, pch = pch, ...)
  if (legend) {
    col <- rep_len(col, 2L)
    pch <- rep_len(pch, 2L)
    sampled <- !is.null(x$chains)
    raw_means <- level && sampled
    fitted <- if (sampled) "posterior mean" else "least squares"
    what <- sprintf("phase %s (%s)", if (level) "level" else "line", fitted)
    shown <- length(x$imputed) > 0L
    miss <- any(!obs)
    graphics::legend("topleft", bty = "n", cex = 0.8, ncol = 2L,
                     legend = c(s$labels, if (miss)
                                  if (shown) "missing (imputed)" else "missing (ticks)",
                                what, if (raw_means) "raw phase mean", "phase change"),
                     pch = c(pch, if (miss) if (shown) 1 else 124, NA,
                             if (raw_means) NA, NA),
                     lty = c(NA, NA, if (miss) NA, 1, if (raw_means) 3, 2),
                     lwd = c(NA, NA, if (miss) NA, 2, if (raw_means) 1, 1),
                     col = c(col, if (miss) "grey40", "grey25", if (raw_means) "grey25",
                             "grey50"))
  }
  invisible(NULL)
}

# One series in the conventions of single-case graphs: the points on the
# real session axis (gaps visible), joined within each phase run only (a
# missing session breaks the line), a dashed vertical line at each phase
# change, the phase labels above the phases and the fitted level (or line)
# of each phase run. `xaxis = FALSE` leaves the time axis out (the stacked
# panels of several cases share the bottom one).
series_panel <- function(x, main = NULL, xlab = NULL, ylab = NULL, xlim = NULL,
                         ylim = NULL, col = c("grey25", "firebrick"), pch = c(19, 17),
                         xaxis = TRUE, ...) {
  s <- x$series
  unit <- s$time_unit
  at <- function(u) s$time_origin + u * unit  # units -> the user's time scale
  obs <- !is.na(s$y)
  col <- rep_len(col, 2L)
  pch <- rep_len(pch, 2L)
  level <- inherits(x, "quenby_level")
  if (is.null(xlim)) xlim <- range(s$time)
  if (is.null(ylim)) ylim <- range(c(s$y[obs], x$imputed), na.rm = TRUE)
  if (is.null(xlab)) xlab <- time_axis_label(s)
  if (is.null(ylab)) ylab <- if (is.null(s$outcome)) "outcome" else s$outcome
  dated <- s$time_kind %in% c("date", "datetime")
  graphics::plot(s$time[obs], s$y[obs], type = "n", xlim = xlim, ylim = ylim,
                 xlab = xlab, ylab = ylab, xaxt = if (dated || !xaxis) "n" else "s",
                 main = main, ...)
  if (xaxis && s$time_kind == "date") graphics::axis.Date(1, x = s$time_values)
  if (xaxis && s$time_kind == "datetime") {
    zone <- if (is.null(s$time_zone)) "" else s$time_zone
    graphics::axis.POSIXct(1, x = .POSIXct(s$time, tz = zone))
  }
  run <- cumsum(c(1L, diff(s$phase) != 0L))
  labels <- if (is.null(s$run_labels)) s$labels else s$run_labels
  ab <- phase_lines(x)
  raw_means <- level && !is.null(x$chains)
  for (k in unique(run)) {
    i <- run == k
    p <- s$phase[i][1L] + 1L
    graphics::lines(s$time[i], s$y[i], col = col[p])
    graphics::points(s$time[i & obs], s$y[i & obs], col = col[p], pch = pch[p])
    t <- range(s$units[i])
    graphics::lines(at(t), ab[p, 1L] + ab[p, 2L] * (t - s$boundary), col = col[p], lwd = 2)
    # under autocorrelation the model's level is not the raw mean: show both
    if (raw_means)
      graphics::lines(at(t), rep(mean(s$y[obs & s$phase == p - 1L]), 2L),
                      col = col[p], lty = 3)
    graphics::mtext(labels[k], side = 3, line = 0.1, at = mean(at(t)), cex = 0.8,
                    col = col[p])
  }
  graphics::abline(v = at(s$boundaries), lty = 2, col = "grey50")
  if (any(!obs)) {
    graphics::rug(s$time[!obs], col = "grey40", lwd = 2)
    if (length(x$imputed)) {
      # imputed values are on the sampler's grid; keep the user's missing ones
      lay <- x$layout
      grid_miss <- which(is.na(lay$y))
      keep <- match(lay$user_missing, grid_miss)
      graphics::points(at(lay$units[lay$user_missing]), x$imputed[keep],
                       pch = 1, col = col[lay$phase[lay$user_missing] + 1L])
    }
  }
  invisible(NULL)
}

# The time axis in the user's terms: the time column (or "observation"), and
# the unit of the AR(1) process and of the slopes when it is not the axis'
# own unit.
time_axis_label <- function(s) {
  own <- switch(s$time_kind, numeric = s$time_unit == 1,
                date = s$time_unit == 1, datetime = FALSE)
  if (own) s$time_name
  else sprintf("%s (time unit: %s)", s$time_name, s$time_unit_label)
}

# Intercept (at the phase boundary) and slope of the line drawn for each
# phase: posterior means for the sampler, least squares otherwise.
phase_lines <- function(x) {
  s <- x$series
  trend <- inherits(x, "quenby_trend")
  if (!is.null(x$chains)) {
    m <- colMeans(as.matrix(x$chains))
    if (!trend) {
      return(rbind(c(m[["mu0"]] - m[["delta"]] / 2, 0),
                   c(m[["mu0"]] + m[["delta"]] / 2, 0)))
    }
    return(rbind(c(m[["beta0"]] - m[["beta1"]] / 2, m[["beta2"]] - m[["beta3"]] / 2),
                 c(m[["beta0"]] + m[["beta1"]] / 2, m[["beta2"]] + m[["beta3"]] / 2)))
  }
  t(vapply(0:1, function(p) {
    i <- s$phase == p & !is.na(s$y)
    if (!trend) return(c(mean(s$y[i]), 0))
    unname(stats::coef(stats::lm(s$y[i] ~ I(s$units[i] - s$boundary))))
  }, numeric(2)))
}

plot_prior <- function(x, ...) {
  quad <- !is.null(x$quadrature)
  if (is.null(x$chains) && !quad)
    stop("prior and posterior densities need method = \"quadrature\" or \"gibbs\"",
         call. = FALSE)
  st <- x$settings
  level <- inherits(x, "quenby_level")
  names <- if (level) "d" else c("d_level (level change)", "d_slope (slope change)")
  scales <- if (level) st$prior_scale else c(st$prior_scale, st$prior_scale_slope)
  # The posterior density at 0 is the prior's times BF01 of the test of
  # each effect against none.
  point <- x$bf$log_bf10[x$bf$test %in% (if (level) "effect" else c("level change", "slope change"))]
  if (quad) {
    # the trend model's summaries need 21 CDF points per effect; a curve
    # needs more
    dens <- quad_posterior(x, n = if (level) 201L else 81L)$density
    panels <- Map(function(d, r, nm, lb) list(dens = list(x = d$x, y = d$density), r = r,
                                           post0 = stats::dcauchy(0, 0, r) * exp(-lb), name = nm),
                  dens, scales, names, point)
  } else {
    pooled <- as.matrix(x$chains)
    cols <- if (level) "effect" else c("effect_level", "effect_slope")
    post0 <- if (level) x$savage_dickey[["posterior"]]
             else x$savage_dickey["posterior", c("level", "slope")]
    panels <- Map(function(cl, r, nm, p0) list(draws = pooled[, cl], r = r, post0 = p0, name = nm),
                  cols, scales, names, post0)
  }
  if (!level) {
    op <- graphics::par(mfrow = c(1L, 2L))
    on.exit(graphics::par(op), add = TRUE)
  }
  for (pn in panels) {
    if (is.null(pn$dens)) {
      lim <- stats::quantile(pn$draws, c(0.005, 0.995), names = FALSE)
      lim <- range(lim, 0, -2 * pn$r, 2 * pn$r)
      dens <- stats::density(pn$draws, from = lim[1L], to = lim[2L])
    } else {
      dens <- pn$dens
      lim <- range(dens$x, 0, -2 * pn$r, 2 * pn$r)
    }
    grid <- seq(lim[1L], lim[2L], length.out = 400L)
    prior <- stats::dcauchy(grid, 0, pn$r)
    prior0 <- stats::dcauchy(0, 0, pn$r)
    graphics::plot(dens$x, dens$y, type = "l", lwd = 2, xlim = lim,
                   ylim = c(0, max(dens$y, prior, pn$post0)),
                   xlab = paste("standardised effect", pn$name, "in innovation sds"),
                   ylab = "density",
                   main = "Prior and posterior", ...)
    graphics::lines(grid, prior, lty = 2, lwd = 2, col = "grey40")
    graphics::abline(v = 0, col = "grey80")
    graphics::points(c(0, 0), c(pn$post0, prior0), pch = c(19, 1), cex = 1.3)
    graphics::legend("topright", bty = "n", cex = 0.8,
                     legend = c("posterior", "prior",
                                sprintf("posterior at 0: %s", fmt_num(pn$post0)),
                                sprintf("prior at 0: %s", fmt_num(prior0)),
                                sprintf("BF01 = %s", fmt_num(pn$post0 / prior0))),
                     lty = c(1, 2, NA, NA, NA), lwd = 2,
                     col = c("black", "grey40", "black", "black", NA),
                     pch = c(NA, NA, 19, 1, NA))
  }
  invisible(NULL)
}
