# Print, summary, table, report and robustness of a several-case analysis
# (class quenby_cases, from level_change_bf() or trend_change_bf()).

# The primary test of a several-case analysis: the average effect of the
# random-effects model for the level model; the joint common change for the
# trend model.
cases_primary <- function(x) if (x$model == "level") "average effect" else
  "common level & slope"

# The tests of one case shown in the several-case tables.
case_tests <- function(model) if (model == "level") "effect" else
  c("level change", "slope change", "level & slope")

cases_prior_line <- function(x) {
  st <- x$settings
  if (x$model == "level")
    sprintf(paste("Priors: d_i ~ N(mu, tau^2) across cases, mu ~ Cauchy(0, %s),",
                  "tau ~ half-Cauchy(0, %s), theta ~ Beta(%s, %s) per case"),
            format(st$prior_scale), format(st$heterogeneity_scale),
            format(st$theta_shape[1L]), format(st$theta_shape[2L]))
  else prior_line(st)
}

# Observed and missing values per phase of every case (NA for a case that
# could not be analysed).
case_counts <- function(x) {
  t(vapply(x$fits, function(f) {
    if (is.character(f)) return(rep(NA_integer_, 4L))
    s <- f$series
    obs <- !is.na(s$y)
    as.integer(c(sum(obs & s$phase == 0L), sum(!obs & s$phase == 0L),
                 sum(obs & s$phase == 1L), sum(!obs & s$phase == 1L)))
  }, integer(4)))
}

#' Print, summarise and tabulate a several-case analysis
#'
#' `print()` shows the method and the priors as for one case, the baseline
#' label of all cases, each case's primary Bayes factor with its evidence
#' category, and the combined rows, the primary test of a several-case
#' analysis (`"average effect"` for the level model, `"common level &
#' slope"` for the trend model) marked with `*` and restated under the
#' table; then the posterior of the mean effect `mu`, the heterogeneity
#' `tau` and each case's shrunken effect `d_i` (level model). `summary()`
#' adds every case's full table of Bayes factors. `as.data.frame()` gives the
#' narrow table of [quenby_report()]: one row per case and tested effect,
#' then the combined rows: `case`, `test`, the observed values per phase with
#' the missing ones beside them (`n_baseline`, `missing_baseline`,
#' `n_treatment`, `missing_treatment`; the combined rows sum over the cases
#' analysed), the standardised effect's posterior mean and 95% interval
#' (`effect`, `lower95`, `upper95`: a case's own posterior, `mu` for
#' `"average effect"`, `tau` for `"heterogeneity"`, the common effect for
#' the common rows), `bf10`, `log_bf10`, `se_log_bf` and `evidence`.
#'
#' @param x,object Result of [level_change_bf()] or [trend_change_bf()] for
#'   several cases.
#' @param digits Significant digits of the posterior summaries.
#' @param primary The test to mark as primary (a combined row's `test`).
#' @param row.names,optional Ignored (for the generic).
#' @param ... Not used.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `summary.quenby_cases`; `as.data.frame()` a data frame.
#' @name quenby_cases
NULL

#' @rdname quenby_cases
#' @export
print.quenby_cases <- function(x, digits = 3, primary = cases_primary(x), ...) {
  cases_header(x)
  cat("\n")
  cases_tables(x, primary, all_rows = FALSE)
  cases_posterior(x, digits)
  invisible(x)
}

cases_header <- function(x) {
  what <- if (x$model == "level") "Level change" else "Level and trend change"
  cat(sprintf("%s between phases, AR(1) errors, %d cases\n", what, length(x$fits)))
  st <- x$settings
  cat(method_line(x), if (st$method != "quadrature")
    " per case; the combined rows by deterministic integration", "\n", sep = "")
  if (!is.null(x$baseline)) cat(sprintf("Baseline: phase \"%s\" in every case\n", x$baseline))
  cat(cases_prior_line(x), "\n", sep = "")
}

# The cases' rows (their primary test, or all with all_rows) and the
# combined rows, as format_bf_table() prints them.
cases_tables <- function(x, primary, all_rows = FALSE) {
  bf <- x$bf
  kind <- if (x$settings$method == "quadrature") "integration" else "monte_carlo"
  cases <- bf[bf$case != "combined", , drop = FALSE]
  own <- if (x$model == "level") "effect" else "level & slope"
  if (!all_rows) cases <- cases[is.na(cases$test) | cases$test == own, , drop = FALSE]
  n <- case_counts(x)
  cat(sprintf("Cases (%s)\n", if (all_rows) "every test" else
    sprintf("each case's test '%s'", own)))
  ok <- !is.na(cases$test)
  shown <- cases[ok, , drop = FALSE]
  who <- cases$case[ok]
  shown$test <- make.unique(paste(who, shown$test))  # unique row names
  tab <- format_bf_table(shown, kind)
  rownames(tab) <- make.unique(if (all_rows) paste(who, cases$test[ok], sep = ": ") else who)
  counts <- n[who, , drop = FALSE]
  tab <- cbind(n = sprintf("%d/%d", counts[, 1L], counts[, 3L]),
               missing = sprintf("%d/%d", counts[, 2L], counts[, 4L]), tab[, -(1:2)])
  print(tab, right = FALSE)
  if (any(!ok))
    cat(sprintf("  %s: not analysed (%s)\n", cases$case[!ok], cases$note[!ok]), sep = "")
  cat("n, missing: observed and missing values in the baseline/treatment phase\n")
  comb <- bf[bf$case == "combined", , drop = FALSE]
  if (nrow(comb)) {
    cat(sprintf("\nCombined across the %s\n", comb$note[1L]))
    print(format_bf_table(comb, "integration", primary), right = FALSE)
    top <- comb[comb$test %in% primary, , drop = FALSE]
    if (nrow(top))
      cat(sprintf("\n* Primary test: BF10 = %s (%s against %s), %s.\n", fmt_bf(top$bf10[1L]),
                  top$h1[1L], top$h0[1L], bf_evidence(top$log_bf10[1L], log = TRUE)))
    if (x$model == "level")
      cat("average effect: is there an effect on average? heterogeneity: do the cases'",
          "effects differ?\ncommon effect: one effect shared by all; all cases: does every",
          "case show an effect?\neach case: the product of the cases' own Bayes factors",
          "(an effect of its own in each case\nagainst none in any). See ?quenby_designs.\n")
  }
  cat("BF10 > 1 favours H1, BF01 = 1/BF10 > 1 favours H0.\n",
      error_kinds[[kind]][["note"]], "\n", evidence_scale_note, "\n", sep = "")
}

cases_posterior <- function(x, digits) {
  f <- function(v) format(v, digits = digits)
  line <- function(nm, p) cat(sprintf("  %s: posterior mean %s, sd %s, 95%% interval [%s, %s]\n",
                                      nm, f(p[["mean"]]), f(p[["sd"]]), f(p[["lower95"]]),
                                      f(p[["upper95"]])))
  if (!is.null(x$random)) {
    cat("\nRandom effects (standardised by each case's innovation sd):\n")
    line("mu (mean effect)", x$random$random$mu)
    line("tau (sd of the effects)", x$random$random$tau)
    cat("Each case's effect d_i, shrunken towards mu:\n")
    p <- x$random$random$cases
    for (nm in rownames(p)) line(nm, p[nm, ])
    line("common d (tau = 0)", x$random$posterior)
  } else if (!is.null(x$common) && is.matrix(x$common$posterior)) {
    p <- x$common$posterior
    cat("\nCommon effects (both in the model):\n")
    for (e in rownames(p)) line(e, p[e, ])
  }
}

#' @rdname quenby_cases
#' @export
summary.quenby_cases <- function(object, ...) {
  structure(list(fit = object), class = "summary.quenby_cases")
}

#' @rdname quenby_cases
#' @export
print.summary.quenby_cases <- function(x, digits = 3, ...) {
  fit <- x$fit
  cases_header(fit)
  cat("\n")
  cases_tables(fit, cases_primary(fit), all_rows = TRUE)
  cases_posterior(fit, digits)
  invisible(x)
}

#' @rdname quenby_cases
#' @export
as.data.frame.quenby_cases <- function(x, row.names = NULL, optional = FALSE, ...) {
  n <- case_counts(x)
  tests <- case_tests(x$model)
  effect_of <- c(effect = "effect", "level change" = "effect_level",
                 "slope change" = "effect_slope")
  rows <- lapply(names(x$fits), function(id) {
    f <- x$fits[[id]]
    base <- data.frame(case = id, n_baseline = n[id, 1L], missing_baseline = n[id, 2L],
                       n_treatment = n[id, 3L], missing_treatment = n[id, 4L],
                       stringsAsFactors = FALSE)
    if (is.character(f))
      return(cbind(base, test = NA_character_, effect = NA_real_, lower95 = NA_real_,
                   upper95 = NA_real_, bf10 = NA_real_, log_bf10 = NA_real_,
                   se_log_bf = NA_real_))
    post <- case_posterior(x, id)
    do.call(rbind, lapply(tests, function(t) {
      b <- f$bf[f$bf$test == t, ]
      e <- effect_of[t]
      p <- if (!is.na(e) && !is.null(post) && e %in% rownames(post))
        unlist(post[e, c("mean", "lower95", "upper95")]) else rep(NA_real_, 3L)
      cbind(base, test = t, effect = p[[1L]], lower95 = p[[2L]], upper95 = p[[3L]],
            bf10 = b$bf10, log_bf10 = b$log_bf10, se_log_bf = b$se_log_bf)
    }))
  })
  tab <- do.call(rbind, rows)
  comb <- x$bf[x$bf$case == "combined", , drop = FALSE]
  if (nrow(comb)) {
    tot <- as.integer(colSums(n, na.rm = TRUE))
    post <- matrix(NA_real_, nrow(comb), 3L)
    put <- function(test, p) post[comb$test == test, ] <<-
      rep(unname(p[c("mean", "lower95", "upper95")]), each = sum(comb$test == test))
    if (!is.null(x$random)) {
      put("average effect", x$random$random$mu)
      put("heterogeneity", x$random$random$tau)
      put("common effect", x$random$posterior)
    } else if (!is.null(x$common) && is.matrix(x$common$posterior)) {
      p <- x$common$posterior
      put("common level change", p["d_level", ])
      put("common slope change", p["d_slope", ])
    }
    tab <- rbind(tab, data.frame(
      case = "combined", n_baseline = tot[[1L]], missing_baseline = tot[[2L]],
      n_treatment = tot[[3L]], missing_treatment = tot[[4L]], test = comb$test,
      effect = post[, 1L], lower95 = post[, 2L], upper95 = post[, 3L], bf10 = comb$bf10,
      log_bf10 = comb$log_bf10, se_log_bf = comb$se_log_bf, stringsAsFactors = FALSE))
  }
  tab$evidence <- bf_evidence_or_na(tab$log_bf10)
  tab <- tab[, c("case", "test", "n_baseline", "missing_baseline", "n_treatment",
                 "missing_treatment", "effect", "lower95", "upper95", "bf10", "log_bf10",
                 "se_log_bf", "evidence")]
  rownames(tab) <- NULL
  tab
}

# The posterior of case `id`'s effects under its own priors (mean, lower95,
# upper95 and more; rows named as summary() names them), or NULL where its
# method gives none: for the level model's quadrature from the case's
# likelihood table of the combined rows (random_effects()), for the Gibbs
# method from the pooled chains, else from summary() of the case's fit.
case_posterior <- function(x, id) {
  f <- x$fits[[id]]
  own <- x$random$own
  if (x$settings$method == "quadrature" && !is.null(own) && id %in% rownames(own))
    return(as.data.frame(own[id, , drop = FALSE], row.names = "effect"))
  if (!is.null(f$chains)) {
    effects <- if (x$model == "level") "effect" else c("effect_level", "effect_slope")
    return(posterior_table(as.matrix(f$chains)[, effects, drop = FALSE]))
  }
  tryCatch(summary(f)$posterior, warning = function(w) NULL)
}

# What each combined test asks, for the report's sentences.
combined_questions <- c(
  "average effect" = "an effect on average across the cases (mean effect mu != 0, the cases' effects d_i ~ N(mu, tau^2)) against none on average",
  "heterogeneity" = "cases whose effects differ (tau > 0) against one effect shared by all cases",
  "common effect" = "one effect shared by all cases against no effect in any case",
  "all cases" = "an effect in every case against not in every case",
  "each case" = "an effect of its own in each case against no effect in any case")

# The sentences of the report of a several-case analysis (quenby_report()
# writes them under the narrow table): one per case and combined row, then
# the priors and methods.
cases_report_sentences <- function(tab, x) {
  f <- function(v, d = 2) formatC(v, digits = d, format = "fg", flag = "#")
  st <- x$settings
  out <- vapply(seq_len(nrow(tab)), function(i) {
    r <- tab[i, ]
    if (is.na(r$test)) return(sprintf("Case %s could not be analysed.", r$case))
    what <- if (r$case == "combined") {
      q <- combined_questions[r$test]
      if (is.na(q)) sprintf("a %s against none", sub("^each case: ", "", r$test)) else q
    } else if (r$test == "effect") "a change in level against no change"
    else sprintf("a %s against none", r$test)
    who <- if (r$case == "combined") sprintf("Across the cases (%s), the", r$test)
           else sprintf("For case %s, the", r$case)
    post <- if (!is.na(r$effect))
      sprintf(" The posterior mean of %s was %s (95%% CrI [%s, %s]).",
              switch(r$test, "average effect" = "the mean effect mu",
                     "heterogeneity" = "the sd tau of the cases' effects",
                     "the standardised effect"),
              f(r$effect), f(r$lower95), f(r$upper95)) else ""
    sprintf("%s Bayes factor for %s was BF10 = %s (log BF10 = %s, error %s; %s).%s",
            who, what, f(r$bf10, 3), f(r$log_bf10, 3),
            formatC(r$se_log_bf, digits = 1, format = "e"),
            bf_evidence(r$log_bf10, log = TRUE), post)
  }, "")
}

# The report of a several-case analysis: its table as shown (counts as
# whole numbers, estimates to `digits`) and a sentence per row.
cases_report_parts <- function(fit, tab, digits) {
  st <- fit$settings
  how <- if (st$method == "quadrature") "All Bayes factors were computed by deterministic integration."
         else sprintf(paste("Each case's Bayes factors were computed by %s, the combined ones by",
                            "deterministic integration."), method_names[[st$method]])
  sentences <- c(cases_report_sentences(tab, fit),
                 sprintf("Priors: %s. %s", sub("^Priors: ", "", cases_prior_line(fit)), how))
  shown <- tab
  num <- vapply(shown, is.numeric, NA)
  counts <- names(shown) %in% c("n_baseline", "missing_baseline", "n_treatment",
                                "missing_treatment")
  shown[num & !counts] <- lapply(shown[num & !counts], fmt_report, digits = digits)
  shown[counts] <- lapply(shown[counts], fmt_count)
  shown[is.na(shown)] <- ""
  list(shown = shown, sentences = sentences)
}

# bf_robustness() of a several-case analysis: the combined rows (and each
# case's own Bayes factor, which the "each case" and "all cases" rows are
# built from) over the grid of prior scales, or with which = "heterogeneity"
# over the grid of heterogeneity_scale. The cases' likelihood tables do not
# depend on either prior and are computed once.
cases_robustness <- function(object, scales, which, theta_shapes) {
  if (!is.null(theta_shapes))
    stop("`theta_shapes` is not available for several cases", call. = FALSE)
  st <- object$settings
  good <- Filter(function(f) !is.character(f), object$fits)
  if (!length(good)) stop("no case could be analysed", call. = FALSE)
  tab <- if (object$model == "level") case_tables(lapply(good, `[[`, "series"), st)
  rows <- lapply(scales, function(r) {
    s <- st
    if (which == "heterogeneity") s$heterogeneity_scale <- r
    else {
      if (object$model == "level" || which %in% c("both", "level")) s$prior_scale <- r
      if (object$model == "trend" && which %in% c("both", "slope")) s$prior_scale_slope <- r
    }
    s$method <- "quadrature"
    s$probabilities <- FALSE
    fit_one <- if (object$model == "level") fit_level else fit_trend
    refit <- lapply(good, function(f) withCallingHandlers(
      fit_one(f$series, s), warning = function(w) invokeRestart("muffleWarning")))
    b <- combined_rows(refit, s, object$model, tab)$bf
    cbind(scale = r, b[, c("test", "h1", "h0", "log_bf10", "bf10", "bf01", "se_log_bf")],
          theta_shape1 = st$theta_shape[1L], theta_shape2 = st$theta_shape[2L])
  })
  out <- robustness_table(do.call(rbind, rows), st, character(0))
  attr(out, "method") <- "quadrature"
  attr(out, "scale_of") <- if (which == "heterogeneity") "heterogeneity_scale" else "prior_scale"
  attr(out, "prior_scale") <- if (which == "heterogeneity") st$heterogeneity_scale
                              else st$prior_scale
  out
}
