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
#' (\eqn{d_{level} \ne 0} against 0, the slope change free in both),
#' of the slope change (the level change free), and of both jointly (against
#' neither).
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
#' Time points, missing values and Monte Carlo errors are handled as in
#' [level_change_bf()]. The slope change is per unit of time: choose
#' `prior_scale_slope` (and `interval_slope`) on that scale, or set
#' `time_unit`.
#'
#' @inheritParams level_change_bf
#' @param prior_scale Scale of the Cauchy prior of the standardised level
#'   change (default 1/2).
#' @param prior_scale_slope Scale of the Cauchy prior of the standardised
#'   slope change per time unit (default: `prior_scale`).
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
#' set.seed(2)
#' fit <- trend_change_bf(score ~ phase, data = quenby_example, time = "time",
#'                        iterations = 300, chains = 2, progress = FALSE)
#' fit
#' trend_change_bf(score ~ phase, data = quenby_example, method = "mc",
#'                 iterations = 500, progress = FALSE)
#' @export
trend_change_bf <- function(before, after = NULL, time = NULL, data = NULL,
                            prior_scale = 0.5, prior_scale_slope = prior_scale,
                            theta_shape = c(1, 1), method = c("gibbs", "mc"),
                            iterations = NULL, chains = 4L,
                            interval = c(-0.2, 0.2), interval_slope = interval,
                            direction = c("both", "greater", "less"),
                            time_unit = 1, proposal_sd = 0.1,
                            progress = interactive()) {
  series <- make_series(before, after, time, data, time_unit)
  method <- match.arg(method)
  settings <- level_settings(prior_scale, theta_shape, method, iterations,
                             chains, interval, match.arg(direction),
                             proposal_sd, progress)
  settings$model <- "trend"
  settings$prior_scale_slope <- check_positive(prior_scale_slope, "prior_scale_slope")
  settings$interval_slope <- check_interval(interval_slope, "interval_slope")
  fit_trend(series, settings)
}

fit_trend <- function(series, settings)
  new_fit(series, settings, trend_gibbs, trend_mc, "quenby_trend")

trend_gibbs <- function(series, st) {
  lay <- gibbs_layout(series)
  n <- length(lay$y)
  X <- trend_design(lay$phase, lay$units, series$boundary)
  miss <- which(is.na(lay$y))
  miss_idx <- as.integer(miss - 1L)
  start <- fill_missing(lay$y, lay$phase)
  it <- st$iterations
  lower <- as.integer(st$direction == "less")
  r1 <- st$prior_scale
  r3 <- st$prior_scale_slope
  pr <- new_progress(st$progress, it * st$chains)
  on.exit(pr$close(), add = TRUE)
  per_chain <- matrix(NA_real_, st$chains, 7L, dimnames = list(NULL, c(
    "log_dens0_joint", "log_dens0_slope", "log_dens0_level", "p_in_level",
    "p_in_slope", "p_greater_level", "p_greater_slope")))
  chains <- vector("list", st$chains)
  imputed <- matrix(NA_real_, st$chains, length(miss))
  for (k in seq_len(st$chains)) {
    y <- start + 0  # a fresh vector: the sampler writes its imputations into it
    res <- .Call("RgibbsTwoSampleAR_trend", y, n, X, 4L, r1, r3,
                 st$theta_shape[1L], st$theta_shape[2L],
                 st$interval[1L], st$interval[2L],
                 st$interval_slope[1L], st$interval_slope[2L],
                 it, lower, lower, st$proposal_sd, miss_idx, length(miss_idx),
                 pr$every(it), pr$fn, pr$env, PACKAGE = "Quenby")
    pr$advance(it)
    ch <- t(res[[1L]])
    es <- as.vector(res[[2L]])
    side <- exp(res[[3L]])
    if (lower == 1L) side <- 1 - side
    # The summaries are sums over the sweeps (log-sums for the densities).
    per_chain[k, ] <- c(es[1:3] - log(it), es[4:5] / it, side)
    imputed[k, ] <- y[miss]
    colnames(ch) <- c("beta0", "beta1", "beta2", "beta3", "sig2", "g1", "g3", "theta")
    chains[[k]] <- coda::mcmc(cbind(ch, effect_level = ch[, 2L] / sqrt(ch[, 5L]),
                                    effect_slope = ch[, 4L] / sqrt(ch[, 5L])))
  }
  chains <- coda::mcmc.list(chains)
  pc <- per_chain
  lp1 <- stats::dcauchy(0, 0, r1, log = TRUE)
  lp3 <- stats::dcauchy(0, 0, r3, log = TRUE)
  post <- c(level = log_mean_exp(pc[, "log_dens0_level"]),
            slope = log_mean_exp(pc[, "log_dens0_slope"]),
            joint = log_mean_exp(pc[, "log_dens0_joint"]))
  w <- lapply(c(level = "log_dens0_level", slope = "log_dens0_slope",
                joint = "log_dens0_joint"), function(j) rescale_exp(pc[, j]))
  log_bf10 <- c(level = lp1 - post[["level"]], slope = lp3 - post[["slope"]],
                joint = lp1 + lp3 - post[["joint"]])
  rows <- list(
    bf_row("level change", "d_level != 0", "d_level = 0", log_bf10[["level"]],
           log_ratio_se(neg = w["level"]), "point"),
    bf_row("slope change", "d_slope != 0", "d_slope = 0", log_bf10[["slope"]],
           log_ratio_se(neg = w["slope"]), "point"),
    bf_row("level & slope", "both != 0", "both = 0", log_bf10[["joint"]],
           log_ratio_se(neg = w["joint"]), "point"))
  effects <- list(level = list(symbol = "d_level", iv = st$interval, r = r1),
                  slope = list(symbol = "d_slope", iv = st$interval_slope, r = r3))
  for (e in names(effects)) {
    ef <- effects[[e]]
    p_k <- pc[, paste0("p_in_", e)]
    p <- mean(p_k)
    q <- stats::pcauchy(ef$iv[2L], 0, ef$r) - stats::pcauchy(ef$iv[1L], 0, ef$r)
    rows[[length(rows) + 1L]] <- bf_row(
      paste(e, "interval"), interval_label(ef$iv, ef$symbol, FALSE),
      interval_label(ef$iv, ef$symbol, TRUE),
      log(1 - p) - log(p) - (log(1 - q) - log(q)),
      log_ratio_se(pos = list(1 - p_k), neg = list(p_k)), "interval")
  }
  for (e in names(effects)) {
    ef <- effects[[e]]
    g_k <- pc[, paste0("p_greater_", e)]
    g <- mean(g_k)
    if (st$direction %in% c("both", "greater"))
      rows[[length(rows) + 1L]] <- bf_row(
        paste(e, "> 0"), paste(ef$symbol, "> 0"), paste(ef$symbol, "= 0"),
        log_bf10[[e]] + log(2 * g), log_ratio_se(pos = list(g_k), neg = w[e]),
        "one-sided")
    if (st$direction %in% c("both", "less"))
      rows[[length(rows) + 1L]] <- bf_row(
        paste(e, "< 0"), paste(ef$symbol, "< 0"), paste(ef$symbol, "= 0"),
        log_bf10[[e]] + log(2 * (1 - g)), log_ratio_se(pos = list(1 - g_k), neg = w[e]),
        "one-sided")
  }
  list(bf = do.call(rbind, rows), chains = chains, layout = lay, design = X,
       imputed = if (length(miss)) colMeans(imputed) else numeric(0),
       savage_dickey = rbind(posterior = exp(post),
                             prior = exp(c(lp1, lp3, lp1 + lp3))),
       per_chain = per_chain)
}

trend_mc <- function(series, st) {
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
  # MCAR_trend draws 1/g ~ Gamma(1/2, scale 2 / s), i.e. g ~ InvGamma(1/2, s/2),
  # while the samplers use InvGamma(1/2, r^2/2): pass s = r^2 for one prior.
  res <- .Call("MCAR_trend", lay$y, n, use_lag, lay$lag, shape[1L], shape[2L],
               st$prior_scale^2, st$prior_scale_slope^2, x_flat, x_tested, it,
               pr$every(it), pr$fn, pr$env, PACKAGE = "Quenby")
  pr$advance(it)
  d <- res[[2L]]
  full <- d[1L, ]
  lev <- d[2L, ]
  slo <- d[3L, ]
  log_null <- trend_null_log_ml(lay$y, n, use_lag, lay$lag, shape, x_flat)
  log_ml <- c(full = log_mean_exp(full), level_only = log_mean_exp(lev),
              slope_only = log_mean_exp(slo), null = log_null)
  wf <- rescale_exp(full)
  wl <- rescale_exp(lev)
  ws <- rescale_exp(slo)
  bf <- rbind(
    bf_row("level change", "d_level != 0", "d_level = 0",
           log_ml[["full"]] - log_ml[["slope_only"]],
           log_ratio_se(pos = list(wf), neg = list(ws)), "point"),
    bf_row("slope change", "d_slope != 0", "d_slope = 0",
           log_ml[["full"]] - log_ml[["level_only"]],
           log_ratio_se(pos = list(wf), neg = list(wl)), "point"),
    bf_row("level & slope", "both != 0", "both = 0", log_ml[["full"]] - log_null,
           log_ratio_se(pos = list(wf)), "point"),
    bf_row("level alone", "d_level only", "both = 0", log_ml[["level_only"]] - log_null,
           log_ratio_se(pos = list(wl)), "single"),
    bf_row("slope alone", "d_slope only", "both = 0", log_ml[["slope_only"]] - log_null,
           log_ratio_se(pos = list(ws)), "single"))
  dimnames(d) <- list(c("full", "level_only", "slope_only"), NULL)
  list(bf = bf, log_ml = log_ml, draws = t(d), layout = lay, design = X)
}

# Log marginal likelihood of the trend model without tested effects: the
# library gives log p(y, theta) at one theta (Beta log prior included); the
# integral over theta is done here by adaptive quadrature, split at the mode
# and scaled by the maximum so that it neither under- nor overflows. The last
# 1e-6 below theta = 1 is left out: the integrand vanishes there like
# sqrt(1 - theta^2) and the lag-matrix form becomes ill-conditioned.
trend_null_log_ml <- function(y, n, use_lag, lag, shape, x_flat) {
  f <- function(th) vapply(th, function(t)
    .Call("MCnullMargLogLikeAR_trend", as.double(t), use_lag, lag, y, n,
          as.double(shape[1L]), as.double(shape[2L]), x_flat, PACKAGE = "Quenby"),
    0)
  upper <- 1 - 1e-6
  grid <- seq(1e-4, upper, length.out = 201L)
  lg <- f(grid)
  ok <- is.finite(lg)
  if (!any(ok)) stop("the null model's likelihood is not finite", call. = FALSE)
  m <- max(lg[ok])
  mode <- grid[ok][which.max(lg[ok])]
  g <- function(th) {
    v <- exp(f(th) - m)
    v[!is.finite(v)] <- 0
    v
  }
  total <- 0
  if (mode > 0) total <- total + stats::integrate(g, 0, mode, rel.tol = 1e-8,
                                                  subdivisions = 500L)$value
  total <- total + stats::integrate(g, mode, upper, rel.tol = 1e-8,
                                    subdivisions = 500L)$value
  m + log(total)
}
