#' Bayes factors for changes in level and trend between two phases
#'
#' Fits a straight line to each phase of one series with AR(1) errors and
#' tests whether the level at the intervention and the slope change. The
#' design has four columns: ones, the phase contrast \eqn{x} (-1/2 baseline,
#' +1/2 treatment), the time \eqn{t_c} and \eqn{x t_c}, with time (in units of
#' `time_unit`) centred at the phase boundary, midway between the last
#' baseline and the first treatment time point:
#' \deqn{y = \beta_0 + \beta_1 x + \beta_2 t_c + \beta_3 x t_c + e.}{y = beta0 + beta1 x + beta2 tc + beta3 x tc + e.}
#' So \eqn{\beta_1} is the level change at the intervention and
#' \eqn{\beta_3} the change of slope per time unit; their standardised
#' versions \eqn{d_{level} = \beta_1/\sigma}{d_level = beta1 / sigma} and
#' \eqn{d_{slope} = \beta_3/\sigma}{d_slope = beta3 / sigma} have independent
#' Cauchy priors with scales `prior_scale` and `prior_scale_slope`; the
#' intercept and the common slope have flat priors, `sig2` the prior
#' \eqn{1/\sigma^2} and `theta` a Beta(`theta_shape`) prior.
#'
#' Three Bayes factors against "no change" are computed: of the level change
#' (\eqn{d_{level} \ne 0}{d_level != 0} against 0, the slope change free in both),
#' of the slope change (the level change free), and of both jointly (against
#' neither).
#' * `"quadrature"` (the default): the four marginal likelihoods (both
#'   effects, each alone, neither) integrated exactly over \eqn{\theta}, `g1`
#'   and `g3` (see [level_change_bf()]), with the posterior probabilities of
#'   each effect. The three nested integrals take 8 to 15 ms for series of
#'   20 to 10,000 observations (about 35 ms at 100,000), less than the
#'   default `"gibbs"` call on such series (`summary()` adds the posterior CDFs and the effects in raw units, 0.25
#'   to 1.2 s; the prior/posterior plot about 0.3 s).
#' * `"gibbs"`: Savage-Dickey ratios of the posterior densities at 0 (the
#'   joint one at (0, 0)) over the prior densities, from the conditional
#'   densities the sampler averages over its sweeps; also interval Bayes
#'   factors (outside `interval` / `interval_slope` against inside) and the
#'   one-sided Bayes factors of each effect.
#' * `"mc"`: Monte Carlo marginal likelihoods of the full model and of the two
#'   one-effect models (`iterations` draws of `theta` and the prior variances,
#'   shared by the three models), the null model integrated over `theta` by
#'   quadrature. This also gives each effect alone against the null model.
#'
#' The printed table marks the joint test (`level & slope`) as the primary
#' one: it answers whether the intervention changed the series at all; the
#' level and slope rows then say which part changed (see [print.quenby_fit()]
#' to mark another).
#'
#' Time points (numeric, dates, date-times), missing values, the choice of
#' method, the scale of the effects and Monte Carlo errors are handled as in
#' [level_change_bf()]: for `"gibbs"` each chain's first `warmup` sweeps are
#' left out, the errors come from 10 batches of sweeps per chain, and a Bayes
#' factor whose average over the sweeps (a density at 0, or the posterior
#' probability of an interval or of a sign) is carried by a few sweeps is
#' named in a warning that print repeats; such averages (clear effects, a
#' far tail such as a slope outside a narrow interval on a long series) are
#' the quadrature's to compute. Observations that lie exactly on one straight line
#' per phase leave no residual variation and are refused with an error.
#'
#' **The slope's prior scale and the time unit.** The slope change
#' \eqn{d_{slope}}{d_slope} is per unit of time (`time_unit`; one
#' observation without `time`, the typical spacing of dated sessions by
#' default), so its prior scale `prior_scale_slope` is per that unit too: a
#' Cauchy scale of 0.5 says slope changes of about half an innovation sd per
#' unit are plausible, which over 20 sessions is a change of 10 sds by the
#' end of the phase. The same belief over a unit k times longer is a scale k
#' times larger, and the Bayes factor moves with the scale (on the example
#' data: BF10 of the joint test 5.3, 9.6 and 16 at slope scales 1, 0.5 and
#' 0.05). Choose `prior_scale_slope` (and `interval_slope`) for the time
#' unit the print-out states (for a long series typically well below
#' `prior_scale`), and show how the answer depends on it with
#' [bf_robustness()] and `which = "slope"` (see the examples).
#'
#' @inheritParams level_change_bf
#' @param prior_scale Scale of the Cauchy prior of the standardised level
#'   change (default 1/2).
#' @param prior_scale_slope Scale of the Cauchy prior of the standardised
#'   slope change per time unit (default: `prior_scale`); see "The slope's
#'   prior scale and the time unit" below.
#' @param interval Interval of the standardised level change for its interval
#'   Bayes factor.
#' @param interval_slope Interval of the standardised slope change.
#' @return An object of class `quenby_trend` (and `quenby_fit`), laid out as
#'   described in [level_change_bf()]; its chains hold `beta0` to `beta3`,
#'   `sig2`, `g1`, `g3`, `theta` and the standardised effects `effect_level`
#'   and `effect_slope`; `log_ml` (for `"mc"`) holds the log marginal
#'   likelihoods of the full, level-only, slope-only and null models.
#' @seealso [level_change_bf()], [bf_robustness()], [bf_many_series()]
#' @examples
#' fit <- trend_change_bf(score ~ phase, data = quenby_example, time = "time")
#' fit
#' set.seed(2)
#' trend_change_bf(score ~ phase, data = quenby_example, time = "time",
#'                 method = "gibbs", iterations = 300, chains = 2, progress = FALSE)
#' trend_change_bf(score ~ phase, data = quenby_example, method = "mc",
#'                 iterations = 500, progress = FALSE)
#' # the slope change is per session here: how the answer moves with the
#' # slope's prior scale
#' bf_robustness(fit, scales = c(0.05, 0.1, 0.25, 0.5, 1), which = "slope")
#' @export
trend_change_bf <- function(before, after = NULL, time = NULL, data = NULL,
                            prior_scale = 0.5, prior_scale_slope = prior_scale,
                            theta_shape = c(1, 1),
                            method = c("quadrature", "gibbs", "mc"),
                            iterations = NULL, chains = 4L,
                            interval = c(-0.2, 0.2), interval_slope = interval,
                            direction = c("both", "greater", "less"),
                            time_unit = NULL, proposal_sd = 0.1,
                            progress = interactive(), rel_tol = 1e-6,
                            warmup = NULL, case = NULL, baseline = NULL) {
  method <- match.arg(method)
  settings <- trend_settings(prior_scale, prior_scale_slope, theta_shape, method,
                             iterations, chains, interval, interval_slope,
                             match.arg(direction), proposal_sd, progress, rel_tol,
                             warmup)
  if (is_multi_case(before, case))
    return(multi_case_bf(before, after, time, data, case, baseline, time_unit,
                         settings, "trend"))
  series <- make_series(before, after, time, data, time_unit, model = "trend",
                        baseline = baseline)
  fit_trend(series, settings)
}

# The trend model's settings: the level model's (level_settings) for the
# level change, and the slope change's own prior scale and interval.
trend_settings <- function(prior_scale, prior_scale_slope, theta_shape, method,
                           iterations, chains, interval, interval_slope, direction,
                           proposal_sd, progress, rel_tol = 1e-6, warmup = NULL) {
  st <- level_settings(prior_scale, theta_shape, method, iterations, chains,
                       interval, direction, proposal_sd, progress, rel_tol, warmup)
  st$model <- "trend"
  st$prior_scale_slope <- check_positive(prior_scale_slope, "prior_scale_slope")
  st$interval_slope <- check_interval_finite(
    check_interval(interval_slope, "interval_slope"), "interval_slope")
  st
}

fit_trend <- function(series, settings)
  new_fit(series, settings, list(quadrature = trend_quad, gibbs = trend_gibbs,
                                 mc = trend_mc), "quenby_trend")

trend_gibbs <- function(series, st) {
  lay <- gibbs_layout(series)
  X <- trend_design(lay$phase, lay$units, series$boundary)
  sampled <- flat_orthogonal_design(X)
  miss <- lay$user_missing
  start <- fill_missing(lay$y, lay$phase)
  it <- st$iterations
  wu <- st$warmup
  r1 <- st$prior_scale
  r3 <- st$prior_scale_slope
  # The tail of each effect opposite to its least-squares sign is the small
  # one: the library computes it directly, the other as its complement.
  obs <- !is.na(lay$y)
  ls_coef <- stats::lm.fit(X[obs, , drop = FALSE], lay$y[obs])$coefficients[c(2L, 4L)]
  lower <- as.integer(!is.na(ls_coef) & ls_coef >= 0)
  pr <- new_progress(st$progress, (it + wu) * st$chains)
  on.exit(pr$close(), add = TRUE)
  run <- function(n)
    if (lay$equally_spaced)
      native_gibbs_trend(lay$y, start, sampled$X, c(r1, r3), st$theta_shape,
                         st$interval, st$interval_slope, n, lower,
                         st$proposal_sd, pr, per_sweep = TRUE)
    else
      native_gibbs_trend_times(lay$y, start, lay$units, sampled$X, c(r1, r3),
                               st$theta_shape, st$interval, st$interval_slope,
                               n, lower, st$proposal_sd, pr, per_sweep = TRUE)
  K <- st$chains
  chains <- vector("list", K)
  sweeps <- vector("list", K)
  imputed <- matrix(NA_real_, K, length(miss))
  accept <- numeric(K)
  sc <- lay$scale
  keep <- wu + seq_len(it)
  for (k in seq_len(K)) {
    # One run per chain: the first `wu` sweeps are its warm-up, left out of
    # the chains and of every average.
    res <- run(wu + it)
    pr$advance(wu + it)
    ch <- res$chains
    th <- c(0, ch[, "theta"])
    accept[k] <- mean(th[keep + 1L] != th[keep])
    ch <- sampled$coefficients(ch[keep, , drop = FALSE])
    sweeps[[k]] <- res$sweeps
    imputed[k, ] <- lay$centre + sc * res$y[miss]
    raw <- ch
    raw[, "beta0"] <- lay$centre + sc * ch[, "beta0"]
    raw[, c("beta1", "beta2", "beta3")] <- sc * ch[, c("beta1", "beta2", "beta3")]
    raw[, "sig2"] <- sc^2 * ch[, "sig2"]
    chains[[k]] <- chain_mcmc(cbind(raw, effect_level = ch[, 2L] / sqrt(ch[, 5L]),
                                    effect_slope = ch[, 4L] / sqrt(ch[, 5L])))
  }
  chains <- coda::mcmc.list(chains)
  # Each per-sweep value averaged over the kept sweeps of all chains, in
  # batches for its error and with the largest sweep's share of the sum.
  avg <- sweep_averages(sweeps, wu, it)
  lp1 <- stats::dcauchy(0, 0, r1, log = TRUE)
  lp3 <- stats::dcauchy(0, 0, r3, log = TRUE)
  tests <- c("level change", "slope change", "level & slope")
  dens <- list(level = avg$log_dens0_level, slope = avg$log_dens0_slope,
               joint = avg$log_dens0_joint)
  sd0 <- Map(function(a, test) savage_dickey_average(
    a, sprintf("the Savage-Dickey estimate of \"%s\"", test)), dens, tests)
  # Errors the sweeps cannot estimate (NA, with the reason): each density at
  # 0 enters its point row and its effect's one-sided rows.
  n_kept <- it * K
  unsure <- list(
    list(tests = c("level change", "level > 0", "level < 0"), note = sd0$level$notes),
    list(tests = c("slope change", "slope > 0", "slope < 0"), note = sd0$slope$notes),
    list(tests = "level & slope", note = sd0$joint$notes))
  notes <- character(0)
  post <- vapply(dens, `[[`, 0, "log_mean")
  log_bf10 <- c(level = lp1 - post[["level"]], slope = lp3 - post[["slope"]],
                joint = lp1 + lp3 - post[["joint"]])
  effects <- list(level = list(symbol = "d_level", iv = st$interval, r = r1),
                  slope = list(symbol = "d_slope", iv = st$interval_slope, r = r3))
  h1 <- c("d_level != 0", "d_slope != 0", "both != 0")
  h0 <- c("d_level = 0", "d_slope = 0", "both = 0")
  lbf <- unname(log_bf10)
  se <- unname(vapply(sd0, `[[`, 0, "se"))
  kind <- rep("point", 3L)
  for (e in names(effects)) {
    ef <- effects[[e]]
    a_in <- avg[[paste0("log_in_", e)]]
    a_out <- avg[[paste0("log_out_", e)]]
    q <- cauchy_interval_logs(ef$iv, ef$r)
    test <- paste(e, "interval")
    tests <- c(tests, test)
    h1 <- c(h1, interval_label(ef$iv, ef$symbol, FALSE))
    h0 <- c(h0, interval_label(ef$iv, ef$symbol, TRUE))
    lbf <- c(lbf, a_out$log_mean - a_in$log_mean - (q[["outside"]] - q[["inside"]]))
    se <- c(se, log_ratio_batches(a_out$log_batch, a_in$log_batch))
    kind <- c(kind, "interval")
    unsure <- c(unsure, list(list(tests = test, note = carried_note(
      if (a_out$log_mean < a_in$log_mean) a_out else a_in, test))))
  }
  p_greater <- c(level = NA_real_, slope = NA_real_)
  for (j in seq_along(effects)) {
    e <- names(effects)[j]
    ef <- effects[[e]]
    a_side <- avg[[paste0("log_side_", e)]]
    two <- log_two_sides(a_side$log_mean, lower[j] == 1L)
    side_se <- one_sided_errors(a_side, dens[[e]]$log_batch, lower[j] == 1L)
    p_greater[[e]] <- exp(two[["greater"]]) / 2
    pick <- c(greater = st$direction %in% c("both", "greater"),
              less = st$direction %in% c("both", "less"))
    for (side in names(pick)[pick]) {
      op <- if (side == "greater") ">" else "<"
      test <- paste(e, op, "0")
      tests <- c(tests, test)
      h1 <- c(h1, paste(ef$symbol, op, "0"))
      h0 <- c(h0, paste(ef$symbol, "= 0"))
      lbf <- c(lbf, log_bf10[[e]] + two[[side]])
      se <- c(se, side_se[[side]])
      kind <- c(kind, "one-sided")
      # the tail the library computes directly, the smaller one
      if (side == c("greater", "less")[lower[j] + 1L]) {
        tail_ess <- sweep_ess(lapply(sweeps, function(m) m[, paste0("log_side_", e)]), wu, it)
        unsure <- c(unsure, list(list(tests = test, note = c(
          carried_note(a_side, test), rare_tail_note(tail_ess, n_kept, test)))))
      }
    }
  }
  per_chain <- cbind(log_dens0_joint = dens$joint$log_chain,
                     log_dens0_slope = dens$slope$log_chain,
                     log_dens0_level = dens$level$log_chain,
                     p_in_level = exp(avg$log_in_level$log_chain),
                     p_in_slope = exp(avg$log_in_slope$log_chain),
                     log_side_level = avg$log_side_level$log_chain,
                     log_side_slope = avg$log_side_slope$log_chain)
  checked <- unresolved_rows(bf_row(tests, h1, h0, lbf, se, kind),
                             c(notes, acceptance_note(accept),
                               wide_gaps_note(lay$units[!is.na(lay$y)])))
  checked <- unestimated_errors(checked, unsure)
  notes <- checked$notes
  list(bf = checked$bf, chains = chains, layout = lay,
       design = X, imputed = if (length(miss)) colMeans(imputed) else numeric(0),
       savage_dickey = rbind(posterior = exp(post),
                             prior = exp(c(lp1, lp3, lp1 + lp3))),
       per_chain = per_chain, posterior_prob = c(greater = p_greater),
       acceptance = accept, caution = caution(notes))
}

# The design the trend sampler runs on, equivalent to X = (1, level change,
# time, trend change): the time column divided by its largest value, and the
# two tested columns less their least-squares fit on the two flat ones
# (intercept and time). With flat priors on the intercept and the trend, the
# posterior of the tested coefficients, sig2, g1, g3 and theta is the same;
# the flat coefficients become beta_flat' = (beta0, s beta2) + C beta_tested.
# The sampler's summaries condition on the flat coefficients: in X's own
# terms a level change across a long gap between the phases is pinned by the
# intercept and trend it extrapolates from (the conditional density of the
# slope change at 0 then lies 1e9 in log below its marginal), while the
# projected columns leave the tested coefficients nearly independent of the
# flat ones. `coefficients` takes the sampler's chains (beta0 .. beta3 in
# their first four columns) back to X's coefficients; flat_scale is s and
# shift the 2 x 2 C (rows: the flat coefficients, columns: the tested ones).
flat_orthogonal_design <- function(X) {
  s <- max(abs(X[, 3L]))
  if (!(s > 0)) s <- 1
  Xf <- cbind(X[, 1L], X[, 3L] / s)
  C <- qr.coef(qr(Xf), X[, c(2L, 4L)])
  Xs <- cbind(X[, 1L], X[, 2L] - Xf %*% C[, 1L], Xf[, 2L], X[, 4L] - Xf %*% C[, 2L])
  dimnames(Xs) <- NULL
  list(X = Xs, flat_scale = s, shift = C, coefficients = function(ch) {
    shift <- ch[, c(2L, 4L), drop = FALSE] %*% t(C)
    ch[, 1L] <- ch[, 1L] - shift[, 1L]
    ch[, 3L] <- (ch[, 3L] - shift[, 2L]) / s
    ch
  })
}

trend_mc <- function(series, st) {
  check_mc_span(series)
  lay <- mc_layout(series)
  n <- length(lay$y)
  if (n < 4L) stop("the trend model needs at least 4 observed values", call. = FALSE)
  X <- trend_design(lay$phase, lay$units, series$boundary)
  x_flat <- X[, c(1L, 3L)]
  x_tested <- X[, c(2L, 4L)]
  use_lag <- if (lay$equally_spaced) 0L else 1L
  it <- st$iterations
  pr <- new_progress(st$progress, it)
  on.exit(pr$close(), add = TRUE)
  shape <- st$theta_shape
  # Computed on the standardised series (no overflow at 1e300), then taken
  # back to y's units: with flat priors on the two flat coefficients and 1 /
  # sigma on the scale, log p(y) = log p(z) - (n - 2) log(scale).
  z <- native_series_layout(lay$y, lay$units, lay$phase)
  y <- z$y
  to_y <- -(n - 2) * log(z$scale)
  res <- native_mcar_trend(y, x_flat, x_tested, if (use_lag) lay$lag,
                           shape, c(st$prior_scale, st$prior_scale_slope), it, pr)
  pr$advance(it)
  d <- res$draws + to_y
  full <- d[1L, ]
  lev <- d[2L, ]
  slo <- d[3L, ]
  log_null <- trend_null_log_ml(y, n, use_lag, lay$lag, shape, x_flat) + to_y
  log_ml <- c(full = log_mean_exp(full), level_only = log_mean_exp(lev),
              slope_only = log_mean_exp(slo), null = log_null)
  wf <- rescale_exp(full)
  wl <- rescale_exp(lev)
  ws <- rescale_exp(slo)
  bf <- bf_row(
    c("level change", "slope change", "level & slope", "level alone", "slope alone"),
    c("d_level != 0", "d_slope != 0", "both != 0", "d_level only", "d_slope only"),
    c("d_level = 0", "d_slope = 0", "both = 0", "both = 0", "both = 0"),
    c(log_ml[["full"]] - log_ml[["slope_only"]], log_ml[["full"]] - log_ml[["level_only"]],
      log_ml[["full"]] - log_null, log_ml[["level_only"]] - log_null,
      log_ml[["slope_only"]] - log_null),
    c(log_ratio_se(pos = list(wf), neg = list(ws)),
      log_ratio_se(pos = list(wf), neg = list(wl)), log_ratio_se(pos = list(wf)),
      log_ratio_se(pos = list(wl)), log_ratio_se(pos = list(ws))),
    c("point", "point", "point", "single", "single"))
  dimnames(d) <- list(c("full", "level_only", "slope_only"), NULL)
  # weights too uneven for an error estimate (weight_notes): NA for the rows
  # of that model
  nf <- weight_notes(full, "the model with both effects")
  nl <- weight_notes(lev, "the model with the level change only")
  ns <- weight_notes(slo, "the model with the slope change only")
  checked <- unestimated_errors(list(bf = bf, notes = wide_gaps_note(lay$units)), list(
    list(tests = c("level change", "slope change", "level & slope"), note = nf),
    list(tests = c("slope change", "level alone"), note = nl),
    list(tests = c("level change", "slope alone"), note = ns)))
  list(bf = checked$bf, log_ml = log_ml, draws = t(d), layout = lay, design = X,
       caution = caution(checked$notes))
}

# Log marginal likelihood of the trend model without tested effects, log of
# the integral of p(y | theta) over theta's Beta prior. The library gives
# log p(y | theta) at one theta (its Beta log density, included, is 0 for
# shapes (1, 1)); the integral runs over the logistic coordinate s =
# log(theta / (1 - theta)), in which every Beta prior is a smooth density
# with exponential tails e^(shape1 s) and e^(-shape2 s), however small its
# shapes: by adaptive quadrature on [-40, 36], split at the mode and scaled
# by the maximum, and beyond these ends (theta within e^-36 of 1, or below
# e^-40), where p(y | theta) has reached its limit to rounding, as that value
# times the prior's mass there. A prior with a small second shape has much
# of its mass there (Beta(1, 0.05): a sixth within 1e-16 of 1).
trend_null_log_ml <- function(y, n, use_lag, lag, shape, x_flat) {
  lo <- -40
  hi <- 36
  loglik <- function(th) vapply(th, function(t)
    native_null_trend(min(t, 1 - 2^-53), y, x_flat, if (use_lag) lag, c(1, 1)), 0)
  a <- shape[1L]
  b <- shape[2L]
  h <- function(s) loglik(stats::plogis(s)) + a * stats::plogis(s, log.p = TRUE) +
    b * stats::plogis(-s, log.p = TRUE) - lbeta(a, b)
  grid <- seq(lo, hi, by = 0.5)
  lg <- h(grid)
  ok <- is.finite(lg)
  if (!any(ok)) stop("the null model's likelihood is not finite", call. = FALSE)
  m <- max(lg[ok])
  mode <- grid[ok][which.max(lg[ok])]
  g <- function(s) {
    v <- exp(h(s) - m)
    v[!is.finite(v)] <- 0
    v
  }
  total <- 0
  if (mode > lo) total <- total + stats::integrate(g, lo, mode, rel.tol = 1e-8,
                                                   subdivisions = 500L)$value
  if (mode < hi) total <- total + stats::integrate(g, mode, hi, rel.tol = 1e-8,
                                                   subdivisions = 500L)$value
  # the prior's mass beyond the ends: 1 - theta ~ Beta(shape2, shape1)
  tails <- c(loglik(stats::plogis(lo)) + stats::pbeta(stats::plogis(lo), a, b, log.p = TRUE),
             loglik(1) + stats::pbeta(stats::plogis(-hi), b, a, log.p = TRUE))
  parts <- c(m + log(total), tails)
  log_mean_exp(parts) + log(length(parts))   # the log of their sum
}
