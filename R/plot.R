#' Plot a Bayes factor analysis
#'
#' `type = "fit"` draws the series with the phase boundary and, per phase, the
#' posterior-mean level (level model) or trend line (trend model); for the
#' Monte Carlo method, which draws no posterior samples, the least-squares
#' lines. Missing observations are marked by ticks on the time axis and, for
#' the Gibbs method, open circles at their average imputed value (the last
#' draw of each chain). `type = "prior"` draws the prior and posterior
#' densities of each standardised effect with the Savage-Dickey ordinates at 0
#' (the Bayes factor BF01 is their ratio). `type = "trace"` draws the traces of
#' the effects, `theta` and `sig2` with [coda::traceplot()].
#'
#' @param x Result of [level_change_bf()] or [trend_change_bf()].
#' @param type `"fit"`, `"prior"` or `"trace"`.
#' @param ... Further graphical parameters for the main plot.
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
             stop("trace plots need the Gibbs method", call. = FALSE)
           vars <- intersect(c("effect", "effect_level", "effect_slope", "theta", "sig2"),
                             coda::varnames(x$chains))
           coda::traceplot(x$chains[, vars, drop = FALSE], ...)
         })
  invisible(x)
}

plot_fit <- function(x, ...) {
  s <- x$series
  unit <- s$time_unit
  obs <- !is.na(s$y)
  base <- s$phase == 0L
  col <- c("grey25", "firebrick")
  ylim <- range(c(s$y[obs], x$imputed), na.rm = TRUE)
  graphics::plot(s$time[obs], s$y[obs], pch = 19, col = col[s$phase[obs] + 1L],
                 xlim = range(s$time), ylim = ylim, xlab = "time", ylab = "outcome",
                 main = if (inherits(x, "quenby_level")) "Data and phase levels"
                        else "Data and phase trends", ...)
  graphics::abline(v = s$boundary * unit, lty = 2, col = "grey50")
  if (any(!obs)) {
    graphics::rug(s$time[!obs], col = "grey40", lwd = 2)
    if (length(x$imputed)) {
      # imputed values are on the sampler's grid; keep the user's missing ones
      lay <- x$layout
      grid_miss <- which(is.na(lay$y))
      keep <- match(lay$user_missing, grid_miss)
      graphics::points(lay$units[lay$user_missing] * unit, x$imputed[keep],
                       pch = 1, col = col[lay$phase[lay$user_missing] + 1L])
    }
  }
  lines_per_phase <- phase_lines(x)
  for (p in 1:2) {
    t <- range(s$units[s$phase == p - 1L])
    ab <- lines_per_phase[p, ]
    tc <- t - s$boundary
    graphics::lines(t * unit, ab[1L] + ab[2L] * tc, col = col[p], lwd = 2)
  }
  shown <- length(x$imputed) > 0L
  graphics::legend("topleft", bty = "n", cex = 0.8,
                   legend = c(s$labels, if (any(!obs))
                     if (shown) "missing (imputed)" else "missing (ticks)"),
                   pch = c(19, 19, if (any(!obs)) if (shown) 1 else 124),
                   col = c(col, if (any(!obs)) "grey40"))
  invisible(NULL)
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
  if (is.null(x$chains))
    stop("prior and posterior densities need the Gibbs method", call. = FALSE)
  st <- x$settings
  pooled <- as.matrix(x$chains)
  if (inherits(x, "quenby_level")) {
    panels <- list(list(draws = pooled[, "effect"], r = st$prior_scale,
                        post0 = x$savage_dickey[["posterior"]], name = "d"))
  } else {
    sd0 <- x$savage_dickey
    panels <- list(
      list(draws = pooled[, "effect_level"], r = st$prior_scale,
           post0 = sd0["posterior", "level"], name = "d_level (level change)"),
      list(draws = pooled[, "effect_slope"], r = st$prior_scale_slope,
           post0 = sd0["posterior", "slope"], name = "d_slope (slope change)"))
    op <- graphics::par(mfrow = c(1L, 2L))
    on.exit(graphics::par(op), add = TRUE)
  }
  for (pn in panels) {
    lim <- stats::quantile(pn$draws, c(0.005, 0.995), names = FALSE)
    lim <- range(lim, 0, -2 * pn$r, 2 * pn$r)
    dens <- stats::density(pn$draws, from = lim[1L], to = lim[2L])
    grid <- seq(lim[1L], lim[2L], length.out = 400L)
    prior <- stats::dcauchy(grid, 0, pn$r)
    prior0 <- stats::dcauchy(0, 0, pn$r)
    graphics::plot(dens$x, dens$y, type = "l", lwd = 2, xlim = lim,
                   ylim = c(0, max(dens$y, prior, pn$post0)),
                   xlab = paste("standardised effect", pn$name), ylab = "density",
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
