# Designs beyond one AB pair: several cases (multiple baseline across
# participants, behaviours or settings), each analysed on its own, with the
# evidence combined across them.

#' Reversal and multiple-baseline designs
#'
#' **Reversal designs.** A series may run through any sequence of baseline
#' and treatment phases (ABAB, ABA, BAB, ABABAB). Give the phase of every
#' observation as users write it: `"A"`/`"B"`, numbered `"A1"`, `"B1"`,
#' `"A2"`, `"B2"` (labels that differ only by a trailing number are one
#' phase), `"baseline"`/`"treatment"`. The baseline is the phase named by
#' `baseline`, else that of the first observation. The level model then has
#' the phase contrast -1/2 in every baseline run and +1/2 in every treatment
#' run: one treatment effect, one AR(1) process through the whole series,
#' gaps and missing sessions as elsewhere. All three methods analyse such
#' series: `"quadrature"` and `"mc"` on the observed values at their time
#' points, `"gibbs"` with the same contrast per observation, sweeping the
#' one AR(1) across every phase change and imputing missing sessions in any
#' phase run.
#'
#' The trend model refuses reversal designs with an error saying why: its
#' time is centred at one phase change, and every return to baseline would
#' need its own level and slope, so a single common level and slope change
#' is not identified from the phase labels alone. Analyse the level model, or
#' each AB pair with [trend_change_bf()].
#'
#' **Several cases.** [level_change_bf()] and [trend_change_bf()] accept
#' data in long format (`outcome ~ phase` with `data`, the case column named
#' by `case` and the session column by `time`) or a list of data frames, one
#' per case, with the columns `values`, `phase` and (optional) `mt`, the
#' session. Each case is analysed on its own; the result (class
#' `quenby_cases`, see [quenby_cases] for print, summary and the table) has
#' a `bf` table whose `case` column names the case of every row, followed by
#' the combined rows (`case = "combined"`).
#'
#' **One baseline for every case.** The baseline label is decided once for
#' the whole data: `baseline`, else the label that comes first in time in
#' most cases (a tie goes to the label first in alphabetical order, so that
#' the order of the cases does not matter). A case whose first phase is the
#' other label is analysed with the same baseline, its contrast keeping the
#' common sign, and named in a warning: it is a reversal (BA, BAB) or a
#' mistake in the data. No case's sign is flipped silently. A case whose
#' phases carry other names than the baseline label keeps its own first
#' phase as baseline. The label is in `$baseline` and printed.
#'
#' **The combined rows of the level model, and the question each answers.**
#' Each case keeps its own flat level, its \eqn{1/\sigma^2} prior and its
#' Beta(`theta_shape`) autocorrelation; the cases differ in how their
#' standardised effects \eqn{d_i} are tied together.
#' * `"average effect"` (the primary test): *is there an effect on
#'   average?* The random-effects model \eqn{d_i \sim N(\mu, \tau^2)}{d_i ~
#'   N(mu, tau^2)}, \eqn{\mu \sim}{mu ~} Cauchy(0, `prior_scale`),
#'   \eqn{\tau \sim}{tau ~} half-Cauchy(0, `heterogeneity_scale`):
#'   \eqn{\mu \ne 0}{mu != 0} against \eqn{\mu = 0}{mu = 0}, \eqn{\tau}{tau}
#'   integrated out under both.
#' * `"heterogeneity"`: *do the cases' effects differ?* \eqn{\tau > 0}{tau >
#'   0} against \eqn{\tau = 0}{tau = 0} (the common-effect model), \eqn{\mu}{mu}
#'   with its Cauchy prior under both.
#' * `"common effect"`: *is there one effect, the same in all cases?* One
#'   \eqn{d} shared by all cases, Cauchy(0, `prior_scale`), against
#'   \eqn{d = 0} in every case.
#' * `"all cases"`: *does every case show an effect?* An effect in every
#'   case (each \eqn{d_i} with its own Cauchy prior) against not in every
#'   case: the other \eqn{2^k - 1} configurations of effect and no effect
#'   over the \eqn{k} cases, all equally likely a priori. From the cases' own
#'   Bayes factors \eqn{B_i} it is
#'   \eqn{(2^k - 1) \prod B_i / (\prod (1 + B_i) - \prod B_i)}{(2^k - 1)
#'   prod(B_i) / (prod(1 + B_i) - prod(B_i))}.
#' * `"each case"`: the product of the cases' Bayes factors, "an effect of
#'   its own in each case" against "no effect in any case". One clear case
#'   can carry it while the others show nothing: it does not say that every
#'   case has an effect (that is `"all cases"`).
#'
#' The posterior of the random-effects model is in `$random$random`: `mu`
#' and `tau` (mean, sd and 95% interval), and `cases`, each case's effect
#' \eqn{d_i} shrunken towards \eqn{\mu}{mu} (mean and sd exact; the 95%
#' interval from the mixture, over the integration nodes of
#' \eqn{(\mu, \tau)}{(mu, tau)}, of normal distributions with the
#' conditional means and sds of \eqn{d_i}); the common effect's posterior is
#' in `$common$posterior`.
#'
#' *How they are computed.* Each case's likelihood of \eqn{d},
#' \eqn{p(y_i | d)} (level, sd and theta integrated out by the library's
#' deterministic quadrature, every effect of a table on one rule over theta),
#' is tabulated once by a few vectorised calls per case at Chebyshev points
#' within 6 of its posterior sds of its peak, the degree doubled until the
#' interpolant's estimated error is below the tolerance. The integral over \eqn{d_i} given \eqn{(\mu, \tau)}{(mu, tau)}
#' (in compiled code) and those over \eqn{\mu}{mu} and
#' \eqn{\log\tau}{log tau} are trapezoidal rules in sinh-mapped variables
#' centred by normal approximations; the outer steps are halved until the
#' error estimate of such exponentially converging rules (the square of the
#' last change over the one before) is below `rel_tol`. The inner rule is
#' written in the standardised deviation \eqn{(d_i - \mu)/\tau}{(d_i - mu) /
#' tau}, so it tends smoothly to \eqn{p(y_i | \mu)}{p(y_i | mu)} as
#' \eqn{\tau \to 0}{tau -> 0}. The error column (`error bound`) is built
#' as that of one case: each part's error estimate from the last two changes
#' of its refinement, \eqn{10 c_2^2 / c_1}{10 c2^2 / c1} between
#' \eqn{c_2 / 100}{c2 / 100} and \eqn{c_2}{c2} (the safety factor of the
#' one-case rules), added over the parts: twice each case's table error
#' (the library's bound on its values plus the interpolant's estimate), the
#' outer rules' and the inner rule's (from half its step). It bounds the
#' error where the refinements converge as such rules do (geometrically);
#' it is not a strict bound. For many cases it grows with their number,
#' each table adding its own; the outer rules are then refined only to
#' that sum. Whatever `method` the cases use, these rows are computed this
#' way. Ten cases of 20 sessions take about 0.1 s, 1,000 cases of 10
#' sessions about 4 s (`make bench`).
#'
#' **The combined rows of the trend model.**
#' * `"each case: level change"`, `"each case: slope change"`,
#'   `"each case: level & slope"`: the products of the cases' Bayes factors
#'   of each test (an effect of its own in each case against none in any).
#' * Common effects: a standardised level change
#'   \eqn{d_{level}}{d_level} and slope change \eqn{d_{slope}}{d_slope} shared
#'   by all cases, each case with its own intercept, pre-phase slope, error
#'   sd and autocorrelation (the design of [trend_change_bf()] per case), with
#'   independent Cauchy priors of scales `prior_scale` and
#'   `prior_scale_slope` (the priors of the single-case trend model). Three
#'   rows compare, as the single-case rows do:
#'   `"common level change"`: both common effects against the common slope
#'   change alone (\eqn{d_{level} = 0}{d_level = 0} in every case, the common
#'   \eqn{d_{slope}}{d_slope} free); `"common slope change"`: both against the
#'   common level change alone (\eqn{d_{slope} = 0}{d_slope = 0}, the common
#'   \eqn{d_{level}}{d_level} free); `"common level & slope"` (the primary
#'   test): both against no change in any case. The cases' likelihoods
#'   \eqn{p(y_k | d_{level}, d_{slope})}{p(y_k | d_level, d_slope)}
#'   (intercept, slope, sd and theta integrated out by deterministic
#'   quadrature) are tabulated once per case on tensor Chebyshev points of
#'   three regions: a box around the posterior mode of the model with both
#'   effects and segments of the lines \eqn{d_{slope} = 0}{d_slope = 0} and
#'   \eqn{d_{level} = 0}{d_level = 0} around the modes of the models with one
#'   effect (found by Newton's method), the degree doubled until the table's
#'   estimated error is below the tolerance; the sums of the tables are
#'   integrated against the priors by Gauss-Legendre rules of doubled order,
#'   whatever `method` the cases use. Where a table cannot meet the
#'   tolerance or a posterior reaches the edge of its region (one or a few
#'   short cases, whose posterior the Cauchy priors' tails carry far out),
#'   the product of the cases' likelihoods is integrated instead by nested
#'   double-exponential rules around the posterior mode; `$common$method`
#'   says which (`"tables"` or `"compiled"`). 1,000 cases of 10 sessions
#'   take about 11 s (`make bench`). With one case these are the case's own
#'   quadrature Bayes factors. `$common$posterior` holds the posterior mean, sd and 95%
#'   interval of \eqn{d_{level}}{d_level} and \eqn{d_{slope}}{d_slope} under
#'   the model with both (rows `d_level`, `d_slope`), `$common$correlation`
#'   their posterior correlation.
#'
#' The trend model has no random-effects rows. Its random-effects version
#' would give each case a pair \eqn{(d_{level,i}, d_{slope,i})}{(d_level_i,
#' d_slope_i)} from a bivariate normal: two means and a 2 x 2 covariance
#' (two sds and a correlation) over the cases. Integrated deterministically
#' to `rel_tol`, that is a five-dimensional outer integral over a
#' two-dimensional inner one per case, on two-dimensional tables of each
#' case's likelihood: at the node counts the level model needs per
#' dimension (20 to 60), thousands of times its cost, minutes for a few
#' cases; and with a handful of cases the correlation of the two effects
#' across cases is not identified by the data, so its prior (on which the
#' Bayes factors would then depend) would be an arbitrary choice. Use the
#' level model's random-effects rows for the question whether the cases
#' differ, and the trend model's common and per-case rows for the changes
#' of slope.
#'
#' A case that cannot be analysed keeps its row with the reason in column
#' `note` and is left out of the combined Bayes factors, with a warning.
#'
#' @name quenby_designs
#' @examples
#' set.seed(2)
#' abab <- data.frame(session = 1:24, phase = rep(c("A1", "B1", "A2", "B2"), each = 6),
#'                    score = rnorm(24) + rep(c(0, 1, 0, 1), each = 6))
#' level_change_bf(score ~ phase, data = abab, time = "session")
#' cases <- list(ann = data.frame(values = rnorm(12) + rep(0:1, c(5, 7)),
#'                                phase = rep(c("A", "B"), c(5, 7)), mt = 1:12),
#'               bob = data.frame(values = rnorm(12) + rep(0:1, c(7, 5)),
#'                                phase = rep(c("A", "B"), c(7, 5)), mt = 1:12))
#' level_change_bf(cases)
NULL

# Data of several cases: a list of data frames, or a case column.
is_multi_case <- function(before, case) {
  if (!is.null(case)) return(TRUE)
  is.list(before) && !is.data.frame(before) && length(before) > 0L &&
    all(vapply(before, is.data.frame, NA))
}

# The cases as a named list of function(model) -> series, all with one
# baseline label (attribute "baseline"; see common_baseline()).
case_inputs <- function(before, after, time, data, case, baseline, time_unit) {
  if (!is.null(case)) {
    if (!inherits(before, "formula"))
      stop("with `case` give the formula outcome ~ phase and the long-format `data`",
           call. = FALSE)
    if (is.null(data) && is.data.frame(after)) data <- after
    if (!is.data.frame(data))
      stop("the long format needs a data frame in `data`", call. = FALSE)
    if (!is.character(case) || length(case) != 1L || !case %in% names(data))
      stopf("`case` must name a column of `data`")
    ids <- as.character(data[[case]])
    if (anyNA(ids)) stopf("the case column '%s' has missing values", case)
    parts <- split(data, factor(ids, levels = unique(ids)))
    forms <- lapply(parts, function(d) list(formula = before, data = d, time = time))
  } else {
    nm <- names(before)
    if (is.null(nm)) nm <- paste("case", seq_along(before))
    nm[!nzchar(nm)] <- paste("case", which(!nzchar(nm)))
    forms <- lapply(before, function(d) {
      miss <- setdiff(c("values", "phase"), names(d))
      list(formula = values ~ phase, data = d, time = if ("mt" %in% names(d)) "mt",
           error = if (length(miss))
             sprintf("the data frame has no column %s (it needs `values`, `phase` and `mt`)",
                     paste0("'", miss, "'", collapse = " or ")))
    })
    names(forms) <- nm
  }
  base <- common_baseline(forms, baseline)
  shares <- attr(base, "shares")
  attr(base, "shares") <- NULL
  out <- Map(function(f, own) function(model) {
    if (!is.null(f$error)) stop(f$error, call. = FALSE)
    make_series(f$formula, data = f$data, time = f$time, time_unit = time_unit,
                model = model, baseline = if (own) base)
  }, forms, if (is.null(shares)) rep(TRUE, length(forms)) else shares)
  attr(out, "baseline") <- base
  attr(out, "raw") <- lapply(forms, raw_case)
  out
}

# What the figure draws of a case that may not be analysable: its values,
# time points (or positions) and phase labels as given, in time order (NULL
# when even these cannot be read).
raw_case <- function(f) tryCatch({
  env <- environment(f$formula)
  y <- eval_in_data(f$formula[[2L]], f$data, env, "outcome")
  ph <- as.character(eval_in_data(f$formula[[3L]], f$data, env, "phase"))
  tm <- if (is.null(f$time)) seq_along(y) else f$data[[f$time]]
  o <- order(tm)
  list(y = as.numeric(y)[o], time = tm[o], phase = ph[o])
}, error = function(e) NULL)

# The baseline label of all cases: `baseline`, else the phase that comes
# first in time in most cases. A case whose
# first phase is the other one is analysed with the same baseline (its
# contrast keeps its sign), with a warning naming it: it is a reversal, or a
# mistake in the data. Cases whose phases cannot be read keep their error for
# the analysis to report. Cases whose phases have other names than the
# baseline's keep their own first phase as baseline (attribute "shares":
# FALSE for them).
common_baseline <- function(forms, baseline) {
  strip <- function(v) sub("[[:space:]_.-]*[0-9]+$", "", v)
  labs <- lapply(forms, function(f) tryCatch(
    series_from_formula(f$formula, f$data, f$time)$labels,
    error = function(e) c(NA_character_, NA_character_)))
  firsts <- vapply(labs, `[[`, "", 1L)
  if (is.null(baseline)) {
    known <- firsts[!is.na(firsts)]
    if (!length(known)) return(baseline)
    counts <- table(known)
    # a tie goes to the label first in alphabetical order (A before B,
    # baseline before treatment), whatever the order of the cases
    base <- sort(names(counts)[counts == max(counts)])[1L]
  } else {
    base <- as.character(baseline)
  }
  # cases that name their phases otherwise keep their own first phase
  shares <- vapply(labs, function(l) any(l %in% base | strip(l) %in% strip(base)), NA)
  other <- shares & firsts != base & strip(firsts) != strip(base)
  if (any(other)) {
    one <- sum(other) == 1L
    warnf(paste("the baseline of every case is phase \"%s\"; %s %s with the other phase",
                "(a reversal, or a mistake in the data) and %s analysed with \"%s\" as",
                "baseline, so that %s effect keeps the common sign"),
          base, if (one) "case" else "cases",
          paste0(paste0("'", names(forms)[other], "'", collapse = ", "),
                 if (one) " starts" else " start"),
          if (one) "is" else "are", base, if (one) "its" else "their")
  }
  attr(base, "shares") <- shares | is.na(firsts)
  base
}

multi_case_bf <- function(before, after, time, data, case, baseline, time_unit,
                          settings, model) {
  inputs <- case_inputs(before, after, time, data, case, baseline, time_unit)
  fit_one <- if (model == "level") fit_level else fit_trend
  fits <- lapply(inputs, function(make) tryCatch({
    fit_one(make(model), settings)
  }, error = function(e) conditionMessage(e)))
  ok <- !vapply(fits, is.character, NA)
  ids <- names(inputs)
  if (any(!ok))
    warnf("%d of %d cases could not be analysed and are left out of the combined Bayes factors: %s",
          sum(!ok), length(ok), paste(sprintf("%s (%s)", ids[!ok], unlist(fits[!ok])),
                                      collapse = "; "))
  rows <- lapply(seq_along(fits), function(i) {
    if (ok[i]) return(cbind(case = ids[i], fits[[i]]$bf, note = NA_character_,
                            stringsAsFactors = FALSE))
    data.frame(case = ids[i], test = NA_character_, h1 = NA_character_,
               h0 = NA_character_, log_bf10 = NA_real_, bf10 = NA_real_,
               bf01 = NA_real_, se_log_bf = NA_real_, kind = NA_character_,
               note = fits[[i]], stringsAsFactors = FALSE)
  })
  good <- fits[ok]
  comb <- if (length(good)) combined_rows(good, settings, model)
  bf <- do.call(rbind, c(rows, list(comb$bf)))
  rownames(bf) <- NULL
  structure(list(bf = bf, fits = fits, common = comb$common, random = comb$random,
                 model = model, settings = settings, failed = unlist(fits[!ok]),
                 baseline = attr(inputs, "baseline"), raw = attr(inputs, "raw")),
            class = "quenby_cases")
}

# The combined rows of the cases' fits `good` (named), with the common and
# random-effects results behind them; `tab`: the cases' likelihood tables of
# the level model, when already computed (they depend on theta's prior only).
combined_rows <- function(good, settings, model, tab = NULL) {
  # settings made elsewhere (a design analysis) take the default scale of tau
  if (is.null(settings$heterogeneity_scale))
    settings$heterogeneity_scale <- settings$prior_scale / 2
  common <- NULL
  random <- NULL
  combined <- function(b) cbind(case = "combined", b, note = sprintf("%d cases", length(good)),
                                stringsAsFactors = FALSE)
  tests <- if (model == "level") c(effect = "effect")
           else c("level change" = "level change", "slope change" = "slope change",
                  "level & slope" = "level & slope")
  each <- lapply(names(tests), function(t) {
    pick <- lapply(good, function(f) f$bf[f$bf$test == tests[[t]], ])
    list(test = t, lb = vapply(pick, `[[`, 0, "log_bf10"),
         se = vapply(pick, `[[`, 0, "se_log_bf"), h1 = pick[[1L]]$h1, h0 = pick[[1L]]$h0)
  })
  rows <- list()
  if (model == "level") {
    if (is.null(tab)) tab <- case_tables(lapply(good, `[[`, "series"), settings,
                                         fit_layouts(good))
    random <- random_effects(tab, settings)
    rownames(random$random$cases) <- rownames(random$own) <- names(good)
    if (!random$converged)
      warnf(paste("the integration of the combined rows did not reach the requested",
                  "accuracy `rel_tol`; the error bounds in the table say how far it got"))
    random$density_mu <- random$random$density_mu
    common <- list(log_bf10 = random$log_bf10[["common"]],
                   se_log_bf = random$se_log_bf[["common"]], posterior = random$posterior)
    e <- each[[1L]]
    all <- all_cases_bf(e$lb, e$se)
    rows[[1L]] <- combined(bf_row(
      c("average effect", "heterogeneity", "common effect", "all cases", "each case"),
      c("mu != 0 (d_i ~ N(mu, tau^2))", "tau > 0 (d_i ~ N(mu, tau^2))",
        "common d != 0", "an effect in every case",
        "an effect of its own in each case"),
      c("mu = 0 (tau free)", "tau = 0 (one common d)", "d = 0 in every case",
        "not in every case", "no effect in any case"),
      c(random$log_bf10[c("average", "heterogeneity", "common")], all$log_bf10, sum(e$lb)),
      c(random$se_log_bf[c("average", "heterogeneity", "common")], all$se, sum(e$se)),
      c("random", "random", "common", "product", "product")))
  } else {
    for (e in each)
      rows[[length(rows) + 1L]] <- combined(bf_row(
        paste("each case:", e$test), paste(e$h1, "of its own in each case"),
        paste(e$h0, "in every case"), sum(e$lb), sum(e$se), "product"))
    # from the cases' likelihood tables; where they cannot meet the tolerance
    # (a case's likelihood too sharp for its table, or a posterior not within
    # its region) by the compiled integration over all cases at once
    srs <- lapply(good, `[[`, "series")
    lays <- fit_layouts(good)
    common <- common_trend_tables(srs, settings, lays)
    if (is.null(common)) common <- common_trend_effects(srs, settings, lays)
    rows[[length(rows) + 1L]] <- combined(
      bf_row(c("common level change", "common slope change", "common level & slope"),
             c("common d_level != 0", "common d_slope != 0", "common d_level, d_slope != 0"),
             c("common d_level = 0 (common d_slope free)",
               "common d_slope = 0 (common d_level free)",
               "d_level = d_slope = 0 in every case"),
             common$log_bf10, common$se_log_bf, "common"))
  }
  bf <- do.call(rbind, rows)
  list(bf = bf, common = common, random = random)
}
# The quadrature layouts of the cases' fits: a quadrature fit's own, else
# made from its series (the samplers keep layouts of their own).
fit_layouts <- function(good)
  lapply(good, function(f) if (is.null(f$quadrature)) quad_layout(f$series) else f$layout)

# The "all cases" Bayes factor from the cases' own log Bayes factors b_i:
# an effect in every case (each d_i with its own Cauchy prior) against the
# 2^k - 1 other configurations of effect and no effect, equally likely a
# priori. With B_i = exp(b_i) it is
#   (2^k - 1) prod B_i / (prod (1 + B_i) - prod B_i),
# in logs log(2^k - 1) + sum b_i - sum log(1 + B_i) - log(1 - prod(B_i / (1 + B_i))).
# Its error: each b_i enters with a weight of at most 1 in absolute value.
all_cases_bf <- function(lb, se) {
  k <- length(lb)
  log1pexp <- function(x) ifelse(x > 0, x + log1p(exp(-x)), log1p(exp(x)))
  log_share <- sum(lb - log1pexp(lb))            # log prod(B_i / (1 + B_i))
  log_1m <- if (log_share > -0.693) log(-expm1(log_share)) else log1p(-exp(log_share))
  log_k <- k * log(2) + log1p(-2^-k)             # log(2^k - 1)
  list(log_bf10 = log_k + log_share - log_1m, se = sum(se))
}

# The trend model's common level and slope changes of the cases' series
# (native_quad_common_trend): the Bayes factors of the level change (both
# common effects against the common slope change alone), of the slope change
# (against the common level change alone) and of both (against no change in
# any case), with the posterior mean, sd and 95% interval of each effect
# under the model with both.
common_trend_effects <- function(series, settings, lays = lapply(series, quad_layout)) {
  short <- vapply(lays, function(l) length(l$y) < 5L, NA)
  if (any(short))
    stop("the trend model needs at least 5 observed values in every case", call. = FALSE)
  Xs <- Map(function(l, s) trend_design(l$phase, l$units, s$boundary), lays, series)
  r <- c(settings$prior_scale, settings$prior_scale_slope)
  tol <- max(min(settings$rel_tol, 1e-6), 1e-10)
  q <- native_quad_common_trend(unname(lapply(lays, `[[`, "y")),
                                unname(lapply(lays, `[[`, "units")), unname(Xs), r,
                                settings$theta_shape, tol)
  not_converged_warning(q)
  m <- q$moments
  sds <- sqrt(pmax(c(m[["d_level2"]] - m[["d_level"]]^2, m[["d_slope2"]] - m[["d_slope"]]^2), 0))
  common_trend_result(q$log_ml, q$rel_error, c(m[["d_level"]], m[["d_slope"]]), sds,
                      list(q$density_level, q$density_slope),
                      (m[["d_level_slope"]] - m[["d_level"]] * m[["d_slope"]]) / prod(sds),
                      q$mode[c("d_level", "d_slope")], "compiled")
}

# The common effects' result from the log marginal likelihoods `ml` (full,
# level_only, slope_only, over that of no effect) and their error bounds
# `e`: the three Bayes factors and their errors, the posterior mean, sd and
# 95% interval (from the marginal log densities `dens`) of d_level and
# d_slope, their correlation, the mode and the route taken (`method`).
common_trend_result <- function(ml, e, mean, sd, dens, correlation, mode, method) {
  ci <- rbind(marginal_interval(dens[[1L]]), marginal_interval(dens[[2L]]))
  post <- cbind(mean = mean, sd = sd, lower95 = ci[, 1L], upper95 = ci[, 2L])
  rownames(post) <- c("d_level", "d_slope")
  list(log_bf10 = c(level = ml[["full"]] - ml[["slope_only"]],
                    slope = ml[["full"]] - ml[["level_only"]], both = ml[["full"]]),
       se_log_bf = c(level = e[["full"]] + e[["slope_only"]],
                     slope = e[["full"]] + e[["level_only"]], both = e[["full"]]),
       log_ml = c(ml, null = 0), posterior = post, correlation = correlation,
       mode = mode, method = method)
}

# The 95% interval of an effect from its marginal log density at the nodes
# of the outer rule that integrated it (dens$x, dens$log_density): the log
# density interpolated by a spline through the nodes where it is within e^-40
# of its largest value, on a fine even grid there, its cumulative trapezoid
# interpolated monotonically and inverted.
marginal_interval <- function(dens) {
  o <- order(dens$x)
  x <- dens$x[o]
  lf <- dens$log_density[o]
  keep <- !duplicated(x) & is.finite(lf)
  x <- x[keep]
  lf <- lf[keep]
  keep <- lf > max(lf) - 40
  x <- x[keep]
  lf <- lf[keep]
  xx <- seq(min(x), max(x), length.out = 20001L)
  fl <- exp(stats::splinefun(x, lf)(xx))
  cdf <- c(0, cumsum((fl[-1L] + fl[-length(fl)]) / 2 * diff(xx)))
  cdf <- cdf / cdf[length(cdf)]
  cf <- stats::splinefun(xx, cdf, method = "monoH.FC")
  vapply(c(0.025, 0.975), function(p)
    stats::uniroot(function(v) cf(v) - p, range(xx), tol = 1e-12)$root, 0)
}
