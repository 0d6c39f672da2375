# The report of an analysis: a table a journal accepts, and a sentence.

# The name of the error column of a report table: the integration's error
# bound or the sampling methods' Monte Carlo standard error of log BF10.
error_column <- function(fit)
  if (error_kind(fit) == "integration") "error_bound" else "mcse"

# The effect a test of the table is about (a row of the posterior summary),
# NA for the joint test of the trend model.
tested_effect <- function(test, trend) {
  if (!trend) return(rep("effect", length(test)))
  ifelse(grepl("^level", test) & test != "level & slope", "effect_level",
         ifelse(grepl("^slope", test), "effect_slope", NA_character_))
}

# The report table of one fit: one row per row of its Bayes factor table,
# the primary test first (rows = "all"), or only the tests of each effect
# against none (rows = "effects": "effect", or "level change" and "slope
# change"). Every row carries the Bayes factor with its error (named for
# its kind) and evidence category, the observed and missing counts per
# phase, the posterior of the effect the row tests (standardised and, where
# it is available, in raw units), the priors, the time unit and theta's
# posterior.
fit_table <- function(fit, case = NULL, rows = c("all", "effects")) {
  rows <- match.arg(rows)
  s <- fit$series
  st <- fit$settings
  trend <- inherits(fit, "quenby_trend")
  bf <- fit$bf
  if (rows == "effects") {
    bf <- bf[bf$test %in% (if (trend) c("level change", "slope change") else "effect"), ,
             drop = FALSE]
  } else {
    first <- bf$test %in% primary_test(fit)
    bf <- bf[c(which(first), which(!first)), , drop = FALSE]
  }
  sm <- summary(fit)
  post <- sm$posterior
  raw_rows <- c(effect = "delta", effect_level = "level_change", effect_slope = "slope_change")
  es <- sm$effect_scales
  eff <- tested_effect(bf$test, trend)
  pick <- function(tab, rowname, cols) {
    if (is.null(tab) || is.na(rowname) || !rowname %in% rownames(tab))
      return(rep(NA_real_, length(cols)))
    unname(unlist(tab[rowname, cols]))
  }
  d <- t(vapply(eff, function(e) pick(post, e, c("mean", "lower95", "upper95")), numeric(3)))
  raw <- t(vapply(eff, function(e) pick(es, if (is.na(e)) NA else raw_rows[[e]],
                                        c("mean", "lower95", "upper95")), numeric(3)))
  th <- pick(post, "theta", c("mean", "lower95", "upper95"))
  n <- phase_counts(s)
  k <- nrow(bf)
  out <- data.frame(case = rep(if (is.null(case)) NA_character_ else case, k),
                    test = bf$test, h1 = bf$h1, h0 = bf$h0,
                    bf10 = bf$bf10, bf01 = bf$bf01, log_bf10 = bf$log_bf10,
                    error = bf$se_log_bf, evidence = bf_evidence_or_na(bf$log_bf10),
                    n_baseline = rep(n[["n_baseline"]], k),
                    missing_baseline = rep(n[["missing_baseline"]], k),
                    n_treatment = rep(n[["n_treatment"]], k),
                    missing_treatment = rep(n[["missing_treatment"]], k),
                    phases = paste(if (is.null(s$run_labels)) s$labels else s$run_labels,
                                   collapse = " "),
                    d_mean = d[, 1L], d_lower95 = d[, 2L], d_upper95 = d[, 3L],
                    raw_mean = raw[, 1L], raw_lower95 = raw[, 2L], raw_upper95 = raw[, 3L],
                    prior_scale = st$prior_scale,
                    prior_scale_slope = if (trend) st$prior_scale_slope else NA_real_,
                    time_unit = if (is.null(s$time_unit_label)) NA_character_
                                else s$time_unit_label,
                    theta_shape1 = st$theta_shape[1L], theta_shape2 = st$theta_shape[2L],
                    theta_mean = th[1L], theta_lower95 = th[2L], theta_upper95 = th[3L],
                    method = st$method, stringsAsFactors = FALSE)
  out$n_baseline <- as.integer(out$n_baseline)
  out$missing_baseline <- as.integer(out$missing_baseline)
  out$n_treatment <- as.integer(out$n_treatment)
  out$missing_treatment <- as.integer(out$missing_treatment)
  if (!trend) out$prior_scale_slope <- NULL
  names(out)[names(out) == "error"] <- error_column(fit)
  rownames(out) <- NULL
  out
}

bf_evidence_or_na <- function(log_bf10) {
  out <- rep(NA_character_, length(log_bf10))
  ok <- !is.na(log_bf10)
  if (any(ok)) out[ok] <- bf_evidence(log_bf10[ok], log = TRUE)
  out
}

#' The report table of an analysis
#'
#' One row per Bayes factor of the analysis (every row of its `bf` table,
#' the primary test first: the level change `effect` of [level_change_bf()],
#' the joint test `level & slope` of [trend_change_bf()]; for several cases,
#' per case and per combined Bayes factor). Columns:
#' * `test`, `h1`, `h0`: the test and its two hypotheses, as in `print()`;
#' * `bf10`, `bf01`, `log_bf10`: the Bayes factor, its inverse and its natural
#'   logarithm;
#' * `error_bound` (deterministic integration: a bound on the integration
#'   error of `log_bf10`) or `mcse` (the sampling methods: the Monte Carlo
#'   standard error of `log_bf10`), and `evidence`, the category of
#'   [bf_evidence()];
#' * `n_baseline`, `missing_baseline`, `n_treatment`, `missing_treatment`: the
#'   observed values of each phase and, beside them, its sessions whose value
#'   is missing; `phases`: the phase sequence;
#' * `d_mean`, `d_lower95`, `d_upper95`: the posterior mean and 95% credible
#'   interval of the standardised effect the row tests, and `raw_mean`,
#'   `raw_lower95`, `raw_upper95` the same in the outcome's units (from the
#'   Gibbs sampler's draws or integrated for the quadrature, see
#'   `effect_scales` in [summary.quenby_fit()]; the slope change per time
#'   unit; not for the Monte Carlo method, which draws no posterior, nor for
#'   the trend model's joint test, which is about two effects);
#' * `prior_scale` (and `prior_scale_slope` for the trend model, per time
#'   unit), `time_unit`, `theta_shape1`, `theta_shape2`: the priors and the
#'   unit of time they refer to;
#' * `theta_mean`, `theta_lower95`, `theta_upper95`: the posterior of the
#'   autocorrelation; `method`.
#'
#' @param x Result of [level_change_bf()] or [trend_change_bf()].
#' @param row.names,optional Ignored (for the generic).
#' @param ... Ignored.
#' @return A data frame.
#' @examples
#' fit <- level_change_bf(score ~ phase, data = quenby_example)
#' tab <- as.data.frame(fit)
#' tab[, c("test", "bf10", "error_bound", "evidence", "n_baseline", "missing_baseline")]
#' @export
as.data.frame.quenby_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- fit_table(x)
  out$case <- NULL
  out
}

method_names <- c(quadrature = "deterministic integration", gibbs = "Gibbs sampling (Savage-Dickey)",
                  mc = "Monte Carlo marginal likelihoods")

# Numbers of a report to `digits` significant digits, as a reader writes
# them: no trailing decimal point ("116", not "116."), no exponent between
# 1e-4 and 1e6 (and "0" for 0), "" for NA.
fmt_report <- function(x, digits = 3L) {
  out <- rep("", length(x))
  ok <- !is.na(x)
  v <- x[ok]
  big <- is.finite(v) & v != 0 & (abs(v) >= 1e6 | abs(v) < 1e-4)
  o <- character(length(v))
  o[!big] <- sub("\\.$", "", formatC(signif(v[!big], digits), digits = digits,
                                     format = "fg", flag = "#"))
  o[big] <- sub("\\.e", "e", formatC(v[big], digits = digits - 1L, format = "e"))
  o[is.finite(v) & v == 0] <- "0"
  o[is.infinite(v)] <- ifelse(v[is.infinite(v)] > 0, "Inf", "-Inf")
  out[ok] <- o
  out
}

# Whole numbers (counts) as integers, "" for NA.
fmt_count <- function(x) ifelse(is.na(x), "", format(as.integer(round(x)), trim = TRUE))

# What the test of a report row asks, for its sentence.
test_question <- function(test, h1, h0) {
  what <- switch(test, effect = "a change in level",
                 "level change" = "a level change whatever the slope change",
                 "slope change" = "a slope change whatever the level change",
                 "level & slope" = "a change in level or slope",
                 "level alone" = "a level change alone",
                 "slope alone" = "a slope change alone",
                 NULL)
  if (is.null(what)) sprintf("%s against %s", h1, h0)
  else sprintf("%s (%s against %s)", what, h1, h0)
}

# The report of one fit: the lines above the table (what was analysed,
# how, the data, priors and time unit), the table's shown columns and the
# sentences, all from the report table `tab` and the fit.
single_report <- function(fit, tab, digits) {
  s <- fit$series
  st <- fit$settings
  trend <- st$model == "trend"
  err <- error_column(fit)
  err_name <- if (err == "error_bound") "integration error bound" else "MCSE"
  f <- function(v) fmt_report(v, digits)
  head <- c(paste(if (trend) "Level and trend change" else "Level change",
                  "between phases, AR(1) errors"),
            method_line(fit),
            series_line(s),
            prior_line(st, s), time_line(s, st$model))
  shown <- tab[, c("test", "h1", "h0", "bf10", "bf01", "log_bf10", err, "evidence")]
  shown[[err]] <- fmt_report(shown[[err]], min(2L, digits))
  for (col in c("bf10", "bf01", "log_bf10")) shown[[col]] <- f(shown[[col]])
  shown$evidence <- evidence_short(tab$log_bf10)
  # the posterior of each effect once (rows of the effects' own tests)
  effects <- if (trend) c(effect_level = "level change", effect_slope = "slope change")
             else c(effect = "change in level")
  at <- match(names(effects), tested_effect(tab$test, trend))
  post <- tab[at, c("d_mean", "d_lower95", "d_upper95", "raw_mean", "raw_lower95",
                    "raw_upper95")]
  post <- data.frame(effect = names(effects), lapply(post, f), check.names = FALSE,
                     stringsAsFactors = FALSE)
  filled <- vapply(post, function(v) any(nzchar(v)), NA)
  post <- if (any(filled[-1L])) post[, filled, drop = FALSE] else NULL
  bf_sentence <- function(i) {
    r <- tab[i, ]
    sprintf("%s Bayes factor for %s was BF10 = %s (log BF10 = %s, %s %s; %s).",
            if (i == 1L) "The primary" else "The", test_question(r$test, r$h1, r$h0),
            f(r$bf10), f(r$log_bf10), err_name, fmt_report(r[[err]], min(2L, digits)),
            if (is.na(r$evidence)) "no category" else r$evidence)
  }
  sentences <- vapply(seq_len(nrow(tab)), bf_sentence, "")
  for (e in names(effects)) {
    i <- match(e, tested_effect(tab$test, trend))
    r <- tab[i, ]
    if (is.na(r$d_mean)) next
    what <- effects[[e]]
    if (e == "effect_slope") what <- paste(what, per_unit(s))
    sen <- sprintf("The standardised %s had posterior mean %s (95%% CrI [%s, %s])",
                   what, f(r$d_mean), f(r$d_lower95), f(r$d_upper95))
    if (!is.na(r$raw_mean))
      sen <- paste0(sen, sprintf(", in the outcome's units %s (95%% CrI [%s, %s])",
                                 f(r$raw_mean), f(r$raw_lower95), f(r$raw_upper95)))
    sentences <- c(sentences, paste0(sen, "."))
  }
  priors <- if (trend)
    sprintf("Cauchy priors of scale %s on the standardised level change and %s on the standardised slope change %s",
            format_num(st$prior_scale), format_num(st$prior_scale_slope), per_unit(s))
  else sprintf("a Cauchy prior of scale %s on the standardised change in level",
               format_num(st$prior_scale))
  theta <- if (is.na(tab$theta_mean[1L])) "" else
    sprintf(" (posterior mean %s, 95%% CrI [%s, %s])", f(tab$theta_mean[1L]),
            f(tab$theta_lower95[1L]), f(tab$theta_upper95[1L]))
  n <- tab[1L, ]
  sentences <- c(sentences, sprintf(paste(
    "The analysis used %s and a Beta(%s, %s) prior on the AR(1) autocorrelation%s,",
    "with one AR(1) step %s; the %s phase had %s observed values (%s missing), the %s phase",
    "%s (%s missing); computed by %s."),
    priors, format_num(st$theta_shape[1L]), format_num(st$theta_shape[2L]), theta,
    per_unit(s), s$labels[1L], fmt_count(n$n_baseline), fmt_count(n$missing_baseline),
    s$labels[2L], fmt_count(n$n_treatment), fmt_count(n$missing_treatment),
    switch(st$method,
           quadrature = sprintf("deterministic integration (relative tolerance %s)",
                                format(st$rel_tol)),
           gibbs = sprintf("Gibbs sampling (Savage-Dickey; %d chain%s of %d sweeps)", st$chains,
                           if (st$chains == 1L) "" else "s", st$iterations),
           mc = sprintf("Monte Carlo marginal likelihoods (%d draws)", st$iterations))))
  # the reliability warnings of the analysis, where the numbers are read
  if (length(fit$caution))
    sentences <- c(sentences, paste0("Caution: ", fit$caution, "."))
  list(head = head, shown = shown, posterior = post, sentences = sentences)
}

#' Write the report of an analysis
#'
#' Writes the report of an analysis as text, Markdown or CSV. Text and
#' Markdown open with what was analysed and how (method, the observed and
#' missing values per phase, the priors and the time unit they refer to),
#' then give the table of [as.data.frame.quenby_fit()] (every Bayes factor,
#' the primary test first, with its error, evidence category and the
#' posterior of the effect it tests) and one sentence per Bayes factor,
#' generated from the numbers, followed by the posterior of the effects and
#' a sentence on the priors, data and method, and then the table of the
#' phases ([phase_table()]) and the non-overlap indices ([nonoverlap()]).
#' CSV writes the whole table.
#'
#' The error is named for its kind: the bound on the integration error of
#' log BF10 for deterministic integration, the Monte Carlo standard error
#' (MCSE) for the sampling methods. The reliability warnings of a sampling
#' run (a Bayes factor carried by a few sweeps or draws) close the report as
#' "Caution:" sentences, as they close the printed result.
#'
#' @param fit Result of [level_change_bf()] or [trend_change_bf()], for one
#'   or several cases.
#' @param format `"text"`, `"markdown"` or `"csv"`.
#' @param file Path to write to; `NULL` (default) prints to the console.
#' @param digits Significant digits of the numbers in text and Markdown (a
#'   whole number from 1 to 15).
#' @return The report's lines (invisibly); for `"csv"` the table.
#' @examples
#' fit <- trend_change_bf(score ~ phase, data = quenby_example, time = "time")
#' quenby_report(fit)
#' quenby_report(fit, format = "markdown", digits = 2)
#' quenby_report(fit, format = "csv", file = tempfile(fileext = ".csv"))
#' @export
quenby_report <- function(fit, format = c("text", "markdown", "csv"), file = NULL,
                          digits = 3L) {
  format <- match.arg(format)
  if (!inherits(fit, c("quenby_fit", "quenby_cases")))
    stop("`fit` must be a result of level_change_bf() or trend_change_bf()", call. = FALSE)
  digits <- check_digits(digits)
  if (!is.null(file) && (!is.character(file) || length(file) != 1L || is.na(file) ||
                         !nzchar(file)))
    stop("`file` must be NULL (print to the console) or the path of one file", call. = FALSE)
  tab <- as.data.frame(fit)
  if (format == "csv") {
    utils::write.csv(tab, if (is.null(file)) stdout() else file, row.names = FALSE)
    return(invisible(tab))
  }
  md_table <- function(shown) c(
    paste0("| ", paste(names(shown), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(shown)), collapse = "|"), "|"),
    apply(shown, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
  txt_table <- function(shown)
    utils::capture.output(print(shown, row.names = FALSE, right = FALSE))
  table_lines <- if (format == "markdown") md_table else txt_table
  if (inherits(fit, "quenby_fit")) {
    rep <- single_report(fit, tab, digits)
    body <- c(if (format == "markdown") paste0(rep$head, "  ") else rep$head, "",
              table_lines(rep$shown),
              if (!is.null(rep$posterior))
                c("", "Posterior of the effects (d: standardised; raw: the outcome's units)",
                  if (format == "markdown") "", table_lines(rep$posterior)))
    sentences <- rep$sentences
  } else {
    rep <- cases_report_parts(fit, tab, digits)
    body <- table_lines(rep$shown)
    sentences <- rep$sentences
  }
  lines <- if (format == "markdown") c(body, "", paste0("- ", sentences))
           else c(body, "", strwrap(sentences, width = 78, exdent = 2))
  lines <- c(lines, descriptive_report(fit, format, digits))
  if (is.null(file)) cat(lines, sep = "\n") else writeLines(lines, file)
  invisible(lines)
}
