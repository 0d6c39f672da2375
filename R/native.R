# The one way from R into the compiled library: an internal function per
# entry point, with named arguments. The conversions the library's calling
# conventions need (storage types, 0-based indices, chain shapes, squared
# prior scales) are made here and nowhere else. The entry points check their
# arguments themselves; these wrappers only shape them.

# No progress reporting: the library never calls back.
no_progress <- list(every = 0L, fn = NULL, env = NULL)

# The progress triple (progressEvery, progressFn, rho) of a bar from
# new_progress() for a run of n iterations.
progress_args <- function(pr, n) {
  if (is.null(pr)) return(no_progress)
  list(every = pr$every(n), fn = pr$fn, env = pr$env)
}

# 0-based positions of the missing values (NA in y).
missing_index <- function(y) as.integer(which(is.na(y)) - 1L)

# Gibbs sampler of the level model. y: the series with NA at the missing
# positions, placeholders: finite values the sampler starts from there.
# Returns the chains (iterations x 7, named), the log of the mean one-sided
# probability of the tail `lower` names, and the series with the last draws
# at the missing positions.
native_gibbs_level <- function(y, placeholders, x, prior_scale, theta_shape,
                               interval, iterations, lower = FALSE,
                               proposal_sd = 0.1, progress = NULL, per_sweep = FALSE) {
  miss <- missing_index(y)
  work <- as.double(placeholders) + 0  # a fresh vector: imputations land in it
  p <- progress_args(progress, iterations)
  res <- .Call(if (per_sweep) "RgibbsTwoSampleAR_sweeps" else "RgibbsTwoSampleAR",
               work, length(work), as.double(x),
               as.double(prior_scale), as.double(theta_shape[1L]),
               as.double(theta_shape[2L]), as.double(interval[1L]),
               as.double(interval[2L]), as.integer(iterations),
               as.integer(lower), as.double(proposal_sd), miss, length(miss),
               p$every, p$fn, p$env, PACKAGE = "Quenby")
  level_result(res, iterations, work)
}

# The chains, the one-sided log probability and the series `work` of a level
# sampler's .Call result, and each sweep's log one-sided probability
# (`log_side`) when the result has them.
level_result <- function(res, iterations, work) {
  out <- list(chains = level_chains(res, iterations), one_sided_log_prob = res[[2L]],
              y = work)
  if (length(res) > 2L) out$log_side <- res[[3L]]
  out
}

# For per-sweep values given by their logs (a list of chains of warmup +
# iterations each), over the kept sweeps: the log means of `batches`
# batches per chain (all chains in one vector), of each chain and of all,
# and the largest value's share of the sum.
native_sweep_log_averages <- function(values, warmup, iterations, batches = 10L) {
  r <- .Call("RsweepLogAverages", values, as.integer(warmup), as.integer(iterations),
             as.integer(batches), PACKAGE = "Quenby")
  list(log_batch = as.vector(r[[1L]]), log_chain = r[[2L]], log_mean = r[[3L]],
       share = r[[4L]], sweeps = as.integer(iterations) * length(values))
}

# What the level model's Bayes factors and chains need from the runs of its
# sampler (a list of native_gibbs_level()$chains, warmup + iterations sweeps
# each), over the kept sweeps: the chains in the data's units (a coda
# mcmc.list of mcmc matrices iterations x 6 with the columns mu0 = centre +
# scale * mu0, delta = scale * delta, sig2 = scale^2 * sig2, g, theta and the
# standardised effect = delta / sqrt(sig2)), the
# acceptance rates of theta, the log batch means of the conditional
# densities of the effect at 0 (`batches` per chain, all batches of all
# chains in one vector), each chain's and the overall log mean, the largest
# sweep's share of their sum, and the batch, overall and per-chain means of
# the interval probabilities, and their range. Each number is what R's own
# max, exp, mean, rowsum, colMeans and range give on the same columns.
native_gibbs_level_summaries <- function(runs, warmup, iterations, centre, scale,
                                         batches = 10L) {
  r <- .Call("RgibbsLevelSummaries", runs, as.integer(warmup),
             as.integer(iterations), as.double(centre), as.double(scale),
             as.double(scale)^2, as.integer(batches), PACKAGE = "Quenby")
  list(chains = r[[1L]], accept = r[[2L]], log_batch = as.vector(r[[3L]]),
       log_chain = r[[4L]], log_mean = r[[5L]], share = r[[6L]],
       p_in_batch = as.vector(r[[7L]]), p_in_mean = r[[8L]], p_in_chain = r[[9L]],
       p_in_range = r[[10L]], sweeps = as.integer(iterations) * length(runs))
}

# Monte Carlo log marginal likelihood of the level model (covariate x; x = 0
# gives the model without effect) over `iterations` prior draws. lag: the
# integer time distances between the observed values (N x N).
native_mc_level <- function(y, lag, x, prior_scale, theta_shape, iterations) {
  storage.mode(lag) <- "integer"
  .Call("RMCTwoSampleAR", as.double(y), length(y), lag, as.double(x),
        as.double(prior_scale), as.double(theta_shape[1L]),
        as.double(theta_shape[2L]), as.integer(iterations), PACKAGE = "Quenby")
}

# Gibbs sampler of the trend model (design X, N x 4, column 1 all ones).
# prior_scale: the Cauchy scales of the level and slope changes; interval,
# interval_slope: the intervals of the two standardised effects; lower: the
# tail flags of the one-sided probabilities (level, slope). Returns the chains
# (iterations x 8, named), the effect summaries (sums over the sweeps, named)
# and the one-sided log probabilities, and the series after the last sweep;
# with per_sweep, also each sweep's own summaries (`sweeps`, iterations x 9,
# named, all logs: see trend_result).
native_gibbs_trend <- function(y, placeholders, X, prior_scale, theta_shape,
                               interval, interval_slope, iterations,
                               lower = c(FALSE, FALSE), proposal_sd = 0.1,
                               progress = NULL, per_sweep = FALSE) {
  miss <- missing_index(y)
  work <- as.double(placeholders) + 0
  lower <- rep_len(as.integer(lower), 2L)
  p <- progress_args(progress, iterations)
  res <- .Call(if (per_sweep) "RgibbsTwoSampleAR_trend_sweeps" else "RgibbsTwoSampleAR_trend",
               work, length(work), as.double(X), 4L,
               as.double(prior_scale[1L]), as.double(prior_scale[2L]),
               as.double(theta_shape[1L]), as.double(theta_shape[2L]),
               as.double(interval[1L]), as.double(interval[2L]),
               as.double(interval_slope[1L]), as.double(interval_slope[2L]),
               as.integer(iterations), lower[1L], lower[2L],
               as.double(proposal_sd), miss, length(miss), p$every, p$fn, p$env,
               PACKAGE = "Quenby")
  trend_result(res, work)
}

# The time distances of the trend marginal likelihoods: NULL for equally
# spaced observations (useLagMatrix = 0), else an integer N x N matrix.
lag_args <- function(lag) {
  if (is.null(lag)) return(list(use = 0L, lag = integer(1L)))
  storage.mode(lag) <- "integer"
  list(use = 1L, lag = lag)
}

# Closed-form log marginal likelihoods of the trend model at (theta, g1, g3):
# c(full, level_only, slope_only). x_flat, x_tested: columns (1, 3) and
# (2, 4) of the design.
native_marglik_trend <- function(theta, g1, g3, y, x_flat, x_tested, lag = NULL,
                                 theta_shape = c(1, 1), prior_scale = c(1, 1)) {
  l <- lag_args(lag)
  out <- .Call("MCmargLogLikeAR_trendR", as.double(theta), l$use, l$lag,
               as.double(g1), as.double(g3), as.double(y), length(y),
               as.double(theta_shape[1L]), as.double(theta_shape[2L]),
               as.double(prior_scale[1L]), as.double(prior_scale[2L]),
               as.double(x_flat), as.double(x_tested), PACKAGE = "Quenby")
  stats::setNames(out, c("full", "level_only", "slope_only"))
}

# Monte Carlo over the priors of theta, g1 and g3 of the three trend models'
# marginal likelihoods. prior_scale: the Cauchy scales r of the two effects;
# the library takes the scale of the inverse-gamma prior as r^2.
native_mcar_trend <- function(y, x_flat, x_tested, lag = NULL, theta_shape,
                              prior_scale, iterations, progress = NULL) {
  l <- lag_args(lag)
  p <- progress_args(progress, iterations)
  res <- .Call("MCAR_trend", as.double(y), length(y), l$use, l$lag,
               as.double(theta_shape[1L]), as.double(theta_shape[2L]),
               as.double(prior_scale[1L])^2, as.double(prior_scale[2L])^2,
               as.double(x_flat), as.double(x_tested), as.integer(iterations),
               p$every, p$fn, p$env, PACKAGE = "Quenby")
  draws <- res[[2L]]
  dimnames(draws) <- list(c("full", "level_only", "slope_only"), NULL)
  list(estimates = stats::setNames(res[[1L]], c("full", "level_only", "slope_only")),
       draws = draws)
}

# log p(y, theta) of the trend model without tested effects at one theta
# (the Beta log prior density of theta included).
native_null_trend <- function(theta, y, x_flat, lag = NULL, theta_shape) {
  l <- lag_args(lag)
  .Call("MCnullMargLogLikeAR_trend", as.double(theta), l$use, l$lag,
        as.double(y), length(y), as.double(theta_shape[1L]),
        as.double(theta_shape[2L]), as.double(x_flat), PACKAGE = "Quenby")
}

# log(mean(exp(values[1:count]))) as the library computes it.
native_log_mean_exp <- function(values, count = length(values))
  .Call("RLogMeanExpLogs", as.double(values), as.integer(count), PACKAGE = "Quenby")

# The chains of a level sampler's .Call result as native_gibbs_level gives
# them (iterations x 7, named).
level_chains <- function(res, iterations)
  matrix(res[[1L]], nrow = iterations, ncol = 7L,
         dimnames = list(NULL, c("mu0", "delta", "log_dens0", "sig2", "g",
                                 "theta", "p_in")))

# native_gibbs_level for observations at the strictly increasing time points
# `times` (in units of the AR(1)'s time step, any real spacing): the AR(1)
# runs with coefficient theta^gap between neighbouring observations, so no
# grid point between them is imputed; NA in y (the user's missing values)
# are. Returns what native_gibbs_level returns.
native_gibbs_level_times <- function(y, placeholders, times, x, prior_scale,
                                     theta_shape, interval, iterations,
                                     lower = FALSE, proposal_sd = 0.1,
                                     progress = NULL, per_sweep = FALSE) {
  miss <- missing_index(y)
  work <- as.double(placeholders) + 0
  p <- progress_args(progress, iterations)
  res <- .Call(if (per_sweep) "RgibbsTwoSampleAR_times_sweeps" else "RgibbsTwoSampleAR_times",
               work, length(work), as.double(times),
               as.double(x), as.double(prior_scale), as.double(theta_shape[1L]),
               as.double(theta_shape[2L]), as.double(interval[1L]),
               as.double(interval[2L]), as.integer(iterations),
               as.integer(lower), as.double(proposal_sd), miss, length(miss),
               p$every, p$fn, p$env, PACKAGE = "Quenby")
  level_result(res, iterations, work)
}

# The chains, summaries and one-sided probabilities of a trend sampler's
# .Call result as native_gibbs_trend gives them, with the series `work`; the
# sweeps' own summaries when the result has them: the log densities at 0
# (joint, slope, level), the log probabilities inside and outside each
# effect's interval and the log one-sided probabilities.
trend_result <- function(res, work) {
  ch <- t(matrix(res[[1L]], nrow = 8L))
  colnames(ch) <- c("beta0", "beta1", "beta2", "beta3", "sig2", "g1", "g3", "theta")
  summaries <- stats::setNames(as.vector(res[[2L]]), c(
    "log_dens0_joint", "log_dens0_slope", "log_dens0_level", "p_in_level",
    "p_in_slope"))
  out <- list(chains = ch, summaries = summaries,
              one_sided_log_prob = stats::setNames(res[[3L]], c("level", "slope")),
              y = work)
  if (length(res) > 3L) {
    sw <- t(matrix(res[[4L]], nrow = 9L))
    colnames(sw) <- c("log_dens0_joint", "log_dens0_slope", "log_dens0_level",
                      "log_in_level", "log_out_level", "log_in_slope", "log_out_slope",
                      "log_side_level", "log_side_slope")
    out$sweeps <- sw
  }
  out
}

# native_gibbs_trend at the strictly increasing time points `times`, as
# native_gibbs_level_times. Returns what native_gibbs_trend returns.
native_gibbs_trend_times <- function(y, placeholders, times, X, prior_scale,
                                     theta_shape, interval, interval_slope,
                                     iterations, lower = c(FALSE, FALSE),
                                     proposal_sd = 0.1, progress = NULL,
                                     per_sweep = FALSE) {
  miss <- missing_index(y)
  work <- as.double(placeholders) + 0
  lower <- rep_len(as.integer(lower), 2L)
  p <- progress_args(progress, iterations)
  res <- .Call(if (per_sweep) "RgibbsTwoSampleAR_trend_times_sweeps"
               else "RgibbsTwoSampleAR_trend_times", work, length(work),
               as.double(times), as.double(X), 4L, as.double(prior_scale[1L]),
               as.double(prior_scale[2L]), as.double(theta_shape[1L]),
               as.double(theta_shape[2L]), as.double(interval[1L]),
               as.double(interval[2L]), as.double(interval_slope[1L]),
               as.double(interval_slope[2L]), as.integer(iterations), lower[1L],
               lower[2L], as.double(proposal_sd), miss, length(miss), p$every,
               p$fn, p$env, PACKAGE = "Quenby")
  trend_result(res, work)
}

# Deterministic integration of the level model over theta and g. y, times:
# the observed values and their time points (in units of the AR(1) step);
# x: the phase contrast. The *_points: where the posterior CDFs of the
# standardised effect and of sigma and the posterior density of theta are
# wanted.
native_quad_level <- function(y, times, x, prior_scale, theta_shape, interval,
                              rel_tol = 1e-6, effect_points = numeric(0),
                              sigma_points = numeric(0), theta_points = numeric(0)) {
  r <- .Call("RquadTwoSampleAR", as.double(y), as.double(times), as.double(x),
             as.double(prior_scale), as.double(theta_shape[1L]),
             as.double(theta_shape[2L]), as.double(interval), as.double(rel_tol),
             as.double(effect_points), as.double(sigma_points),
             as.double(theta_points), PACKAGE = "Quenby")
  tests <- c("inside", "outside", "greater", "less")
  list(log_ml = stats::setNames(r[[1L]], c("effect", "null")),
       rel_error = stats::setNames(r[[2L]], c("effect", "null")),
       log_prob = stats::setNames(r[[3L]][1:4], tests),
       prob_rel_error = stats::setNames(r[[3L]][5:8], tests),
       moments = stats::setNames(r[[4L]], c("d", "d2", "theta", "theta2", "sigma", "sigma2")),
       effect_cdf = r[[5L]], sigma_cdf = r[[6L]], theta_density = r[[7L]],
       evaluations = r[[8L]][1L], converged = r[[8L]][2L] == 1,
       budget_reached = r[[8L]][4L] == 1)
}

# The effect model's log marginal likelihood of native_quad_level for each
# of prior_scales, and the model without effect once (its own constant).
native_quad_level_scales <- function(y, times, x, prior_scales, theta_shape, rel_tol = 1e-6) {
  r <- .Call("RquadTwoSampleAR_scales", as.double(y), as.double(times), as.double(x),
             as.double(prior_scales), as.double(theta_shape[1L]),
             as.double(theta_shape[2L]), as.double(rel_tol), PACKAGE = "Quenby")
  list(log_ml = r[[1L]], rel_error = r[[2L]], log_ml_null = r[[3L]][1L],
       rel_error_null = r[[3L]][2L], evaluations = r[[4L]][1L], converged = r[[4L]][2L] == 1,
       budget_reached = r[[4L]][3L] == 1)
}

# The same for the trend models (design X, N x 4; prior_scale, interval and
# interval_slope for the level and the slope change). probabilities = FALSE
# leaves out the posterior probabilities (log_prob NaN), most of the work.
native_quad_trend <- function(y, times, X, prior_scale, theta_shape, interval,
                              interval_slope, rel_tol = 1e-6,
                              effect_points = numeric(0), slope_points = numeric(0),
                              sigma_points = numeric(0), theta_points = numeric(0),
                              probabilities = TRUE) {
  r <- .Call("RquadTwoSampleAR_trend", as.double(y), as.double(times), as.double(X),
             as.double(prior_scale), as.double(theta_shape[1L]),
             as.double(theta_shape[2L]), as.double(interval),
             as.double(interval_slope), as.double(rel_tol), as.double(effect_points),
             as.double(slope_points), as.double(sigma_points),
             as.double(theta_points), as.integer(isTRUE(probabilities)),
             PACKAGE = "Quenby")
  models <- c("full", "level_only", "slope_only", "null")
  tests <- c(paste0(c("inside", "outside", "greater", "less"), "_level"),
             paste0(c("inside", "outside", "greater", "less"), "_slope"))
  list(log_ml = stats::setNames(r[[1L]], models),
       rel_error = stats::setNames(r[[2L]], models),
       log_prob = stats::setNames(r[[3L]][1:8], tests),
       prob_rel_error = stats::setNames(r[[3L]][9:16], tests),
       moments = stats::setNames(r[[4L]], c("d_level", "d_level2", "d_slope", "d_slope2",
                                             "theta", "theta2", "sigma", "sigma2")),
       effect_cdf = r[[5L]], slope_cdf = r[[6L]], sigma_cdf = r[[7L]],
       theta_density = r[[8L]], evaluations = r[[9L]][1L],
       converged = r[[9L]][2L] == 1, budget_reached = r[[9L]][4L] == 1)
}

# Every Monte Carlo term of the level model, with the effect (covariate x)
# and without it, from the same `iterations` prior draws of (g, theta), in
# the random stream of `iterations` one-draw calls of native_mc_level per
# model from a common seed. Returns an iterations x 2 matrix (effect, null).
native_mc_level_draws <- function(y, lag, x, prior_scale, theta_shape,
                                  iterations, progress = NULL) {
  storage.mode(lag) <- "integer"
  p <- progress_args(progress, iterations)
  d <- .Call("RMCTwoSampleAR_draws", as.double(y), length(y), lag, as.double(x),
             as.double(prior_scale), as.double(theta_shape[1L]),
             as.double(theta_shape[2L]), as.integer(iterations), p$every, p$fn,
             p$env, PACKAGE = "Quenby")
  matrix(d, ncol = 2L, byrow = TRUE, dimnames = list(NULL, c("effect", "null")))
}

# log p(y | d) of the level model at the standardised effects d (mu0, sigma
# and theta integrated out), with the constant of native_quad_level's model
# without effect. Returns the log values, their relative error bounds and
# whether every integral met rel_tol.
native_quad_common <- function(y, times, x, effects, theta_shape, rel_tol = 1e-8)
  common_log_p(.Call("RquadCommonEffectAR", as.double(y), as.double(times), as.double(x),
                     as.double(effects), as.double(theta_shape[1L]),
                     as.double(theta_shape[2L]), as.double(rel_tol), PACKAGE = "Quenby"))

# native_quad_common's values at many effects at once, on one rule over
# theta shared by all of them (quadrature/random_effects.cpp).
native_quad_common_table <- function(y, times, x, effects, theta_shape, rel_tol = 1e-8)
  common_log_p(.Call("RquadCommonEffectTable", as.double(y), as.double(times), as.double(x),
                     as.double(effects), as.double(theta_shape[1L]),
                     as.double(theta_shape[2L]), as.double(rel_tol), PACKAGE = "Quenby"))

# The result list of both routines.
common_log_p <- function(res)
  list(log_p = res[[1L]], rel_error = res[[2L]], evaluations = res[[3L]][1L],
       converged = res[[3L]][2L] == 1, budget_reached = res[[3L]][3L] == 1)

# log p(y | d_level, d_slope) of one case of the trend model (design X, N x
# 4) at the rows of `effects` (a two-column matrix, or one pair), the
# intercept, pre-phase slope, sigma and theta integrated out, with the
# constant of native_quad_trend's null model.
native_quad_common_trend_case <- function(y, times, X, effects, theta_shape,
                                          rel_tol = 1e-8) {
  e <- matrix(as.double(effects), ncol = 2L)
  res <- .Call("RquadCommonLikelihoodAR_trend", as.double(y), as.double(times),
               as.double(X), as.double(t(e)), as.double(theta_shape[1L]),
               as.double(theta_shape[2L]), as.double(rel_tol), PACKAGE = "Quenby")
  list(log_p = res[[1L]], rel_error = res[[2L]], evaluations = res[[3L]][1L],
       converged = res[[3L]][2L] == 1, budget_reached = res[[3L]][3L] == 1)
}

# The common level and slope changes of several cases of the trend model
# (lists ys, times, Xs, one element per case): the log marginal likelihoods
# of both common effects, of the level change only and of the slope change
# only over that of no effect, their relative error bounds, the posterior
# moments, the marginal posterior log densities of the two effects at the
# points the integration chose, and the mode.
native_quad_common_trend <- function(ys, times, Xs, prior_scale, theta_shape,
                                     rel_tol = 1e-6) {
  res <- .Call("RquadCommonEffectAR_trend", lapply(ys, as.double),
               lapply(times, as.double), lapply(Xs, as.double),
               as.double(prior_scale), as.double(theta_shape[1L]),
               as.double(theta_shape[2L]), as.double(rel_tol), PACKAGE = "Quenby")
  models <- c("full", "level_only", "slope_only")
  list(log_ml = stats::setNames(res[[1L]], models),
       rel_error = stats::setNames(res[[2L]], models),
       moments = stats::setNames(res[[3L]], c("d_level", "d_level2", "d_slope",
                                             "d_slope2", "d_level_slope")),
       density_level = list(x = res[[4L]], log_density = res[[5L]]),
       density_slope = list(x = res[[6L]], log_density = res[[7L]]),
       mode = stats::setNames(res[[8L]], c("d_level", "d_slope", "sd_level", "sd_slope")),
       log_p0 = res[[9L]], evaluations = res[[10L]][1L],
       converged = res[[10L]][2L] == 1, case_evaluations = res[[10L]][3L],
       budget_reached = res[[10L]][4L] == 1)
}

# The error-scale integral of the common effects (quadrature/scale.cpp) at the
# pairs (L, Q): log of int_0^inf tau^(nu-1) exp(-(C tau^2 - 2 L tau + Q) / 2)
# dtau less log(Gamma(nu / 2) 2^(nu / 2 - 1)).
native_log_scale_integral <- function(nu, C, L, Q, rel_tol = 1e-12) {
  .Call("RlogScaleIntegral", as.double(nu), as.double(C), as.double(L), as.double(Q),
        as.double(rel_tol), PACKAGE = "Quenby")
}

# K_nu(lambda) = log int_0^inf v^(nu-1) exp(-(v - lambda)^2 / 2) dv from the
# library's interpolation table and directly (columns `table`, `direct`),
# with the count of values the table had to compute directly.
native_log_scale_table <- function(nu, lambda) {
  r <- .Call("RlogScaleTable", as.double(nu), as.double(lambda), PACKAGE = "Quenby")
  out <- matrix(r, ncol = 2L, dimnames = list(NULL, c("table", "direct")))
  attr(out, "direct_count") <- attr(r, "direct")
  out
}

# The inner integrals of the random-effects level model at the outer nodes
# (mu, tau), from the cases' tables `tab` (case_tables()): the sums over the
# cases of the log integrals, or with moments = TRUE the M x k matrices of
# the log integrals (log_i), conditional means and second moments of d_i.
# h, V: the step and half-width of the rule in v (R/random_effects.R).
native_random_inner <- function(tab, mu, tau, h, V, moments = FALSE) {
  r <- .Call("RrandomEffectsInner", tab$values, as.double(tab$m), as.double(tab$sd),
             as.double(tab$width), as.double(tab$slopes), as.double(mu), as.double(tau),
             as.double(h), as.double(V), as.integer(isTRUE(moments)), PACKAGE = "Quenby")
  if (!moments) return(r)
  list(log_i = r[[1L]], mean = r[[2L]], second = r[[3L]])
}

# The evaluation budget of one quadrature call: the option quenby.quad_budget
# when set, else the library's 1e8 (budget.h).
native_quad_budget <- function() getOption("quenby.quad_budget", 1e8)

# The nodes of the posterior of the effects in raw units (R/effects.R) on
# the tensor grid of s = logit(theta) (t, log Jacobians jt) and the log prior
# variances of the tested columns (lists u and ju): log weights, conditional
# means m and K^-1 diagonals, S, theta^2 and the flat coefficients' means,
# t fastest. y and units as the integrations take them.
native_effect_nodes <- function(y, units, flat, tested, t, jt, u, ju, theta_shape, scales)
  .Call("RquadEffectNodes", as.double(y), as.double(units), flat + 0, tested + 0,
        as.double(t), as.double(jt), lapply(u, as.double), lapply(ju, as.double),
        as.double(theta_shape), as.double(scales), PACKAGE = "Quenby")

# The p-quantiles of a mixture of the effects' conditional posteriors over
# nodes (kind "chi": a standardised effect, "t": a raw effect, "sigma"), by
# Newton's steps from `start` to a step below tol; see
# quadrature/effect_nodes.h for the arguments.
native_effect_quantiles <- function(kind, w, loc, scale = 0, factor = 0, rule = NULL, df = 1,
                                    p, start, step, tol)
  .Call("RquadEffectQuantiles", match(kind, c("chi", "t", "sigma")) - 1L, as.double(w),
        as.double(loc), as.double(scale), as.double(factor), as.double(rule$x),
        as.double(rule$w), as.double(df), as.double(p), as.double(start), as.double(step),
        as.double(tol), PACKAGE = "Quenby")

# summary()'s integration of the effects in raw units, by the marginal sd and
# standardised, sigma and theta, on the grid over s = logit(theta) and the
# log prior variances described by `axes` (one row per axis: centre, width,
# lo, hi), refined to `tol`; see quadrature/effect_nodes.h.
native_effect_summaries <- function(y, units, flat, tested, axes, theta_shape, scales, tol,
                                    tol_q, theta_refine, posterior)
  .Call("RquadEffectSummaries", as.double(y), as.double(units), flat + 0, tested + 0,
        axes + 0, as.double(theta_shape), as.double(scales), as.double(tol), as.double(tol_q),
        as.double(theta_refine), as.integer(posterior), PACKAGE = "Quenby")

# Whether the time points are finite and strictly increasing (status 0; 1
# not finite, 2 not increasing) and where the phase changes (ends, as
# which(diff(phase) != 0)), in one pass.
native_series_times <- function(time, phase)
  .Call("RseriesTimes", as.double(time), as.integer(phase), PACKAGE = "Quenby")

# A series' values read and checked in one pass (kernel/prepare.h): two parts
# (before, after; phase NULL) joined into one new vector, or one part (after
# NULL) with its phases, kept as it is when it is a plain double vector. The
# NaN positions and infinite values per part, the observed and missing counts
# per phase, max |y|, the range, the norm of the residuals of y / max |y|
# about the phase means, and the mean and sd of the observed values (not
# without moments: the checks and counts alone).
native_series_prepare <- function(before, after = NULL, phase = NULL, moments = TRUE)
  .Call("RseriesPrepare", before, after, if (!is.null(phase)) as.integer(phase),
        !is.double(before) || !is.null(attributes(before)), moments, PACKAGE = "Quenby")

# The series laid out for the integrations (observed_only) or the samplers
# (every value): standardised, with phases, time points (rounded when all
# whole), contrasts and whether the time points are 1 apart.
native_series_layout <- function(y, units, phase, observed_only = TRUE)
  .Call("RseriesLayout", y, as.double(units), as.integer(phase), observed_only,
        PACKAGE = "Quenby")

# The norm of the residuals of y / max |y| about a least-squares line per
# phase (the trend model's degenerate-data check).
native_line_residual <- function(y, phase, units)
  .Call("RseriesLineResidual", y, as.integer(phase), as.double(units), PACKAGE = "Quenby")

# The 0-based code of each element of x among its distinct values in the
# order of first appearance, and the positions of their first appearances,
# when there are at most max_kinds of them (NULL otherwise).
native_value_codes <- function(x, max_kinds = 16L)
  .Call("RvalueCodes", x, as.integer(max_kinds), PACKAGE = "Quenby")

# The trend model's design [1, x, t - boundary, x (t - boundary)] (N x 4),
# written in one pass.
native_trend_design <- function(phase, units, boundary)
  .Call("RtrendDesign", as.integer(phase), as.double(units), as.double(boundary),
        PACKAGE = "Quenby")
