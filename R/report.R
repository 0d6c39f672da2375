# The report of an analysis: a table a journal accepts, and a sentence.

# One row per tested effect of a fit: observations per phase, the effect's
# posterior (standardised and, where the sampler gives it, in raw units),
# the primary Bayes factor with its error, the prior scale, theta's posterior.
fit_table <- function(fit, case = NULL) {
  s <- fit$series
  st <- fit$settings
  obs <- !is.na(s$y)
  sm <- summary(fit)
  post <- sm$posterior
  trend <- inherits(fit, "quenby_trend")
  tests <- if (trend) c(effect_level = "level change", effect_slope = "slope change")
           else c(effect = "effect")
  scales <- if (trend) c(st$prior_scale, st$prior_scale_slope) else st$prior_scale
  # the raw-unit rows of the summary (the sampler's draws or the integration)
  raw_rows <- c(effect = "delta", effect_level = "level_change", effect_slope = "slope_change")
  raw_of <- function(eff) {
    es <- sm$effect_scales
    if (is.null(es) || !raw_rows[[eff]] %in% rownames(es)) return(rep(NA_real_, 3L))
    unname(unlist(es[raw_rows[[eff]], c("mean", "lower95", "upper95")]))
  }
  rows <- lapply(seq_along(tests), function(k) {
    eff <- names(tests)[k]
    b <- fit$bf[fit$bf$test == tests[[k]], ]
    p <- if (is.null(post)) rep(NA_real_, 4L) else unname(unlist(post[eff, 1:4]))
    th <- if (is.null(post)) rep(NA_real_, 4L) else unname(unlist(post["theta", 1:4]))
    raw <- raw_of(eff)
    data.frame(case = if (is.null(case)) NA_character_ else case,
               test = tests[[k]],
               n_baseline = sum(obs & s$phase == 0L), n_treatment = sum(obs & s$phase == 1L),
               phases = paste(if (is.null(s$run_labels)) s$labels else s$run_labels,
                              collapse = " "),
               raw_mean = raw[1L], raw_lower95 = raw[2L], raw_upper95 = raw[3L],
               d_mean = p[1L], d_lower95 = p[3L], d_upper95 = p[4L],
               bf10 = b$bf10, log_bf10 = b$log_bf10, se_log_bf = b$se_log_bf,
               prior_scale = scales[k],
               theta_mean = th[1L], theta_lower95 = th[3L], theta_upper95 = th[4L],
               method = st$method, stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

#' The report table of an analysis
#'
#' One row per tested effect (and, for several cases, per case and per
#' combined Bayes factor): observations per phase, the effect in the
#' outcome's raw units (posterior mean and 95% credible interval, from the
#' Gibbs sampler's draws or integrated for the quadrature, see
#' `effect_scales` in [summary.quenby_fit()]; the slope change per time unit;
#' not for the Monte Carlo method, which draws no posterior) and standardised
#' (\eqn{d}), BF10, log BF10 and its
#' error, the prior scale, and the posterior of the autocorrelation theta.
#'
#' @param x Result of [level_change_bf()] or [trend_change_bf()].
#' @param row.names,optional Ignored (for the generic).
#' @param ... Ignored.
#' @return A data frame.
#' @export
as.data.frame.quenby_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- fit_table(x)
  out$case <- NULL
  out
}

method_names <- c(quadrature = "deterministic integration", gibbs = "Gibbs sampling (Savage-Dickey)",
                  mc = "Monte Carlo marginal likelihoods")

# A sentence per row of the report table, from its numbers.
report_sentences <- function(tab, settings) {
  f <- function(v, d = 2) formatC(v, digits = d, format = "fg", flag = "#")
  vapply(seq_len(nrow(tab)), function(i) {
    r <- tab[i, ]
    # the table of one fit has no case column
    who <- if (is.null(r$case) || is.na(r$case)) "" else if (r$case == "combined")
      sprintf("Across the cases (%s), ", r$test) else sprintf("For case %s, ", r$case)
    what <- switch(r$test, effect = "a change in level against no change",
                   "every case" = "a change in level in every case against none in any",
                   "common effect" = "one common change in level against no change",
                   sprintf("a %s against none", sub("^every case: ", "", r$test)))
    post <- if (!is.na(r$d_mean))
      sprintf(" The standardised effect had posterior mean %s (95%% CrI [%s, %s]).",
              f(r$d_mean), f(r$d_lower95), f(r$d_upper95)) else ""
    if (!is.na(r$raw_mean)) {
      raw_what <- switch(r$test, "slope change" = "slope change per time unit",
                         "level change" = "level change", "change in level")
      post <- paste0(post, sprintf(
        " In the outcome's units the %s had posterior mean %s (95%% CrI [%s, %s]).",
        raw_what, f(r$raw_mean), f(r$raw_lower95), f(r$raw_upper95)))
    }
    sprintf(paste0("%s%s Bayes factor for %s was BF10 = %s ",
                   "(log BF10 = %s, error %s; %s), with a Cauchy prior of scale %s on the ",
                   "standardised effect and a Beta(%s, %s) prior on the autocorrelation, ",
                   "computed by %s.%s"),
            who, if (nzchar(who)) "the" else "The", what, f(r$bf10, 3), f(r$log_bf10, 3),
            formatC(r$se_log_bf, digits = 1, format = "e"),
            bf_evidence(r$bf10), f(r$prior_scale), f(settings$theta_shape[1L]),
            f(settings$theta_shape[2L]), method_names[[r$method]], post)
  }, "")
}

#' Write the report of an analysis
#'
#' Writes the table of [as.data.frame.quenby_fit()] as text, Markdown or CSV,
#' followed (text and Markdown) by one report sentence per row, generated
#' from the numbers: the Bayes factor, its error, the priors and the method.
#'
#' @param fit Result of [level_change_bf()] or [trend_change_bf()], for one
#'   or several cases.
#' @param format `"text"`, `"markdown"` or `"csv"`.
#' @param file Path to write to; `NULL` (default) prints to the console.
#' @param digits Significant digits of the numbers in text and Markdown.
#' @return The report's lines (invisibly); for `"csv"` the table.
#' @export
quenby_report <- function(fit, format = c("text", "markdown", "csv"), file = NULL,
                          digits = 3L) {
  format <- match.arg(format)
  if (!inherits(fit, c("quenby_fit", "quenby_cases")))
    stop("`fit` must be a result of level_change_bf() or trend_change_bf()", call. = FALSE)
  tab <- as.data.frame(fit)
  if (format == "csv") {
    utils::write.csv(tab, if (is.null(file)) stdout() else file, row.names = FALSE)
    return(invisible(tab))
  }
  sentences <- if (inherits(fit, "quenby_cases")) cases_report_sentences(tab, fit)
               else report_sentences(tab, fit$settings)
  shown <- tab
  num <- vapply(shown, is.numeric, NA)
  shown[num] <- lapply(shown[num], function(v) ifelse(is.na(v), "",
                                                     formatC(v, digits = digits, format = "g")))
  shown[is.na(shown)] <- ""
  lines <- if (format == "markdown") {
    c(paste0("| ", paste(names(shown), collapse = " | "), " |"),
      paste0("|", paste(rep("---", ncol(shown)), collapse = "|"), "|"),
      apply(shown, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |")),
      "", paste0("- ", sentences))
  } else {
    c(utils::capture.output(print(shown, row.names = FALSE, right = FALSE)), "",
      strwrap(sentences, width = 78, exdent = 2))
  }
  if (is.null(file)) cat(lines, sep = "\n") else writeLines(lines, file)
  invisible(lines)
}
