# Reports, summaries and chains of the analysis results.

method_line <- function(x) {
  st <- x$settings
  if (st$method == "quadrature")
    sprintf("Deterministic integration over theta and the prior variances (relative tolerance %s)",
            format(st$rel_tol))
  else if (st$method == "gibbs")
    sprintf("Savage-Dickey from the Gibbs sampler (%d chain%s x %d sweeps)",
            st$chains, if (st$chains == 1L) "" else "s", st$iterations)
  else
    sprintf("Monte Carlo marginal likelihoods (%d draws)", st$iterations)
}

# The observations per phase: the observed values and, beside them, the
# sessions whose value is missing.
phase_counts <- function(s) {
  v <- native_series_prepare(s$y, NULL, s$phase, moments = FALSE)
  n <- as.integer(c(v$observed[1L], v$missing[1L], v$observed[2L], v$missing[2L]))
  names(n) <- c("n_baseline", "missing_baseline", "n_treatment", "missing_treatment")
  n
}

series_line <- function(s) {
  n <- phase_counts(s)
  runs <- if (!is.null(s$run_labels)) {
    len <- diff(c(0L, native_series_times(numeric(0), s$phase)$ends, length(s$phase)))
    paste0("; phases ", paste(sprintf("%s (%d)", s$run_labels, len), collapse = " "))
  } else ""
  sprintf("%s: %d observed (%d missing), %s: %d observed (%d missing)%s",
          s$labels[1L], n[["n_baseline"]], n[["missing_baseline"]], s$labels[2L],
          n[["n_treatment"]], n[["missing_treatment"]], runs)
}

# "per observation", "per day", "per 7 days", "per unit of time": the unit
# the AR(1) runs in and the slope is per.
per_unit <- function(s) {
  lab <- s$time_unit_label
  if (is.null(lab)) return("per time unit")
  if (s$time_kind == "numeric" && lab != "observation")
    return(if (s$time_unit == 1) sprintf("per unit of `%s`", s$time_name)
           else sprintf("per %s units of `%s`", lab, s$time_name))
  paste("per", sub("^1 ", "", lab))
}

time_line <- function(s, model) {
  what <- if (model == "trend") "the AR(1) step and the slope change" else "the AR(1) step"
  lab <- s$time_unit_label
  if (is.null(lab)) return(sprintf("Time unit: %s per time unit", what))
  how <- if (identical(lab, "observation")) "no `time` given: the observations equally spaced"
         else if (isTRUE(s$time_unit_default) && s$time_kind != "numeric")
           "the typical spacing of `time`; set `time_unit` to change it"
         else if (isTRUE(s$time_unit_default)) "the default; set `time_unit` to change it"
         else "set by `time_unit`"
  sprintf("Time unit: %s %s (%s)", what, per_unit(s), how)
}

prior_line <- function(st, s = NULL) {
  slope_unit <- if (is.null(s)) "per time unit" else per_unit(s)
  sc <- if (st$model == "level") sprintf("d ~ Cauchy(0, %s)", format(st$prior_scale))
        else sprintf("d_level ~ Cauchy(0, %s), d_slope ~ Cauchy(0, %s) %s",
                     format(st$prior_scale), format(st$prior_scale_slope), slope_unit)
  sprintf("Priors: %s, theta ~ Beta(%s, %s)", sc, format(st$theta_shape[1L]),
          format(st$theta_shape[2L]))
}

# How the error of log BF10 was obtained: the analysis sets `error_kind`
# ("monte_carlo" or "integration"); older results say it by their method.
error_kind <- function(x) {
  kind <- x$error_kind
  if (is.null(kind))
    kind <- if (identical(x$settings$method, "quadrature")) "integration" else "monte_carlo"
  if (!kind %in% names(error_kinds)) stopf("unknown error kind '%s'", kind)
  kind
}

error_kinds <- list(
  monte_carlo = c(header = "MCSE", note = "MCSE: Monte Carlo standard error of log BF10."),
  integration = c(header = "error bound",
                  note = "error bound: bound on the integration error of log BF10."))

# The test whose Bayes factor answers the analysis' question: for the level
# model the change in level; for the trend model the joint test of level and
# slope (did the intervention change the series at all?).
primary_test <- function(x) if (inherits(x, "quenby_trend")) "level & slope" else "effect"

# `primary` checked against the tests of the table: one of its test names.
check_primary <- function(primary, bf) {
  if (!is.character(primary) || length(primary) != 1L || is.na(primary) ||
      !primary %in% bf$test)
    stopf("`primary` must be one of the tests of the table (%s), not %s",
          paste0("\"", bf$test, "\"", collapse = ", "),
          if (is.character(primary) && length(primary) == 1L) sprintf("\"%s\"", primary)
          else paste(deparse(primary), collapse = " "))
  primary
}

check_digits <- function(digits) {
  if (!is.numeric(digits) || length(digits) != 1L || is.na(digits) || digits < 1 ||
      digits > 15 || digits != round(digits))
    stopf("`digits` must be a whole number from 1 to 15, not %s",
          paste(format(digits), collapse = " "))
  as.integer(digits)
}

# "moderate evidence for H1" as "moderate, H1", so that the table fits a line.
evidence_short <- function(log_bf10) {
  out <- sub(" evidence for ", ", ", bf_evidence(log_bf10, log = TRUE), fixed = TRUE)
  out[out %in% "no evidence either way"] <- "none"
  out[is.na(log_bf10)] <- ""
  out
}

# The Bayes factor table as printed: one row per test, the primary one marked
# with "*", with the error of log BF10 under the header of its kind and the
# verbal evidence category.
format_bf_table <- function(bf, error_kind = "monte_carlo", primary = NULL) {
  err <- if (error_kind == "integration")
           ifelse(is.na(bf$se_log_bf), "NA", formatC(bf$se_log_bf, digits = 0L, format = "e"))
         else ifelse(is.na(bf$se_log_bf), "NA", formatC(bf$se_log_bf, digits = 3L, format = "f"))
  out <- data.frame(H1 = bf$h1, H0 = bf$h0, BF10 = fmt_bf(bf$bf10), BF01 = fmt_bf(bf$bf01),
                    `log BF10` = formatC(bf$log_bf10, digits = 2L, format = "f"),
                    err = err, evidence = evidence_short(bf$log_bf10),
                    row.names = paste0(bf$test, ifelse(bf$test %in% primary, " *", "")),
                    check.names = FALSE, stringsAsFactors = FALSE)
  names(out)[names(out) == "err"] <- error_kinds[[error_kind]][["header"]]
  out
}

#' Print, summarise and extract the chains of a Bayes factor analysis
#'
#' `print()` shows the Bayes factor table in a form to paste into a report:
#' for every test the two hypotheses, BF10 (evidence for H1 against H0),
#' BF01 = 1/BF10, log BF10 (natural logarithm), the error of log BF10 and the
#' verbal evidence category of [bf_evidence()]. The error column is the Monte
#' Carlo standard error (`MCSE`) for the sampling methods and a bound on the
#' integration error (`error bound`) for deterministic integration. The
#' primary test is marked with `*` and restated under the table: the level
#' change (`effect`) for [level_change_bf()] and the joint test of level and
#' slope (`level & slope`) for [trend_change_bf()], which asks whether the
#' intervention changed the series at all; the separate level and slope rows
#' then say which part changed. Decide on the primary test before seeing the
#' data, and choose another with `primary`.
#'
#' The lines above the table state the method, the observed values of each
#' phase with the number of missing sessions beside them, the priors, and
#' the time unit: the step of the AR(1) process and, for the trend model,
#' the unit the slope change and its prior scale are per (one observation
#' without `time`; see `time_unit` in [level_change_bf()]).
#'
#' **Reading the table.** BF10 = 6 means the data are 6 times more likely
#' under H1 than under H0 ("moderate evidence for H1"); BF10 = 0.2 is BF01 =
#' 5, moderate evidence for H0. Report the Bayes factor with its error, the
#' priors and the time unit (the header lines), e.g. "BF10 = 6.1
#' (integration error bound of log BF10 1e-06; Cauchy prior scale 0.5 on the
#' standardised effect)", or let [quenby_report()] write the whole report.
#'
#' **Scale of the effects.** The standardised effects are in units of the
#' innovation standard deviation `sigma` of the AR(1) errors, not of the
#' series' marginal standard deviation `sigma / sqrt(1 - theta^2)`: they are
#' not a Cohen's d. With `theta` = 0.75 the marginal sd is 1.5 times `sigma`,
#' so an effect of 1.5 innovation sds is one marginal sd.
#'
#' `summary()` adds, for the Gibbs method, the posterior mean, standard
#' deviation and 95% interval of the standardised effects, the
#' autocorrelation `theta` and the innovation standard deviation `sigma`, the
#' acceptance rate of the Metropolis step for `theta` and the effective sample
#' sizes; for the quadrature, the same posterior summaries by integration
#' (the means and sds from the posterior moments; the 95% intervals from
#' the exact conditional posteriors given `theta` and the prior variances on
#' a grid of both, to about 1e-6 of the posterior probability beyond each
#' end). They are integrated once per fit and kept with it: a second
#' `summary()` costs nothing; for the Monte Carlo method,
#' the log marginal likelihoods and the effective numbers of draws of the
#' importance weights.
#'
#' For the Gibbs and the quadrature methods `summary()` also gives the
#' effects in the outcome's raw units (`delta` = \eqn{d \sigma}{d sigma} for
#' the level model; `level_change` and `slope_change`, the latter per time
#' unit, for the trend model) and standardised by the marginal sd
#' (`effect_marginal`, `effect_level_marginal`, `effect_slope_marginal`:
#' \eqn{d \sqrt{1 - \theta^2}}{d sqrt(1 - theta^2)}), as element
#' `effect_scales`. The sampler gives them per draw. For the quadrature they
#' are integrated: given \eqn{\theta}{theta} and the prior variances `g` of
#' the effects, the raw effects are Student t and the standardised ones a
#' normal plus a scaled chi variable (normal-inverse-gamma posterior of the
#' coefficients and \eqn{\sigma^2}{sigma^2}), and these conditionals are
#' averaged over the posterior of \eqn{\theta}{theta} and `g` by the
#' trapezoidal rule on mapped axes, the steps halved until the means and sds
#' change by less than 1e-6 of the sds (the quantiles by less than 1e-5).
#' `as.mcmc()` returns the chains as a [coda::mcmc.list] (a single
#' [coda::mcmc] with one chain).
#'
#' @param x,object Result of [level_change_bf()] or [trend_change_bf()].
#' @param digits Significant digits of the posterior summaries.
#' @param ... Not used.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `summary.quenby_fit` with the Bayes factor table `bf` and the posterior
#'   summaries `posterior` (data frame), `acceptance` and `ess`.
#' @examples
#' fit <- level_change_bf(score ~ phase, data = quenby_example, progress = FALSE)
#' print(fit)
#' summary(fit)
#' # chains come from the Gibbs method
#' set.seed(3)
#' fit_gibbs <- level_change_bf(score ~ phase, data = quenby_example, method = "gibbs",
#'                              iterations = 200, chains = 2, progress = FALSE)
#' chains <- coda::as.mcmc(fit_gibbs)
#' coda::varnames(chains)
#' @name quenby_fit
NULL

#' @rdname quenby_fit
#' @param primary For `print()`: the test to mark as the primary result
#'   (a row name of the table, `x$bf$test`), by default the level change
#'   (`"effect"`) for the level model and the joint test (`"level & slope"`)
#'   for the trend model.
#' @export
print.quenby_fit <- function(x, primary = primary_test(x), ...) {
  primary <- check_primary(primary, x$bf)
  what <- if (inherits(x, "quenby_level")) "Level change" else "Level and trend change"
  cat(what, "between phases, AR(1) errors\n")
  cat(method_line(x), "\n", sep = "")
  cat(series_line(x$series), "\n", sep = "")
  cat(prior_line(x$settings, x$series), "\n", sep = "")
  cat(time_line(x$series, x$settings$model), "\n\n", sep = "")
  kind <- error_kind(x)
  print(format_bf_table(x$bf, kind, primary), right = FALSE)
  if (inherits(x, "quenby_trend"))
    cat(sprintf(paste0("\nd_level: level change at the intervention, d_slope: slope change %s,",
                       "\nboth standardised by the innovation sd; 'both': d_level and d_slope.\n"),
                per_unit(x$series)))
  top <- x$bf[x$bf$test %in% primary, , drop = FALSE]
  if (nrow(top)) {
    cat(sprintf("\n* Primary test: BF10 = %s (%s against %s), %s.\n", fmt_bf(top$bf10[1L]),
                top$h1[1L], top$h0[1L], bf_evidence(top$log_bf10[1L], log = TRUE)))
  }
  cat(if (!nrow(top)) "\n", "BF10 > 1 favours H1, BF01 = 1/BF10 > 1 favours H0.\n",
      error_kinds[[kind]][["note"]], "\n", evidence_scale_note, "\n", sep = "")
  caution_lines(x$caution)
  invisible(x)
}

# The reliability warnings of an analysis, repeated where the table is read.
caution_lines <- function(notes) {
  if (length(notes))
    cat("\nCAUTION: ", paste(notes, collapse = "\nCAUTION: "), "\n", sep = "")
}

# The effects in raw units and standardised by the series' marginal sd
# sigma / sqrt(1 - theta^2), per draw of the chains (for the quadrature's
# posterior of the same, see quad_effect_scales()).
effect_scales <- function(object) {
  if (is.null(object$chains)) return(NULL)
  m <- as.matrix(object$chains)
  marg <- sqrt(1 - m[, "theta"]^2)
  if (inherits(object, "quenby_level"))
    cbind(delta = m[, "delta"], effect_marginal = m[, "effect"] * marg)
  else
    cbind(level_change = m[, "beta1"], slope_change = m[, "beta3"],
          effect_level_marginal = m[, "effect_level"] * marg,
          effect_slope_marginal = m[, "effect_slope"] * marg)
}

posterior_table <- function(vals, ess = NULL) {
  q <- apply(vals, 2L, stats::quantile, probs = c(0.025, 0.975), names = FALSE)
  out <- data.frame(mean = colMeans(vals), sd = apply(vals, 2L, stats::sd),
                    lower95 = q[1L, ], upper95 = q[2L, ])
  if (!is.null(ess)) out$ess <- ess[colnames(vals)]
  out
}

#' @rdname quenby_fit
#' @export
summary.quenby_fit <- function(object, ...) {
  out <- list(bf = object$bf, header = c(method_line(object), series_line(object$series),
                                         prior_line(object$settings, object$series),
                                         time_line(object$series, object$settings$model)),
              error_kind = error_kind(object), primary = primary_test(object),
              caution = object$caution)
  if (!is.null(object$quadrature)) {
    # the posterior table and the effects in raw units and by the marginal
    # sd (rows as effect_scales() names them), integrated once per fit
    sm <- tryCatch(quad_summaries(object), error = function(e) {
      warnf("the effects in raw units could not be integrated: %s", conditionMessage(e))
      NULL
    })
    out$posterior <- if (!is.null(sm)) sm$posterior else quad_posterior(object)$posterior
    out$log_ml <- object$log_ml
    out$evaluations <- object$quadrature$evaluations
    out$effect_scales <- if (!is.null(object$effect_scales)) object$effect_scales
                         else sm$effect_scales
  } else if (!is.null(object$chains)) {
    ch <- object$chains
    pooled <- as.matrix(ch)
    effects <- if (inherits(object, "quenby_level")) "effect"
               else c("effect_level", "effect_slope")
    vals <- cbind(pooled[, effects, drop = FALSE], theta = pooled[, "theta"],
                  sigma = sqrt(pooled[, "sig2"]))
    ess <- coda::effectiveSize(coda::mcmc.list(lapply(ch, function(c) {
      m <- as.matrix(c)
      coda::mcmc(cbind(m[, effects, drop = FALSE], theta = m[, "theta"],
                       sigma = sqrt(m[, "sig2"])))
    })))
    out$posterior <- posterior_table(vals, ess)
    out$effect_scales <- posterior_table(effect_scales(object))
    out$acceptance <- if (!is.null(object$acceptance)) mean(object$acceptance)
      else mean(vapply(ch, function(c) mean(diff(c(0, as.vector(c[, "theta"]))) != 0), 0))
    out$ess <- coda::effectiveSize(ch)
  } else {
    out$log_ml <- object$log_ml
    d <- object$draws
    out$effective_draws <- apply(d, 2L, weights_ess)
  }
  class(out) <- "summary.quenby_fit"
  out
}

#' @rdname quenby_fit
#' @export
print.summary.quenby_fit <- function(x, digits = 3L, ...) {
  digits <- check_digits(digits)
  cat(x$header, sep = "\n")
  cat("\nBayes factors\n")
  print(format_bf_table(x$bf, x$error_kind, x$primary), right = FALSE)
  if (!is.null(x$posterior)) {
    cat("\nPosterior (effects standardised by the innovation sd sigma)\n")
    print(signif(x$posterior, digits))
    if (!is.null(x$effect_scales)) {
      cat("\nThe effects in raw units and standardised by the series' marginal sd\n",
          "sigma / sqrt(1 - theta^2) (comparable to a between-phase standardised mean\n",
          "difference; smaller than the innovation-sd effect by sqrt(1 - theta^2))\n",
          sep = "")
      print(signif(x$effect_scales, digits))
    }
    if (!is.null(x$acceptance))
      cat(sprintf("\nAcceptance rate of the theta step: %.2f\n", x$acceptance))
    if (!is.null(x$evaluations))
      cat(sprintf("\nExact posterior by integration (%d integrand evaluations)\n",
                  as.integer(x$evaluations)))
  } else {
    cat("\nLog marginal likelihoods (up to a common constant)\n")
    print(signif(x$log_ml, digits + 3L))
    cat("Effective numbers of Monte Carlo draws:",
        paste(names(x$effective_draws), round(x$effective_draws), sep = " ",
              collapse = ", "), "\n")
    cat("(The Monte Carlo method draws from the priors: no posterior samples.)\n")
  }
  caution_lines(x$caution)
  invisible(x)
}

#' @importFrom coda as.mcmc
#' @export
coda::as.mcmc

#' @rdname quenby_fit
#' @method as.mcmc quenby_fit
#' @export
as.mcmc.quenby_fit <- function(x, ...) {
  if (is.null(x$chains))
    stopf("the %s method draws no posterior samples: use method = \"gibbs\" for chains",
          if (identical(x$settings$method, "quadrature")) "quadrature" else "Monte Carlo")
  if (coda::nchain(x$chains) == 1L) x$chains[[1L]] else x$chains
}
