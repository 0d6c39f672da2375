#' Bayes factors over a grid of prior scales
#'
#' Repeats an analysis with each prior scale of a grid, keeping everything
#' else (data, method, iterations, chains, other priors) as in `object`. Every
#' run starts from the same random state (the one current when
#' `bf_robustness()` is called, or `seed`), so that differences between the
#' scales are not blurred by Monte Carlo noise.
#'
#' @param object Result of [level_change_bf()] or [trend_change_bf()].
#' @param scales Prior scales to try (positive).
#' @param which For the trend model: which prior scale the grid sets,
#'   `"both"` (level and slope change alike), `"level"` or `"slope"`; for
#'   several cases (level model) `"heterogeneity"` sets `heterogeneity_scale`
#'   instead (see [quenby_cases]: the combined rows over the grid).
#' @param theta_shapes Optional Beta shapes of the prior of `theta` to try
#'   as well: a list of pairs or a two-column matrix (one row per pair). The
#'   grid is then every scale with every pair; `NULL` keeps the analysis'
#'   own `theta_shape`.
#' @param seed Optional seed for [set.seed()] before each run.
#' @param progress Show a text progress bar for each run.
#' @return A data frame of class `quenby_robustness` with one row per scale
#'   and test (the tests of an effect against none): `scale`, `test`, `h1`,
#'   `h0`, `log_bf10`, `bf10`, `bf01`, `se_log_bf`, and the prior shapes of
#'   theta `theta_shape1`, `theta_shape2`. Its `plot()` method draws
#'   log BF10 (natural logarithm) against the scale (log axis), with error
#'   bars of two standard errors, the evidence bounds of [bf_evidence()]
#'   (BF10 = 3, 10, 30, 100 and their inverses, labelled on the right-hand
#'   axis by their BF10) and a dashed line at the analysis' own prior scale
#'   (attribute `"prior_scale"`, or `own_scale`).
#' @examples
#' set.seed(5)
#' fit <- level_change_bf(score ~ phase, data = quenby_example, method = "mc",
#'                        iterations = 300, progress = FALSE)
#' rob <- bf_robustness(fit, scales = c(0.25, 0.5, 1))
#' rob
#' plot(rob)
#' @export
bf_robustness <- function(object, scales = c(0.1, 0.2, 0.3, 0.5, 0.707, 1, 1.5, 2),
                          which = c("both", "level", "slope", "heterogeneity"), seed = NULL,
                          progress = FALSE, theta_shapes = NULL) {
  if (inherits(object, "quenby_cases"))
    return(cases_robustness(object, scales, match.arg(which), theta_shapes))
  if (!inherits(object, "quenby_fit"))
    stop("`object` must be a result of level_change_bf() or trend_change_bf()",
         call. = FALSE)
  which <- match.arg(which)
  if (inherits(object, "quenby_level") && which == "slope")
    stop("`which` = \"slope\" needs a trend fit: a level fit has one prior scale, ",
         "that of its level change, and `scales` sets it", call. = FALSE)
  if (which == "heterogeneity")
    stop("`which = \"heterogeneity\"` needs an analysis of several cases", call. = FALSE)
  if (!is.numeric(scales) || !length(scales) || anyNA(scales) || any(scales <= 0))
    stop("`scales` must be positive numbers", call. = FALSE)
  st <- object$settings
  st$progress <- isTRUE(progress)
  shapes <- check_theta_shapes(theta_shapes, st)
  grid <- expand.grid(scale = seq_along(scales), shape = seq_len(nrow(shapes)))
  start <- if (is.null(seed)) current_seed() else NULL
  notes <- character(0)
  if (st$model == "level" && st$method == "quadrature")
    return(robustness_table(do.call(rbind, lapply(seq_len(nrow(shapes)), function(k)
      level_quad_scales(object$series, st, scales, shapes[k, ]))), st, character(0)))
  rows <- lapply(seq_len(nrow(grid)), function(i) {
    if (is.null(seed)) restore_seed(start) else set.seed(seed)
    r <- scales[grid$scale[i]]
    s <- st
    s$theta_shape <- shapes[grid$shape[i], ]
    if (st$model == "level" || which %in% c("both", "level")) s$prior_scale <- r
    if (st$model == "trend" && which %in% c("both", "slope")) s$prior_scale_slope <- r
    # only the tests of an effect against none are kept: the trend model's
    # quadrature can leave out its posterior probabilities
    s$probabilities <- FALSE
    # the cautions of the runs are said once, below
    fit <- withCallingHandlers(if (st$model == "level") fit_level(object$series, s)
                               else fit_trend(object$series, s),
                               warning = function(w) invokeRestart("muffleWarning"))
    if (length(fit$caution))
      notes <<- c(notes, sprintf("scale %s: %s", format(r), fit$caution))
    bf <- fit$bf[fit$bf$kind == "point", , drop = FALSE]
    cbind(scale = r, bf[, c("test", "h1", "h0", "log_bf10", "bf10", "bf01", "se_log_bf")],
          theta_shape1 = s$theta_shape[1L], theta_shape2 = s$theta_shape[2L])
  })
  robustness_table(do.call(rbind, rows), st, notes, which)
}

# The grid's rows as a quenby_robustness table; attribute "prior_scale" is
# the analysis' own scale of what the grid sets (`which`: for the trend
# model the level scale, the slope scale, or both).
robustness_table <- function(out, st, notes, which = "both") {
  rownames(out) <- NULL
  attr(out, "prior_scale") <- if (st$model == "level" || which == "level") st$prior_scale
    else if (which == "slope") st$prior_scale_slope
    else unique(c(st$prior_scale, st$prior_scale_slope))
  attr(out, "model") <- st$model
  attr(out, "method") <- st$method
  attr(out, "caution") <- caution(unique(notes))
  class(out) <- c("quenby_robustness", "data.frame")
  out
}

# The level model's effect Bayes factor by quadrature for every scale at
# once: the moments of the series are taken once, and the model without
# effect, which no scale changes, is integrated once.
level_quad_scales <- function(series, st, scales, shape) {
  lay <- quad_layout(series)
  q <- native_quad_level_scales(lay$y, lay$units, contrast_of(lay$phase), scales, shape,
                                st$rel_tol)
  not_converged_warning(q)
  bf <- bf_row("effect", "d != 0", "d = 0", q$log_ml - q$log_ml_null,
               q$rel_error + q$rel_error_null, "point")
  cbind(scale = scales, bf[, c("test", "h1", "h0", "log_bf10", "bf10", "bf01", "se_log_bf")],
        theta_shape1 = shape[1L], theta_shape2 = shape[2L])
}

#' @rdname bf_robustness
#' @param x Result of `bf_robustness()`.
#' @param own_scale Prior scale of the original analysis, marked by a dashed
#'   vertical line and named in the legend (`NULL`: none). By default the
#'   analysis' own scale of what the grid varied (attribute `"prior_scale"`):
#'   for the trend model with `which = "both"` its level and slope scales
#'   (one line if they are equal).
#' @param ... Further graphical parameters.
#' @return `plot()` returns `x` invisibly.
#' @export
plot.quenby_robustness <- function(x, own_scale = attr(x, "prior_scale"), ...) {
  rd <- robustness_drawing(x, own_scale)
  ylim <- rd$ylim
  op <- graphics::par(mar = pmax(graphics::par("mar"), c(0, 0, 0, 4.5)),
                      cex = graphics::par("cex") * figure_scale())
  on.exit(graphics::par(op), add = TRUE)
  graphics::plot(NA, xlim = rd$xlim, ylim = ylim, log = "x",
                 xlab = "prior scale (Cauchy) of the standardised effect",
                 ylab = "log BF10 (natural logarithm)",
                 main = "Bayes factor against prior scale", ...)
  # Evidence bounds of bf_evidence(), labelled on the right by their BF10.
  graphics::abline(h = 0, col = "grey50")
  graphics::abline(h = log(rd$bounds), lty = 3, col = "grey70")
  graphics::axis(4, at = log(c(rd$bounds, 1)), las = 1, cex.axis = 0.75,
                 labels = c(names(rd$bounds), "1"))
  graphics::mtext("BF10 (dotted: evidence bounds, ?bf_evidence)", side = 4,
                  line = 3, cex = 0.75 * graphics::par("cex"))
  graphics::abline(v = rd$own, lty = 2, col = "steelblue")
  for (i in seq_along(rd$curves)) {
    r <- rd$curves[[i]]
    graphics::lines(r$scale, r$log_bf10, type = "b", pch = 19, col = i, lty = i)
    # error bars too short to see (an integration bound) are not drawn
    ok <- !is.na(r$se_log_bf) & 4 * r$se_log_bf > 1e-3 * diff(graphics::par("usr")[3:4])
    if (any(ok))
      graphics::arrows(r$scale[ok], r$log_bf10[ok] - 2 * r$se_log_bf[ok], r$scale[ok],
                       r$log_bf10[ok] + 2 * r$se_log_bf[ok], angle = 90, code = 3,
                       length = 0.03, col = i)
  }
  lg <- rd$legend
  graphics::legend("top", bty = "n", cex = 0.8, ncol = 2L, legend = lg$legend, col = lg$col,
                   lty = lg$lty, pch = lg$pch)
  invisible(x)
}

# What the robustness plot draws: one curve per test and prior of theta
# (its rows), the limits (room for the legend above the curves), the
# evidence bounds within them (named by their BF10), the dashed lines at the
# analysis' own scales (`own`, empty for none) and the legend's entries.
robustness_drawing <- function(x, own_scale) {
  shapes <- sprintf("Beta(%s, %s)", format(x$theta_shape1), format(x$theta_shape2))
  if (length(unique(shapes)) > 1L) x$test <- paste0(x$test, ", theta ~ ", shapes)
  tests <- unique(x$test)
  se <- ifelse(is.na(x$se_log_bf), 0, x$se_log_bf)
  ylim <- range(x$log_bf10 - 2 * se, x$log_bf10 + 2 * se, log(c(1 / 10, 10)), finite = TRUE)
  ylim[2L] <- ylim[2L] + 0.25 * diff(ylim)
  bounds <- c(`1/100` = 1 / 100, `1/30` = 1 / 30, `1/10` = 1 / 10, `1/3` = 1 / 3, `3` = 3,
              `10` = 10, `30` = 30, `100` = 100)
  own <- if (is.null(own_scale)) numeric(0) else own_scale
  has <- length(own) > 0L
  list(curves = lapply(tests, function(t) {
         r <- x[x$test == t, ]
         list(test = t, scale = r$scale, log_bf10 = r$log_bf10, se_log_bf = r$se_log_bf)
       }),
       xlim = range(x$scale, own), ylim = ylim,
       bounds = bounds[log(bounds) >= ylim[1L] & log(bounds) <= ylim[2L]], own = own,
       legend = list(legend = c(tests, if (has) sprintf("the analysis' scale (%s)",
                                                         paste(format(own), collapse = ", "))),
                     col = c(seq_along(tests), if (has) "steelblue"),
                     lty = c(seq_along(tests), if (has) 2),
                     pch = c(rep(19, length(tests)), if (has) NA)))
}

# The pairs of Beta shapes of theta to try, one per row; the analysis' own
# when none are given.
check_theta_shapes <- function(theta_shapes, st) {
  if (is.null(theta_shapes)) return(matrix(st$theta_shape, 1L))
  if (is.list(theta_shapes)) {
    if (!length(theta_shapes) || !all(vapply(theta_shapes, length, 0L) == 2L))
      stop("`theta_shapes` must be a list of pairs of Beta shapes", call. = FALSE)
    theta_shapes <- do.call(rbind, lapply(theta_shapes, as.numeric))
  }
  if (!is.matrix(theta_shapes) || ncol(theta_shapes) != 2L || !nrow(theta_shapes))
    stop("`theta_shapes` must be a list of pairs or a two-column matrix", call. = FALSE)
  t(apply(theta_shapes, 1L, check_theta_shape, method = st$method))
}

#' @export
print.quenby_robustness <- function(x, ...) {
  cat(sprintf("Bayes factors over prior scales (%s model, %s method)\n",
              attr(x, "model"), attr(x, "method")))
  df <- data.frame(scale = x$scale, test = x$test, theta_prior = sprintf(
                     "Beta(%s, %s)", format(x$theta_shape1), format(x$theta_shape2)), BF10 = fmt_bf(x$bf10),
                   BF01 = fmt_bf(x$bf01),
                   `log BF10` = formatC(x$log_bf10, digits = 2L, format = "f"),
                   se = formatC(x$se_log_bf, digits = 3L, format = "g"),
                   check.names = FALSE)
  kind <- error_kinds[[if (identical(attr(x, "method"), "quadrature")) "integration"
                       else "monte_carlo"]]
  names(df)[names(df) == "se"] <- kind[["header"]]
  print(df, right = FALSE, row.names = FALSE)
  cat(kind[["note"]], "\n", sep = "")
  invisible(x)
}
