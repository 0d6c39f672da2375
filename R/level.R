#' Bayes factors for a change in level between two phases
#'
#' Compares the baseline and treatment phases of one series with first-order
#' autoregressive (AR(1)) errors, missing observations and, optionally,
#' unequally spaced time points. The model is
#' \deqn{y_t = \mu_0 + x_t \delta + e_t,\quad e_t = \theta e_{t-1} + u_t,\quad
#'   u_t \sim N(0, \sigma^2),}{y = mu0 + x * delta + e, e(t) = theta e(t-1) + u(t), var u = sig2,}
#' with the phase contrast \eqn{x = -1/2} in the baseline and \eqn{+1/2} in
#' the treatment phase, so that `delta` is the difference of the two phase
#' means and `delta / sqrt(sig2)` the standardised effect \eqn{d} (in units
#' of the innovation standard deviation). Priors: flat on `mu0`,
#' \eqn{1/\sigma^2} on `sig2`, \eqn{d} Cauchy with scale `prior_scale`
#' (as a normal with variance `g`, `g` inverse-gamma with shape 1/2 and scale
#' `prior_scale^2 / 2`), \eqn{\theta} Beta(`theta_shape`) on \[0, 1\].
#'
#' Two methods compute the Bayes factor of \eqn{d \ne 0} against
#' \eqn{d = 0}:
#' * `"gibbs"` samples the posterior (`chains` independent chains of
#'   `iterations` sweeps each, missing values imputed in every sweep) and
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
#' The sweeps start at data-based values (`theta` = 0) and all of them are
#' used; the chains mix fast, but a run of a few thousand sweeps is advisable
#' for a report.
#'
#' **Monte Carlo error.** Each Bayes factor comes with the standard error of
#' its logarithm (`se_log_bf`, the same for BF10 and BF01): for `"mc"` from
#' the per-draw values by the delta method; for `"gibbs"` from the spread of
#' the estimates of the independent chains (so it needs `chains >= 2`).
#'
#' **Time points.** Without `time` the observations are taken as equally
#' spaced. With `time`, the AR(1) process runs per `time_unit`: `"gibbs"`
#' places the observations on the integer grid of time units and imputes the
#' gaps as missing values (exact for an AR(1) process per unit of time; a
#' warning is given when the grid is more than 5 times longer than the data or
#' has more than 2000 points), `"mc"` uses the matrix of time distances
#' between the observed values. Either way the time points, divided by
#' `time_unit`, must be whole numbers.
#'
#' @param before Numeric vector of the baseline observations in time order
#'   (`NA` marks a missing observation), or a formula `outcome ~ phase` with
#'   the data frame in `data` (the phase of the first row is the baseline;
#'   rows are ordered by `time` when it is given).
#' @param after Numeric vector of the treatment observations in time order.
#' @param time Optional time points of all observations (`before` then
#'   `after`, missing ones included), strictly increasing; with the formula
#'   form also the name of a column of `data`.
#' @param data Data frame for the formula form.
#' @param prior_scale Scale of the Cauchy prior of the standardised effect
#'   (default 1/2: a medium effect).
#' @param theta_shape The two shapes of the Beta prior of the autocorrelation
#'   (default 1, 1: uniform on \[0, 1\]).
#' @param method `"gibbs"` (posterior sampling, Savage-Dickey) or `"mc"`
#'   (Monte Carlo marginal likelihoods).
#' @param iterations Sweeps per chain (`"gibbs"`, default 2000) or Monte Carlo
#'   draws (`"mc"`, default 10000); at least 20.
#' @param chains Number of independent chains of the Gibbs sampler.
#' @param interval Interval of the standardised effect for the interval
#'   Bayes factor (effect outside against inside).
#' @param direction Which one-sided Bayes factors to report: `"both"`,
#'   `"greater"` (\eqn{d > 0}) or `"less"` (\eqn{d < 0}).
#' @param time_unit Unit of time of the AR(1) process, in the units of
#'   `time`.
#' @param proposal_sd Standard deviation of the random-walk proposal of the
#'   Metropolis step for `theta` (`"gibbs"`).
#' @param progress Show a text progress bar (default: in interactive
#'   sessions).
#' @return An object of class `quenby_level` (and `quenby_fit`): a list with
#'   `bf` (data frame of Bayes factors: `test`, `h1`, `h0`, `log_bf10`,
#'   `bf10`, `bf01`, `se_log_bf`, `kind`), `chains` (for `"gibbs"`, a
#'   [coda::mcmc.list] with `mu0`, `delta`, `sig2`, `g`, `theta` and the
#'   standardised `effect`), `log_ml` (for `"mc"`, the two log marginal
#'   likelihoods up to a common constant), the series and the settings. Use
#'   `print()`, `summary()`, `plot()` and `coda::as.mcmc()`.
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
                            method = c("gibbs", "mc"), iterations = NULL,
                            chains = 4L, interval = c(-0.2, 0.2),
                            direction = c("both", "greater", "less"),
                            time_unit = 1, proposal_sd = 0.1,
                            progress = interactive()) {
  series <- make_series(before, after, time, data, time_unit)
  method <- match.arg(method)
  settings <- level_settings(prior_scale, theta_shape, method, iterations,
                             chains, interval, match.arg(direction),
                             proposal_sd, progress)
  fit_level(series, settings)
}

level_settings <- function(prior_scale, theta_shape, method, iterations, chains,
                           interval, direction, proposal_sd, progress) {
  if (is.null(iterations)) iterations <- if (method == "gibbs") 2000L else 10000L
  list(
    model = "level",
    prior_scale = check_positive(prior_scale, "prior_scale"),
    theta_shape = check_theta_shape(theta_shape, method),
    method = method,
    iterations = check_iterations(iterations),
    chains = check_chains(chains),
    interval = check_interval(interval, "interval"),
    direction = direction,
    proposal_sd = check_positive(proposal_sd, "proposal_sd"),
    progress = isTRUE(progress)
  )
}

check_chains <- function(chains) {
  if (!is.numeric(chains) || length(chains) != 1L || is.na(chains) ||
      chains < 1 || chains != round(chains))
    stop("'chains' must be a whole number of at least 1", call. = FALSE)
  as.integer(chains)
}

fit_level <- function(series, settings)
  new_fit(series, settings, level_gibbs, level_mc, "quenby_level")

level_gibbs <- function(series, st) {
  lay <- gibbs_layout(series)
  n <- length(lay$y)
  x <- contrast_of(lay$phase)
  miss <- which(is.na(lay$y))
  miss_idx <- as.integer(miss - 1L)
  start <- fill_missing(lay$y, lay$phase)
  it <- st$iterations
  # The library computes one tail directly; the other is its complement.
  lower <- as.integer(st$direction == "less")
  pr <- new_progress(st$progress, it * st$chains)
  on.exit(pr$close(), add = TRUE)
  draws <- vector("list", st$chains)
  per_chain <- matrix(NA_real_, st$chains, 3L,
                      dimnames = list(NULL, c("log_dens0", "p_in", "p_greater")))
  imputed <- matrix(NA_real_, st$chains, length(miss))
  for (k in seq_len(st$chains)) {
    y <- start + 0  # a fresh vector: the sampler writes its imputations into it
    res <- .Call("RgibbsTwoSampleAR", y, n, x, st$prior_scale,
                 st$theta_shape[1L], st$theta_shape[2L],
                 st$interval[1L], st$interval[2L], it, lower, st$proposal_sd,
                 miss_idx, length(miss_idx), pr$every(it), pr$fn, pr$env,
                 PACKAGE = "Quenby")
    pr$advance(it)
    ch <- matrix(res[[1L]], nrow = it, ncol = 7L)
    side <- exp(res[[2L]])
    per_chain[k, ] <- c(log_mean_exp(ch[, 3L]), mean(ch[, 7L]),
                        if (lower == 1L) 1 - side else side)
    imputed[k, ] <- y[miss]
    draws[[k]] <- list(
      chain = coda::mcmc(cbind(mu0 = ch[, 1L], delta = ch[, 2L], sig2 = ch[, 4L],
                               g = ch[, 5L], theta = ch[, 6L],
                               effect = ch[, 2L] / sqrt(ch[, 4L]))),
      log_dens0 = ch[, 3L], p_in = ch[, 7L])
  }
  chains <- coda::mcmc.list(lapply(draws, `[[`, "chain"))
  r <- st$prior_scale
  log_dens0 <- log_mean_exp(per_chain[, "log_dens0"])
  w <- rescale_exp(per_chain[, "log_dens0"])
  log_bf01 <- log_dens0 - stats::dcauchy(0, 0, r, log = TRUE)
  p_in <- mean(per_chain[, "p_in"])
  q_in <- stats::pcauchy(st$interval[2L], 0, r) - stats::pcauchy(st$interval[1L], 0, r)
  p_gt <- mean(per_chain[, "p_greater"])
  rows <- list(bf_row("effect", "d != 0", "d = 0", -log_bf01,
                      log_ratio_se(neg = list(w)), "point"))
  rows[[2L]] <- bf_row("interval", interval_label(st$interval, "d", FALSE),
                       interval_label(st$interval, "d", TRUE),
                       log(1 - p_in) - log(p_in) - (log(1 - q_in) - log(q_in)),
                       log_ratio_se(pos = list(1 - per_chain[, "p_in"]),
                                    neg = list(per_chain[, "p_in"])),
                       "interval")
  if (st$direction %in% c("both", "greater"))
    rows[[length(rows) + 1L]] <- bf_row(
      "effect > 0", "d > 0", "d = 0", -log_bf01 + log(2 * p_gt),
      log_ratio_se(pos = list(per_chain[, "p_greater"]), neg = list(w)), "one-sided")
  if (st$direction %in% c("both", "less"))
    rows[[length(rows) + 1L]] <- bf_row(
      "effect < 0", "d < 0", "d = 0", -log_bf01 + log(2 * (1 - p_gt)),
      log_ratio_se(pos = list(1 - per_chain[, "p_greater"]), neg = list(w)),
      "one-sided")
  list(bf = do.call(rbind, rows), chains = chains, layout = lay,
       imputed = if (length(miss)) colMeans(imputed) else numeric(0),
       savage_dickey = c(posterior = exp(log_dens0), prior = stats::dcauchy(0, 0, r)),
       per_chain = per_chain,
       posterior_prob = c(inside = p_in, greater = p_gt),
       prior_prob = c(inside = q_in, greater = 0.5))
}

level_mc <- function(series, st) {
  lay <- mc_layout(series)
  n <- length(lay$y)
  x <- contrast_of(lay$phase)
  it <- st$iterations
  pr <- new_progress(st$progress, 2 * it)
  on.exit(pr$close(), add = TRUE)
  every <- pr$every(it)
  # One draw per call gives the per-draw values; the draws follow each other
  # in R's random stream exactly as in one call of `iterations` draws. Both
  # models see the same draws of (g, theta): the restored seed makes the
  # second pass repeat the first one's stream.
  one_pass <- function(covariate) {
    l <- numeric(it)
    for (i in seq_len(it)) {
      if (every > 0L && i %% every == 0L) pr$fn(i)
      l[i] <- .Call("RMCTwoSampleAR", lay$y, n, lay$lag, covariate,
                    st$prior_scale, st$theta_shape[1L], st$theta_shape[2L], 1L,
                    PACKAGE = "Quenby")
    }
    pr$advance(it)
    l
  }
  seed <- current_seed()
  l1 <- one_pass(x)
  restore_seed(seed)
  l0 <- one_pass(numeric(n))
  log_ml <- c(effect = log_mean_exp(l1), null = log_mean_exp(l0))
  bf <- bf_row("effect", "d != 0", "d = 0", log_ml[[1L]] - log_ml[[2L]],
               log_ratio_se(pos = list(rescale_exp(l1)), neg = list(rescale_exp(l0))),
               "point")
  list(bf = bf, log_ml = log_ml, draws = cbind(effect = l1, null = l0),
       layout = lay)
}

bf_row <- function(test, h1, h0, log_bf10, se, kind) {
  data.frame(test = test, h1 = h1, h0 = h0, log_bf10 = log_bf10,
             bf10 = exp(log_bf10), bf01 = exp(-log_bf10), se_log_bf = se,
             kind = kind, stringsAsFactors = FALSE)
}

interval_label <- function(interval, symbol, inside) {
  if (isTRUE(all.equal(-interval[1L], interval[2L])))
    sprintf(if (inside) "|%s| <= %s" else "|%s| > %s", symbol, format(interval[2L]))
  else
    sprintf(if (inside) "%s in [%s, %s]" else "%s outside [%s, %s]", symbol,
            format(interval[1L]), format(interval[2L]))
}
