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
#'   `"both"` (level and slope change alike), `"level"` or `"slope"`.
#' @param seed Optional seed for [set.seed()] before each run.
#' @param progress Show a text progress bar for each run.
#' @return A data frame of class `quenby_robustness` with one row per scale
#'   and test (the tests of an effect against none): `scale`, `test`, `h1`,
#'   `h0`, `log_bf10`, `bf10`, `bf01`, `se_log_bf`. Its `plot()` method draws
#'   log BF10 against the scale with the conventional evidence bounds 3 and
#'   10 (either way).
#' @examples
#' set.seed(5)
#' fit <- level_change_bf(score ~ phase, data = quenby_example, method = "mc",
#'                        iterations = 300, progress = FALSE)
#' rob <- bf_robustness(fit, scales = c(0.25, 0.5, 1))
#' rob
#' plot(rob)
#' @export
bf_robustness <- function(object, scales = c(0.1, 0.2, 0.3, 0.5, 0.707, 1, 1.5, 2),
                          which = c("both", "level", "slope"), seed = NULL,
                          progress = FALSE) {
  if (!inherits(object, "quenby_fit"))
    stop("'object' must be a result of level_change_bf() or trend_change_bf()",
         call. = FALSE)
  which <- match.arg(which)
  if (!is.numeric(scales) || !length(scales) || anyNA(scales) || any(scales <= 0))
    stop("'scales' must be positive numbers", call. = FALSE)
  st <- object$settings
  st$progress <- isTRUE(progress)
  start <- if (is.null(seed)) current_seed() else NULL
  rows <- lapply(scales, function(r) {
    if (is.null(seed)) restore_seed(start) else set.seed(seed)
    s <- st
    if (st$model == "level" || which %in% c("both", "level")) s$prior_scale <- r
    if (st$model == "trend" && which %in% c("both", "slope")) s$prior_scale_slope <- r
    fit <- if (st$model == "level") fit_level(object$series, s)
           else fit_trend(object$series, s)
    bf <- fit$bf[fit$bf$kind == "point", , drop = FALSE]
    cbind(scale = r, bf[, c("test", "h1", "h0", "log_bf10", "bf10", "bf01", "se_log_bf")])
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  attr(out, "model") <- st$model
  attr(out, "method") <- st$method
  class(out) <- c("quenby_robustness", "data.frame")
  out
}

#' @rdname bf_robustness
#' @param x Result of `bf_robustness()`.
#' @param ... Further graphical parameters.
#' @export
plot.quenby_robustness <- function(x, ...) {
  tests <- unique(x$test)
  lo <- x$log_bf10 - 2 * ifelse(is.na(x$se_log_bf), 0, x$se_log_bf)
  hi <- x$log_bf10 + 2 * ifelse(is.na(x$se_log_bf), 0, x$se_log_bf)
  ylim <- range(lo, hi, log(c(1 / 10, 10)), finite = TRUE)
  graphics::plot(NA, xlim = range(x$scale), ylim = ylim, log = "x",
                 xlab = "prior scale (Cauchy)", ylab = "log BF10",
                 main = "Bayes factor against prior scale", ...)
  graphics::abline(h = 0, col = "grey50")
  graphics::abline(h = log(c(3, 10, 1 / 3, 1 / 10)), lty = 3, col = "grey70")
  for (i in seq_along(tests)) {
    r <- x[x$test == tests[i], ]
    graphics::lines(r$scale, r$log_bf10, type = "b", pch = 19, col = i, lty = i)
    ok <- !is.na(r$se_log_bf) & r$se_log_bf > 0
    if (any(ok))
      graphics::arrows(r$scale[ok], r$log_bf10[ok] - 2 * r$se_log_bf[ok], r$scale[ok],
                       r$log_bf10[ok] + 2 * r$se_log_bf[ok], angle = 90, code = 3,
                       length = 0.03, col = i)
  }
  graphics::legend("topright", legend = tests, col = seq_along(tests),
                   lty = seq_along(tests), pch = 19, bty = "n", cex = 0.8)
  invisible(x)
}

#' @export
print.quenby_robustness <- function(x, ...) {
  cat(sprintf("Bayes factors over prior scales (%s model, %s method)\n",
              attr(x, "model"), attr(x, "method")))
  df <- data.frame(scale = x$scale, test = x$test, BF10 = fmt_bf(x$bf10),
                   BF01 = fmt_bf(x$bf01),
                   `log BF10` = formatC(x$log_bf10, digits = 2L, format = "f"),
                   MCSE = formatC(x$se_log_bf, digits = 3L, format = "f"),
                   check.names = FALSE)
  print(df, right = FALSE, row.names = FALSE)
  invisible(x)
}
