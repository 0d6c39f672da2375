#' Bayes factors for a change in level between two phases
#'
#' Compares the baseline and treatment phases of one series with first-order
#' autoregressive (AR(1)) errors, missing observations and, optionally,
#' unequally spaced time points. The model is
#' \deqn{y_t = \mu_0 + x_t \delta + e_t,\quad e_t = \theta e_{t-1} + u_t,\quad
#'   u_t \sim N(0, \sigma^2),}{y = mu0 + x * delta + e, e(t) = theta e(t-1) + u(t), var u = sig2,}
#' with the phase contrast \eqn{x = -1/2} in the baseline and \eqn{+1/2} in
#' the treatment phase (in every baseline and every treatment run of a
#' reversal design such as ABAB, see [quenby_designs]; all three methods
#' analyse those), so that `delta` is the difference of the two phase
#' means and `delta / sqrt(sig2)` the standardised effect \eqn{d} (in units
#' of the innovation standard deviation). Priors: flat on `mu0`,
#' \eqn{1/\sigma^2} on `sig2`, \eqn{d} Cauchy with scale `prior_scale`
#' (as a normal with variance `g`, `g` inverse-gamma with shape 1/2 and scale
#' `prior_scale^2 / 2`), \eqn{\theta} Beta(`theta_shape`) on \[0, 1\].
#'
#' Three methods compute the Bayes factor of \eqn{d \ne 0}{d != 0} against
#' \eqn{d = 0}:
#' * `"quadrature"` (the default) integrates the two marginal likelihoods
#'   exactly: everything but the autocorrelation \eqn{\theta} and the prior
#'   variance `g` integrates in closed form, and those two by deterministic
#'   (double-exponential) quadrature, to the relative tolerance `rel_tol`. The
#'   observed values enter at their own time points (AR(1) coefficient
#'   \eqn{\theta^{gap}}{theta^gap} between neighbours), so missing values and
#'   any spacing, also non-integer, are exact. The interval and one-sided
#'   Bayes factors come from the posterior probabilities of \eqn{d}, integrated
#'   in the same way; `se_log_bf` is the integration error bound.
#' * `"gibbs"` samples the posterior (`chains` independent chains of
#'   `iterations` sweeps each, missing values imputed in every sweep, the
#'   contrast of every observation that of its phase run) and
#'   forms the Savage-Dickey ratio: BF01 is the posterior density of \eqn{d}
#'   at 0 (the average of its conditional densities over the sweeps) over the
#'   prior density at 0. The chains also give the interval ("area null")
#'   Bayes factor of \eqn{d} outside `interval` against inside (posterior
#'   odds over the Cauchy prior odds) and the one-sided Bayes factors of
#'   \eqn{d > 0} and of \eqn{d < 0} against \eqn{d = 0} (BF10 times the
#'   posterior probability of the side over its prior probability 1/2).
#' * `"mc"` estimates the two marginal likelihoods by Monte Carlo over the
#'   priors of `theta` and `g` (`iterations` draws, the same draws for both
#'   models) and takes their ratio.
#'
#' The sweeps start at data-based values (`theta` = 0); the first `warmup`
#' sweeps of every chain are left out of the averages and the chains. The
#' sampler runs on the series standardised to mean 0 and sd 1 (no Bayes
#' factor depends on location or scale); the chains are given back in the
#' data's units.
#'
#' **Monte Carlo error.** Each Bayes factor comes with the standard error of
#' its logarithm (`se_log_bf`, the same for BF10 and BF01): for `"mc"` from
#' the per-draw values by the delta method; for `"gibbs"` from 10 batches of
#' sweeps per chain, the larger of the delta-method error of the batch means
#' and the spread of their logarithms (which, unlike the delta method, does
#' not stop near 1 when a few sweeps dominate), and the same for the ratio of
#' the interval's two posterior probabilities and, for the one-sided rows,
#' for the ratio of the tail probability to the density at 0. Where the
#' draws cannot estimate an error, `se_log_bf` is `NA` and a warning says
#' why: for `"mc"` when the weights are too uneven (see below); for
#' `"gibbs"` when a few sweeps carry an average, or when a one-sided row's
#' tail probability rests on fewer than 100 effective sweeps (the tail on
#' the far side of a clear effect, which the chains seldom visit: batches
#' that see a few such visits or none understate the error). Both sampling
#' methods also warn when the observations lie a median of more than 50
#' units of time apart: the likelihood then changes only within 1/gap of
#' \eqn{\theta = 1}{theta = 1}, which neither the Gibbs steps nor prior
#' draws resolve.
#'
#' **When the sampling methods cannot be trusted.** Savage-Dickey averages
#' the conditional density of \eqn{d} at 0 over the sweeps: for clear effects
#' that average is carried by a few sweeps, and the estimate is then far off
#' however small its error looks. `"gibbs"` warns, and print repeats it,
#' when the largest sweep holds more than 10% of the sum, and likewise for
#' the average of the conditional probabilities behind an interval Bayes
#' factor (the smaller of inside and outside) or a one-sided one (the smaller
#' tail). `"mc"` averages
#' over the priors: when the data favour a region the prior draws rarely
#' reach, the weights are too uneven; it warns when their effective sample
#' size is below 100 (or 1% of the draws) or the Pareto index of their tail
#' is above 0.7. The one-sided Bayes factors are computed in log space, so
#' the far tail stays finite.
#'
#' **Choosing a method.** Use `"quadrature"`, the default, for the Bayes
#' factors you report: it is exact to `rel_tol` with an error bound, gives
#' every row of the table (point, interval and one-sided Bayes factors) and,
#' through `summary()`, the posterior of the effects, needs no tuning and no
#' random numbers, and takes milliseconds. Use `"gibbs"` when you need
#' posterior draws: the chains (`coda::as.mcmc()`), trace plots, the imputed
#' missing values, or functions of the parameters; its Bayes factors are
#' Savage-Dickey estimates whose Monte Carlo error grows with the strength
#' of the effect, and it warns when a few sweeps carry them. `"mc"`
#' estimates the two marginal likelihoods by Monte Carlo over the priors: a
#' cross-check by another route, unreliable when the data favour a region
#' the prior draws rarely reach (it warns then). A first Beta shape of
#' `theta` below 1 is allowed by `"quadrature"` and `"mc"`; `"gibbs"` needs
#' at least 1 (its chains start at `theta` = 0). Whatever the method, check
#' that the error column is small against the log Bayes factor before
#' reading the evidence category.
#'
#' **Scale of the effect.** \eqn{d} is the change in units of the innovation
#' sd \eqn{\sigma}{sigma}, not of the series' marginal sd
#' \eqn{\sigma / \sqrt{1 - \theta^2}}{sigma / sqrt(1 - theta^2)}, so it is
#' not a Cohen's d between phases: with \eqn{\theta}{theta} = 0.75 the two
#' differ by a factor 1.5. Under strong autocorrelation the model's phase
#' levels can also differ markedly from the raw phase means, since a run of
#' high or low values may be a slow excursion of the errors. `summary()`
#' also gives the change in the outcome's units, `delta` =
#' \eqn{d \sigma}{d sigma}, and \eqn{d}{d} by the marginal sd (posterior
#' mean, sd and 95% interval; from the draws for `"gibbs"`, integrated for
#' `"quadrature"`, see [summary.quenby_fit()]).
#'
#' **Time points.** Without `time` the observations are taken as equally
#' spaced, in the order given (with the formula form, the row order is the
#' time order). `time` may be numeric, a `Date` or a date-time (`POSIXct`)
#' vector (or column); the rows are then ordered by it. The AR(1) process
#' runs per `time_unit`: a positive number in the units of `time` (for
#' dates: days, for date-times: seconds), a `difftime`, or for dates and
#' date-times one of `"sec"`, `"min"`, `"hour"`, `"day"`, `"week"` (days and
#' weeks of date-times are those of the local clock, so that sessions at the
#' same time of day stay whole days apart across a change to summer time).
#' By default (`time_unit = NULL`) the unit is 1 for numeric time points and,
#' for dates and date-times, the series' typical spacing: the median distance
#' between neighbouring time points, as a whole number of days (or weeks) or,
#' below a day, of hours, minutes or seconds; print and report state it. The
#' Bayes factors depend on it (theta is the correlation of sessions one unit
#' apart, and the trend model's slope is per unit). The plots label the
#' time axis with the time points as given. `"gibbs"` runs the AR(1) at the
#' time points themselves (coefficient \eqn{\theta^{gap}}{theta^gap} between
#' neighbours, any real gap) and imputes only the missing values of the
#' data; `"mc"` uses the matrix of time distances between the observed
#' values, which, divided by `time_unit`, must be whole numbers of at most
#' 2^31 - 1.
#'
#' **Designs analysed.** An AB series (one baseline phase, then one
#' treatment phase) and reversal designs such as ABA, ABAB or BAB, with one
#' treatment effect (contrast -1/2 in every baseline and +1/2 in every
#' treatment phase) and one AR(1) process through the whole series (the
#' trend model takes AB series only). A phase sequence of more than 8 phases,
#' or a reversal with a phase of fewer than 3 sessions before its last
#' phase (which may still be running), is no such design
#' (rows out of time order give one, and so does an alternating-treatments
#' design whose conditions change every session or two): it is refused with
#' the sequence found. Pass `time =` or sort the rows if they are not in
#' time order. Several cases (multiple-baseline designs) are described in
#' [quenby_designs].
#'
#' **Data that cannot be analysed.** A constant series, or one constant
#' within each phase, has no residual variation: the standardised effect
#' would be infinite, and the analysis stops with an error saying so. So do
#' `NaN` values (use `NA` for missing observations) and infinite ones.
#'
#' @param before Numeric vector of the baseline observations in time order
#'   (`NA` marks a missing observation), or a formula `outcome ~ phase` with
#'   the data frame in `data` (the phase of the first row is the baseline;
#'   the rows are in time order, or ordered by `time` when it is given). Both sides of the formula
#'   are evaluated in `data`, so transformations such as `log(score) ~ phase`,
#'   `I(-score) ~ phase` or `score ~ I(session > 10)` work.
#' @param after Numeric vector of the treatment observations in time order.
#' @param time Optional time points of all observations (`before` then
#'   `after`, missing ones included), strictly increasing: numeric, `Date` or
#'   `POSIXct`; with the formula form also the name of a column of `data`.
#' @param data Data frame for the formula form.
#' @param prior_scale Scale of the Cauchy prior of the standardised effect
#'   (default 1/2: a medium effect).
#' @param theta_shape The two shapes of the Beta prior of the autocorrelation
#'   (default 1, 1: uniform on \[0, 1\]).
#' @param method `"quadrature"` (deterministic integration, the default),
#'   `"gibbs"` (posterior sampling, Savage-Dickey) or `"mc"` (Monte Carlo
#'   marginal likelihoods).
#' @param iterations Sweeps per chain (`"gibbs"`, default 2000) or Monte Carlo
#'   draws (`"mc"`, default 10000); at least 20.
#' @param chains Number of independent chains of the Gibbs sampler.
#' @param interval Interval of the standardised effect for the interval
#'   Bayes factor (effect outside against inside); both bounds finite.
#' @param direction Which one-sided Bayes factors to report: `"both"`,
#'   `"greater"` (\eqn{d > 0}) or `"less"` (\eqn{d < 0}).
#' @param time_unit Unit of time of the AR(1) process (and of the trend
#'   model's slope): a positive number in the units of `time` (days for
#'   dates, seconds for date-times), a `difftime`, or for dates and
#'   date-times `"sec"`, `"min"`, `"hour"`, `"day"` or `"week"`. `NULL` (the
#'   default): 1 for numeric time points, the typical spacing of the
#'   sessions for dates and date-times (see Time points in
#'   [level_change_bf()]); print states it. Date-times whose
#'   sessions lie more than 600 of the units of a numeric `time_unit` apart
#'   get a warning: give the unit of the process (such as `"day"`), or the
#'   AR(1) correlation between sessions is nil.
#' @param proposal_sd Standard deviation of the random-walk proposal of the
#'   Metropolis step for `theta` (`"gibbs"`).
#' @param progress `TRUE` or `FALSE`: show a text progress bar (default: in
#'   interactive sessions).
#' @param rel_tol Relative accuracy of every integral of the `"quadrature"`
#'   method (default 1e-6): the marginal likelihoods to `rel_tol`, the
#'   posterior probabilities behind the interval and one-sided Bayes factors
#'   to ten times it, no coarser than 1e-5 (so 1e-5 at the default; from
#'   1e-5 up, `rel_tol` itself). Each Bayes factor's bound is in `se_log_bf`.
#' @param warmup Sweeps per chain run before the `iterations` that are
#'   averaged, and left out (`"gibbs"`; default a quarter of `iterations`).
#' @param case Name of the case column of `data` (long format: one row per
#'   case and session) for several cases, e.g. a multiple-baseline design;
#'   see [quenby_designs].
#' @param baseline The label of the baseline phase (default: the phase of the
#'   first observation; for several cases, the phase that comes first in most
#'   cases, see [quenby_designs]); numbered phases such as `"A1"`, `"A2"`
#'   count as one.
#' @param heterogeneity_scale Several cases: the scale of the half-Cauchy
#'   prior of tau, the sd of the cases' standardised effects around their
#'   mean in the random-effects rows (see [quenby_designs]). The default,
#'   half of `prior_scale`, puts the prior median of tau at half the prior
#'   median of the mean effect's size: cases are expected to differ by less
#'   than the effect they share, with the Cauchy tail leaving room for large
#'   differences.
#' @return An object of class `quenby_level` (and `quenby_fit`): a list with
#'   `bf` (data frame of Bayes factors: `test`, `h1`, `h0`, `log_bf10`,
#'   `bf10`, `bf01`, `se_log_bf`, `kind`), `chains` (for `"gibbs"`, a
#'   [coda::mcmc.list] with `mu0`, `delta`, `sig2`, `g`, `theta` and the
#'   standardised `effect`), `log_ml` (for `"mc"`, the two log marginal
#'   likelihoods up to a common constant), the series and the settings. Use
#'   `print()` (which marks the primary Bayes factor and names its evidence
#'   category, see [bf_evidence()]), `summary()`, `plot()` and
#'   `coda::as.mcmc()`.
#' @seealso [trend_change_bf()], [bf_robustness()], [bf_many_series()]
#' @examples
#' set.seed(1)
#' fit <- level_change_bf(quenby_example$score[1:20], quenby_example$score[21:40],
#'                        iterations = 300, chains = 2, progress = FALSE)
#' fit
#' summary(fit)
#' # the same with the data frame and the Monte Carlo method
#' level_change_bf(score ~ phase, data = quenby_example, method = "mc",
#'                 iterations = 500, progress = FALSE)
#' @export
level_change_bf <- function(before, after = NULL, time = NULL, data = NULL,
                            prior_scale = 0.5, theta_shape = c(1, 1),
                            method = c("quadrature", "gibbs", "mc"),
                            iterations = NULL, chains = 4L,
                            interval = c(-0.2, 0.2),
                            direction = c("both", "greater", "less"),
                            time_unit = NULL, proposal_sd = 0.1,
                            progress = interactive(), rel_tol = 1e-6,
                            warmup = NULL, case = NULL, baseline = NULL,
                            heterogeneity_scale = prior_scale / 2) {
  method <- match.arg(method)
  settings <- level_settings(prior_scale, theta_shape, method, iterations,
                             chains, interval, match.arg(direction),
                             proposal_sd, progress, rel_tol, warmup)
  settings$heterogeneity_scale <- check_positive(heterogeneity_scale, "heterogeneity_scale")
  if (is_multi_case(before, case))
    return(multi_case_bf(before, after, time, data, case, baseline, time_unit,
                         settings, "level"))
  series <- make_series(before, after, time, data, time_unit, baseline = baseline)
  fit_level(series, settings)
}

level_settings <- function(prior_scale, theta_shape, method, iterations, chains,
                           interval, direction, proposal_sd, progress,
                           rel_tol = 1e-6, warmup = NULL) {
  if (is.null(iterations)) iterations <- if (method == "gibbs") 2000L else 10000L
  iterations <- check_iterations(iterations)
  list(
    model = "level",
    prior_scale = check_positive(prior_scale, "prior_scale"),
    theta_shape = check_theta_shape(theta_shape, method),
    method = method,
    iterations = iterations,
    chains = check_chains(chains),
    interval = check_interval_finite(check_interval(interval, "interval"), "interval"),
    direction = direction,
    proposal_sd = check_positive(proposal_sd, "proposal_sd"),
    progress = check_flag(progress, "progress"),
    rel_tol = check_rel_tol(rel_tol),
    warmup = check_warmup(warmup, iterations)
  )
}

# Sweeps run and left out before the averages: by default a quarter of the
# averaged ones, enough for the chain to forget its fixed starting values.
check_warmup <- function(warmup, iterations) {
  if (is.null(warmup)) return(iterations %/% 4L)
  if (!is.numeric(warmup) || length(warmup) != 1L || is.na(warmup) ||
      warmup < 0 || warmup != round(warmup) || warmup > .Machine$integer.max - iterations)
    stop("`warmup` must be a whole number of at least 0", call. = FALSE)
  as.integer(warmup)
}

check_chains <- function(chains) {
  if (!is.numeric(chains) || length(chains) != 1L || is.na(chains) ||
      chains < 1 || chains != round(chains))
    stop("`chains` must be a whole number of at least 1", call. = FALSE)
  as.integer(chains)
}

fit_level <- function(series, settings)
  new_fit(series, settings, list(quadrature = level_quad, gibbs = level_gibbs,
                                 mc = level_mc), "quenby_level")

level_gibbs <- function(series, st) {
  lay <- gibbs_layout(series)
  x <- contrast_of(lay$phase)
  miss <- lay$user_missing
  start <- fill_missing(lay$y, lay$phase)
  it <- st$iterations
  wu <- st$warmup
  # The library computes one tail directly, the other as its complement:
  # take the tail the phase means make the smaller one directly, so that a
  # tiny probability keeps its digits (log1p(-p) for the other).
  obs <- !is.na(lay$y)
  lower <- as.integer(mean(lay$y[obs & lay$phase == 1L]) >= mean(lay$y[obs & lay$phase == 0L]))
  pr <- new_progress(st$progress, (it + wu) * st$chains)
  on.exit(pr$close(), add = TRUE)
  run <- if (lay$equally_spaced)
    function() native_gibbs_level(lay$y, start, x, st$prior_scale, st$theta_shape,
                                  st$interval, it + wu, lower, st$proposal_sd, pr,
                                  per_sweep = TRUE)
  else
    function() native_gibbs_level_times(lay$y, start, lay$units, x, st$prior_scale,
                                        st$theta_shape, st$interval, it + wu, lower,
                                        st$proposal_sd, pr, per_sweep = TRUE)
  K <- st$chains
  sides <- vector("list", K)
  runs <- vector("list", K)
  imputed <- matrix(NA_real_, K, length(miss))
  sc <- lay$scale
  for (k in seq_len(K)) {
    res <- run()
    pr$advance(it + wu)
    runs[[k]] <- res$chains
    sides[[k]] <- res$log_side
    imputed[k, ] <- lay$centre + sc * res$y[miss]
  }
  # One pass over the kept sweeps of all chains: the chains in the data's
  # units, the acceptance rates and the averages of the Bayes factors.
  sums <- native_gibbs_level_summaries(runs, wu, it, lay$centre, sc)
  accept <- sums$accept
  chains <- sums$chains
  r <- st$prior_scale
  sd0 <- savage_dickey_average(sums)
  log_bf10 <- stats::dcauchy(0, 0, r, log = TRUE) - sd0$log_mean
  pin <- sums$p_in_mean
  pin_b <- sums$p_in_batch
  q <- cauchy_interval_logs(st$interval, r)
  # log P(side) over the kept sweeps (the tail `lower` names, the smaller
  # one), then both sides in log space; each one-sided row's error is that
  # of its ratio to the density at 0, from the same batches
  side <- native_sweep_log_averages(sides, wu, it)
  side2 <- log_two_sides(side$log_mean, lower == 1L)
  one_se <- one_sided_errors(side, sums$log_batch, lower == 1L)
  log_side <- side$log_chain
  # The interval's smaller probability, inside or outside, and the largest
  # sweep's share of its sum (from the kept sweeps' extreme values).
  p_range <- sums$p_in_range
  n_kept <- sums$sweeps
  small <- if (pin < 0.5) list(share = p_range[2] / (n_kept * pin), sweeps = n_kept)
           else list(share = (1 - p_range[1]) / (n_kept * (1 - pin)), sweeps = n_kept)
  if (!is.finite(small$share)) small$share <- 0
  bf <- level_bf_table(st,
                       c(log_bf10, log1p(-pin) - log(pin) - (q[["outside"]] - q[["inside"]]),
                         log_bf10 + side2[["greater"]], log_bf10 + side2[["less"]]),
                       c(sd0$se, log_ratio_batches(log1p(-pin_b), log(pin_b)),
                         one_se[["greater"]], one_se[["less"]]))
  # Errors the sweeps cannot estimate: NA, with the reason. The density at 0
  # enters the point and the one-sided rows; the smaller tail (the one the
  # library computes directly) its own row.
  tail_test <- if (lower == 1L) "effect < 0" else "effect > 0"
  tail_ess <- sweep_ess(sides, wu, it)
  unsure <- list(
    list(tests = c("effect", "effect > 0", "effect < 0"), note = sd0$notes),
    list(tests = "interval", note = carried_note(small, "interval")),
    list(tests = tail_test, note = c(carried_note(side, tail_test),
                                     rare_tail_note(tail_ess, n_kept, tail_test))))
  checked <- unresolved_rows(bf, c(acceptance_note(accept),
                                   wide_gaps_note(lay$units[!is.na(lay$y)])))
  checked <- unestimated_errors(checked, unsure)
  bf <- checked$bf
  notes <- checked$notes
  list(bf = bf, chains = chains, layout = lay,
       imputed = if (length(miss)) colMeans(imputed) else numeric(0),
       savage_dickey = c(posterior = exp(sd0$log_mean), prior = stats::dcauchy(0, 0, r)),
       per_chain = cbind(log_dens0 = sd0$per_chain,
                         p_in = sums$p_in_chain,
                         p_greater = exp(if (lower == 1L) log1p(-exp(log_side)) else log_side)),
       posterior_prob = c(inside = pin, greater = exp(side2[["greater"]]) / 2),
       prior_prob = c(inside = exp(q[["inside"]]), greater = 0.5),
       acceptance = accept, caution = caution(notes))
}

level_mc <- function(series, st) {
  check_mc_span(series)
  lay <- mc_layout(series)
  x <- contrast_of(lay$phase)
  it <- st$iterations
  pr <- new_progress(st$progress, it)
  on.exit(pr$close(), add = TRUE)
  # One call makes every draw of (g, theta) and evaluates both models at it.
  # Computed on the standardised series (no overflow at 1e300), then taken
  # back to y's units: with the flat prior on the intercept and 1 / sigma on
  # the scale, log p(y) = log p(z) - (n - 1) log(scale).
  z <- native_series_layout(lay$y, lay$units, lay$phase)
  d <- native_mc_level_draws(z$y, lay$lag, x, st$prior_scale, st$theta_shape, it, pr)
  d <- d - (length(z$y) - 1) * log(z$scale)
  pr$advance(it)
  l1 <- d[, "effect"]
  l0 <- d[, "null"]
  log_ml <- c(effect = log_mean_exp(l1), null = log_mean_exp(l0))
  bf <- bf_row("effect", "d != 0", "d = 0", log_ml[[1L]] - log_ml[[2L]],
               log_ratio_se(pos = list(rescale_exp(l1)), neg = list(rescale_exp(l0))),
               "point")
  # weights too uneven for an error estimate (weight_notes): NA, not the
  # near 0 the delta method computes when one draw carries the mean
  notes <- c(weight_notes(l1, "the model with effect"),
             weight_notes(l0, "the model without effect"))
  checked <- unestimated_errors(list(bf = bf, notes = wide_gaps_note(lay$units)),
                                list(list(tests = "effect", note = notes)))
  list(bf = checked$bf, log_ml = log_ml, draws = d, layout = lay,
       caution = caution(checked$notes))
}

# The Bayes factor table from its columns (vectors, one element per test),
# built once: no one-row data frames bound together. Its row names are the
# automatic ones of data.frame().
bf_row <- function(test, h1, h0, log_bf10, se, kind) {
  log_bf10 <- as.double(log_bf10)
  names(log_bf10) <- NULL
  se <- as.double(se)
  names(se) <- NULL
  n <- length(log_bf10)
  # (attributes set directly: structure() costs a tenth of a millisecond
  # per table, a tenth of a small series' integration)
  x <- list(test = rep_len(as.character(test), n), h1 = rep_len(as.character(h1), n),
            h0 = rep_len(as.character(h0), n), log_bf10 = log_bf10,
            bf10 = exp(log_bf10), bf01 = exp(-log_bf10), se_log_bf = rep_len(se, n),
            kind = rep_len(as.character(kind), n))
  attr(x, "row.names") <- .set_row_names(n)
  class(x) <- "data.frame"
  x
}

# The level model's table: the effect, interval and the one-sided Bayes
# factors the settings' direction asks for, from the four log BF10 and
# their errors in that order.
level_bf_table <- function(st, log_bf10, se) {
  want <- c(TRUE, TRUE, st$direction %in% c("both", "greater"),
            st$direction %in% c("both", "less"))
  iv <- interval_labels(st$interval, "d")
  bf_row(c("effect", "interval", "effect > 0", "effect < 0")[want],
         c("d != 0", iv[["outside"]], "d > 0", "d < 0")[want],
         c("d = 0", iv[["inside"]], "d = 0", "d = 0")[want],
         log_bf10[want], se[want], c("point", "interval", "one-sided", "one-sided")[want])
}

# Tables of bf_row() bound by their columns (rbind of data frames costs
# more than the integration behind a small series' table).
bind_bf_rows <- function(rows) {
  col <- function(name) unlist(lapply(rows, .subset2, name), use.names = FALSE)
  bf_row(col("test"), col("h1"), col("h0"), col("log_bf10"), col("se_log_bf"), col("kind"))
}

interval_label <- function(interval, symbol, inside)
  interval_labels(interval, symbol)[[if (inside) "inside" else "outside"]]

# Both hypotheses of an interval test: c(inside = "|d| <= 0.2", outside =
# "|d| > 0.2") for a symmetric interval, "d in [a, b]" and "d outside [a, b]"
# otherwise.
interval_labels <- function(interval, symbol) {
  # symmetric to all.equal()'s tolerance, relative to the bound unless it
  # is 0
  a <- abs(interval[1L])
  if (abs(interval[1L] + interval[2L]) <= 1.5e-8 * (if (a > 1.5e-8) a else 1)) {
    b <- format_num(interval[2L])
    c(inside = sprintf("|%s| <= %s", symbol, b), outside = sprintf("|%s| > %s", symbol, b))
  } else {
    lo <- format_num(interval[1L])
    hi <- format_num(interval[2L])
    c(inside = sprintf("%s in [%s, %s]", symbol, lo, hi),
      outside = sprintf("%s outside [%s, %s]", symbol, lo, hi))
  }
}
