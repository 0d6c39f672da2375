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
#' `quenby_cases`) has a `bf` table whose `case` column names the case of
#' every row, followed by the combined rows (`case = "combined"`):
#' * `"every case"`: an effect in every case (independent effects) against
#'   no effect in any case: the product of the cases' Bayes factors (the sum
#'   of their log Bayes factors; their errors add). For the trend model the
#'   same for the level change, the slope change and both.
#' * `"common effect"` (level model): one standardised effect \eqn{d}
#'   shared by all cases, each case with its own level, error sd and
#'   autocorrelation, with the Cauchy prior of `prior_scale`, against
#'   \eqn{d = 0} in all cases. The cases' likelihoods \eqn{p(y_k | d)} (level,
#'   sd and theta integrated out by deterministic quadrature) are multiplied
#'   and integrated over \eqn{d} by adaptive quadrature; whatever `method`
#'   the cases use, this row is computed by quadrature. The posterior mean,
#'   sd and 95% interval of the common \eqn{d} are in `$common`.
#' * Common effects of the trend model: a standardised level change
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
#'   \eqn{d_{level}}{d_level} free); `"common level & slope"`: both against no
#'   change in any case. The cases' likelihoods
#'   \eqn{p(y_k | d_{level}, d_{slope})}{p(y_k | d_level, d_slope)}
#'   (intercept, slope, sd and theta integrated out by deterministic
#'   quadrature) are multiplied and integrated over the two effects by
#'   nested double-exponential rules around the posterior mode, whatever
#'   `method` the cases use. With one case these are the case's own
#'   quadrature Bayes factors. `$common$posterior` holds the posterior mean, sd and 95%
#'   interval of \eqn{d_{level}}{d_level} and \eqn{d_{slope}}{d_slope} under
#'   the model with both (rows `d_level`, `d_slope`), `$common$correlation`
#'   their posterior correlation. Three cases of 20 sessions take about two
#'   seconds.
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

# The cases as a named list of function(model) -> series.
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
    return(lapply(parts, function(d) function(model)
      make_series(before, data = d, time = time, time_unit = time_unit,
                  model = model, baseline = baseline)))
  }
  nm <- names(before)
  if (is.null(nm)) nm <- paste("case", seq_along(before))
  nm[!nzchar(nm)] <- paste("case", which(!nzchar(nm)))
  out <- lapply(before, function(d) function(model) {
    miss <- setdiff(c("values", "phase"), names(d))
    if (length(miss))
      stopf("the data frame has no column %s (it needs `values`, `phase` and `mt`)",
            paste0("'", miss, "'", collapse = " or "))
    make_series(values ~ phase, data = d, time = if ("mt" %in% names(d)) "mt",
                time_unit = time_unit, model = model, baseline = baseline)
  })
  names(out) <- nm
  out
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
  common <- NULL
  if (length(good)) {
    tests <- if (model == "level") c(effect = "effect")
             else c("level change" = "level change", "slope change" = "slope change",
                    "level & slope" = "level & slope")
    for (t in names(tests)) {
      pick <- lapply(good, function(f) f$bf[f$bf$test == tests[[t]], ])
      lb <- sum(vapply(pick, `[[`, 0, "log_bf10"))
      se <- sum(vapply(pick, `[[`, 0, "se_log_bf"))
      label <- if (model == "level") "every case" else paste("every case:", t)
      rows[[length(rows) + 1L]] <- cbind(
        case = "combined",
        bf_row(label, paste(pick[[1L]]$h1, "in every case"),
               paste(pick[[1L]]$h0, "in every case"), lb, se, "product"),
        note = sprintf("%d cases", length(good)), stringsAsFactors = FALSE)
    }
    if (model == "level") {
      common <- common_effect(lapply(good, `[[`, "series"), settings)
      rows[[length(rows) + 1L]] <- cbind(
        case = "combined",
        bf_row("common effect", "common d != 0", "d = 0 in every case",
               common$log_bf10, common$se_log_bf, "common"),
        note = sprintf("%d cases", length(good)), stringsAsFactors = FALSE)
    } else {
      common <- common_trend_effects(lapply(good, `[[`, "series"), settings)
      rows[[length(rows) + 1L]] <- cbind(
        case = "combined",
        bf_row(c("common level change", "common slope change", "common level & slope"),
               c("common d_level != 0", "common d_slope != 0", "common d_level, d_slope != 0"),
               c("common d_level = 0 (common d_slope free)",
                 "common d_slope = 0 (common d_level free)",
                 "d_level = d_slope = 0 in every case"),
               common$log_bf10, common$se_log_bf, "common"),
        note = sprintf("%d cases", length(good)), stringsAsFactors = FALSE)
    }
  }
  bf <- do.call(rbind, rows)
  rownames(bf) <- NULL
  structure(list(bf = bf, fits = fits, common = common, model = model,
                 settings = settings, failed = unlist(fits[!ok])),
            class = "quenby_cases")
}

# The common-effect Bayes factor of the cases' series: the integral over d
# of prod_k p(y_k | d) times the Cauchy(0, r) prior density over
# prod_k p(y_k | 0), with the posterior mean, sd and 95% interval of d.
common_effect <- function(series, settings, rel_tol = 1e-8) {
  r <- settings$prior_scale
  lays <- lapply(series, quad_layout)
  tol <- max(min(settings$rel_tol, 1e-6), 1e-10)
  at0 <- vapply(unname(lays), function(l) native_quad_common(
    l$y, l$units, contrast_of(l$phase), 0, settings$theta_shape, tol)$log_p, 0)
  case_err <- 0
  # log of prod_k p(y_k | d) / p(y_k | 0) times the prior density
  logh <- function(d) {
    tot <- stats::dcauchy(d, 0, r, log = TRUE)
    for (k in seq_along(lays)) {
      l <- lays[[k]]
      q <- native_quad_common(l$y, l$units, contrast_of(l$phase), d,
                              settings$theta_shape, tol)
      tot <- tot + q$log_p - at0[k]
      case_err <<- max(case_err, q$rel_error)
    }
    tot
  }
  # The peak of the integrand and its width, then the trapezoidal rule in
  # units of the width around the peak: for a smooth integrand that falls
  # fast on both sides its error falls exponentially with the step, and the
  # change from halving the step bounds it.
  grid <- seq(-12, 12, by = 0.5)
  best <- grid[which.max(logh(grid))]
  opt <- stats::optimize(function(d) -logh(d), best + c(-0.5, 0.5), tol = 1e-6)
  m <- opt$minimum
  h <- 1e-3
  three <- logh(m + c(-h, 0, h))
  top <- three[2L]
  curv <- (three[1L] - 2 * top + three[3L]) / h^2
  sc <- if (is.finite(curv) && curv < 0) 1 / sqrt(-curv) else 1
  f <- function(u) exp(logh(m + sc * u) - top)
  L <- 12
  step <- 0.5
  u <- seq(-L, L, by = step)
  fu <- f(u)
  # widen until the ends are negligible
  while (max(fu[1L], fu[length(fu)]) > 1e-16 && L < 200) {
    more <- seq(L + step, 2 * L, by = step)
    fu <- c(f(-rev(more)), fu, f(more))
    u <- c(-rev(more), u, more)
    L <- 2 * L
  }
  mass <- step * sum(fu)
  err <- Inf
  while (step > 1 / 32) {
    mid <- u[-1L] - step / 2
    fm <- f(mid)
    o <- order(c(u, mid))
    u <- c(u, mid)[o]
    fu <- c(fu, fm)[o]
    step <- step / 2
    fine <- step * sum(fu)
    err <- abs(fine - mass) / fine
    mass <- fine
    if (err < rel_tol) break
  }
  w <- step * fu / mass
  mean_u <- sum(w * u)
  sd_u <- sqrt(max(sum(w * u^2) - mean_u^2, 0))
  # the 95% interval: the log integrand interpolated by a spline on a grid 16
  # times finer, its cumulative trapezoid interpolated monotonically
  keep <- fu > 1e-300
  uu <- seq(min(u[keep]), max(u[keep]), by = step / 16)
  fl <- exp(stats::splinefun(u[keep], log(fu[keep]))(uu))
  cdf <- c(0, cumsum((fl[-1L] + fl[-length(fl)]) / 2 * diff(uu)))
  cdf <- cdf / cdf[length(cdf)]
  u <- uu
  cf <- stats::splinefun(uu, cdf, method = "monoH.FC")
  qu <- vapply(c(0.025, 0.975), function(p)
    stats::uniroot(function(v) cf(v) - p, range(u), tol = 1e-10)$root, 0)
  list(log_bf10 = top + log(sc) + log(mass),
       se_log_bf = err + 2 * length(lays) * case_err,
       posterior = c(mean = m + sc * mean_u, sd = sc * sd_u,
                     lower95 = m + sc * qu[1L], upper95 = m + sc * qu[2L]),
       mode = m)
}

# The trend model's common level and slope changes of the cases' series
# (native_quad_common_trend): the Bayes factors of the level change (both
# common effects against the common slope change alone), of the slope change
# (against the common level change alone) and of both (against no change in
# any case), with the posterior mean, sd and 95% interval of each effect
# under the model with both.
common_trend_effects <- function(series, settings) {
  lays <- lapply(series, quad_layout)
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
  ml <- q$log_ml
  e <- q$rel_error
  m <- q$moments
  sds <- sqrt(pmax(c(m[["d_level2"]] - m[["d_level"]]^2, m[["d_slope2"]] - m[["d_slope"]]^2), 0))
  ci <- rbind(marginal_interval(q$density_level), marginal_interval(q$density_slope))
  post <- cbind(mean = c(m[["d_level"]], m[["d_slope"]]), sd = sds,
                lower95 = ci[, 1L], upper95 = ci[, 2L])
  rownames(post) <- c("d_level", "d_slope")
  list(log_bf10 = c(level = ml[["full"]] - ml[["slope_only"]],
                    slope = ml[["full"]] - ml[["level_only"]], both = ml[["full"]]),
       se_log_bf = c(level = e[["full"]] + e[["slope_only"]],
                     slope = e[["full"]] + e[["level_only"]], both = e[["full"]]),
       log_ml = c(ml, null = 0),
       posterior = post,
       correlation = (m[["d_level_slope"]] - m[["d_level"]] * m[["d_slope"]]) / prod(sds),
       mode = q$mode[c("d_level", "d_slope")])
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

#' @export
print.quenby_cases <- function(x, digits = 3, ...) {
  cat(sprintf("Bayes factors of the %s model for %d cases\n", x$model, length(x$fits)))
  tab <- x$bf
  show <- tab[, c("case", "test", "log_bf10", "bf10", "se_log_bf", "note")]
  show$note[is.na(show$note)] <- ""
  long <- nchar(show$note) > 50L
  show$note[long] <- paste0(substr(show$note[long], 1L, 47L), "...")
  print(show, digits = digits, row.names = FALSE)
  if (!is.null(x$common) && is.matrix(x$common$posterior)) {
    p <- x$common$posterior
    cat("\nCommon effects (both in the model):\n")
    for (e in rownames(p))
      cat(sprintf("  %s: posterior mean %s, sd %s, 95%% interval [%s, %s]\n", e,
                  format(p[e, "mean"], digits = digits), format(p[e, "sd"], digits = digits),
                  format(p[e, "lower95"], digits = digits),
                  format(p[e, "upper95"], digits = digits)))
  } else if (!is.null(x$common)) {
    p <- x$common$posterior
    cat(sprintf("\nCommon effect d: posterior mean %s, sd %s, 95%% interval [%s, %s]\n",
                format(p[["mean"]], digits = digits), format(p[["sd"]], digits = digits),
                format(p[["lower95"]], digits = digits), format(p[["upper95"]], digits = digits)))
  }
  invisible(x)
}
