# The sampling methods against the exact answer: they agree within their
# errors where they can, and say so where they cannot.

hn_series <- function(n, theta, d, seed) {
  set.seed(seed)
  e <- as.numeric(stats::filter(rnorm(n), theta, method = "recursive"))
  y <- e + rep(c(0, d), each = n / 2)
  list(before = y[1:(n / 2)], after = y[-(1:(n / 2))])
}

test_that("all Monte Carlo draws in one call: the numbers and random stream of one call per draw", {
  set.seed(5)
  y <- rnorm(20) + rep(c(0, 1), each = 10)
  x <- rep(c(-0.5, 0.5), each = 10)
  for (tt in list(1:20, c(1:10, 13:22), c(1, 2, 4, 5, 6, 9, 10, 11, 12, 15, 16:25))) {
    lag <- outer(tt, tt, "-")
    lag[lag < 0] <- 0
    storage.mode(lag) <- "integer"
    set.seed(9)
    d <- native_mc_level_draws(y, lag, x, 0.6, c(2, 3), 40L)
    after_one <- .Random.seed
    # the route it replaces: one library call per draw, the seed restored
    # between the two models
    set.seed(9)
    seed <- .Random.seed
    a <- vapply(1:40, function(i) native_mc_level(y, lag, x, 0.6, c(2, 3), 1L), 0)
    after_loop <- .Random.seed
    .Random.seed <<- seed
    b <- vapply(1:40, function(i) native_mc_level(y, lag, 0 * x, 0.6, c(2, 3), 1L), 0)
    expect_identical(unname(d[, "effect"]), a)
    expect_identical(unname(d[, "null"]), b)
    expect_identical(after_one, after_loop)
    expect_identical(after_one, .Random.seed)
  }
  expect_error(native_mc_level_draws(y, lag, x, 0.6, c(2, 3), -1L), "iterations")
  expect_error(native_mc_level_draws(y, lag[1:19, 1:19], x, 0.6, c(2, 3), 5L), "lagMatrix")
  expect_error(native_mc_level_draws(c(y[-1], NaN), lag, x, 0.6, c(2, 3), 5L), "y")
})

test_that("the weight diagnostics read known tails", {
  set.seed(2)
  u <- runif(1e4)
  expect_lt(pareto_k(log(rexp(1e4))), 0.3)          # exponential: k = 0
  expect_gt(pareto_k(-2 * log(u)), 1.4)             # Pareto of index 1/2: k = 2
  expect_lt(abs(pareto_k(-0.5 * log(u)) - 0.5), 0.15)
  expect_equal(weights_ess(rep(0, 50)), 50)
  expect_equal(weights_ess(c(0, rep(-800, 99))), 1)
  expect_length(weight_notes(rnorm(2000, sd = 0.1), "m"), 0L)
  expect_match(weight_notes(c(0, rep(-50, 999)), "m"), "effective sample size 1.0 of 1000",
               all = FALSE)
})

test_that("one-sided probabilities in log space stay finite in the far tails", {
  two <- log_two_sides(-800, lower = TRUE)        # P(d < 0) = e^-800
  expect_equal(two[["less"]], log(2) - 800)
  expect_equal(two[["greater"]], log(2))
  two <- log_two_sides(log(0.3), lower = FALSE)
  expect_equal(unname(exp(two)), c(0.6, 1.4))
})

test_that("gibbs and mc agree with the quadrature within their errors on well-behaved cases", {
  cases <- list(
    ar_moderate = list(n = 40, theta = 0.6, d = 0.8, seed = 11),
    no_effect   = list(n = 30, theta = 0, d = 0.3, seed = 12),
    ar_strong   = list(n = 60, theta = 0.85, d = 1.5, seed = 13))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    s <- hn_series(cs$n, cs$theta, cs$d, cs$seed)
    q <- level_change_bf(s$before, s$after)$bf
    set.seed(3)
    g <- expect_no_warning(level_change_bf(s$before, s$after, method = "gibbs",
                                           progress = FALSE))$bf
    set.seed(3)
    m <- expect_no_warning(level_change_bf(s$before, s$after, method = "mc",
                                           progress = FALSE))$bf
    expect_identical(g$test, q$test)
    expect_lt(max(abs(g$log_bf10 - q$log_bf10) / g$se_log_bf), 3, label = nm)
    expect_lt(abs(m$log_bf10 - q$log_bf10[1]) / m$se_log_bf, 3, label = nm)
  }
})

test_that("trend gibbs: every row within 3 errors of the quadrature, or named as not to be trusted", {
  # the default call on N = 100 with theta 0.4: P(|d_slope| > 0.2) is about
  # 5e-6, an average that a few sweeps carry (before the batches and the
  # check, this row came out 6 log units off with an error of 0.75 and no
  # warning)
  cases <- list(small_slope_tail = list(n = 100, theta = 0.4, d = 0, seed = 3),
                ar_strong = list(n = 60, theta = 0.85, d = 1, seed = 13),
                clear_level = list(n = 40, theta = 0.3, d = 3, seed = 8))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    s <- hn_series(cs$n, cs$theta, cs$d, cs$seed)
    q <- trend_change_bf(s$before, s$after)$bf
    set.seed(1)
    notes <- character(0)
    g <- withCallingHandlers(trend_change_bf(s$before, s$after, method = "gibbs",
                                             progress = FALSE),
                             warning = function(w) {
                               notes <<- c(notes, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })$bf
    q <- q[match(g$test, q$test), ]
    off <- abs(g$log_bf10 - q$log_bf10) / g$se_log_bf > 3
    named <- vapply(g$test, function(t) any(grepl(sprintf("\"%s\"", t), notes, fixed = TRUE)), NA)
    expect_false(any(off & !named), label = paste(nm, paste(g$test[off & !named], collapse = ", ")))
    if (nm == "small_slope_tail")
      expect_true(named[g$test == "slope interval"])
  }
})

test_that("a clear effect: gibbs says it cannot be trusted, every row finite; mc agrees", {
  set.seed(1)
  N <- 200
  x <- rep(c(-.5, .5), each = N / 2)
  y <- 4 * x + rnorm(N)
  q <- level_change_bf(y[x < 0], y[x > 0])$bf
  set.seed(1)
  expect_warnings(g <- expect_untrusted(level_change_bf(y[x < 0], y[x > 0], method = "gibbs",
                                                        progress = FALSE),
                                        "error cannot be estimated"),
                  "carried by a few sweeps.*cannot be trusted")
  expect_true(all(is.finite(g$bf$log_bf10)))
  expect_output(print(g), "CAUTION: the Savage-Dickey estimate")
  set.seed(1)
  m <- expect_no_warning(level_change_bf(y[x < 0], y[x > 0], method = "mc", progress = FALSE))
  expect_lt(abs(m$bf$log_bf10 - q$log_bf10[1]), 3 * m$bf$se_log_bf)
  # N = 2000: the opposite tail is far below 1e-300 and its row stays finite
  set.seed(1)
  N <- 2000
  x <- rep(c(-.5, .5), each = N / 2)
  y <- x + rnorm(N)
  set.seed(2)
  g <- suppressWarnings(level_change_bf(y[x < 0], y[x > 0], method = "gibbs",
                                        iterations = 300, chains = 2, progress = FALSE))
  expect_true(all(is.finite(g$bf$log_bf10)))
})

test_that("mc warns, also in print, when prior draws of theta miss a strongly autocorrelated series", {
  b <- datasets::beaver2
  set.seed(1)
  expect_warnings(
    fit <- level_change_bf(b$temp[b$activ == 0], b$temp[b$activ == 1], prior_scale = 1,
                           theta_shape = c(1, 5), method = "mc", iterations = 2000,
                           progress = FALSE),
    "cannot be trusted|does not hold")
  expect_output(print(fit), "CAUTION")
  expect_output(print(summary(fit)), "CAUTION")
})

test_that("the trend mc diagnoses its weights", {
  b <- datasets::beaver2
  set.seed(1)
  expect_warnings(trend_change_bf(b$temp[b$activ == 0], b$temp[b$activ == 1],
                                  theta_shape = c(1, 5), method = "mc", iterations = 500,
                                  progress = FALSE),
                  "cannot be trusted|does not hold")
})

test_that("gibbs: equally spaced data run the equal-spacing sampler on the standardised series", {
  s <- hn_series(24, 0.5, 1, 4)
  y <- c(s$before, s$after)
  set.seed(8)
  fit <- level_change_bf(s$before, s$after, method = "gibbs", iterations = 50, chains = 1,
                         warmup = 10, progress = FALSE)
  z <- (y - mean(y)) / sd(y)
  x <- rep(c(-0.5, 0.5), each = 12)
  set.seed(8)
  raw <- native_gibbs_level(z, z, x, 0.5, c(1, 1), c(-0.2, 0.2), 60L, lower = TRUE)
  ch <- as.matrix(fit$chains[[1]])
  expect_equal(ch[, "effect"], raw$chains[11:60, "delta"] / sqrt(raw$chains[11:60, "sig2"]),
               tolerance = 1e-12)
  expect_equal(ch[, "delta"], sd(y) * raw$chains[11:60, "delta"], tolerance = 1e-12)
  expect_equal(ch[, "theta"], raw$chains[11:60, "theta"])
  # and the Bayes factors do not depend on the scale of the data
  for (k in c(1e-300, 1e300)) {
    set.seed(8)
    fk <- level_change_bf(k * s$before, k * s$after, method = "gibbs", iterations = 50,
                          chains = 1, warmup = 10, progress = FALSE)
    expect_equal(fk$bf$log_bf10, fit$bf$log_bf10, tolerance = 1e-8)
  }
})

test_that("gibbs at non-integer time points: no grid, and the quadrature's answer", {
  set.seed(21)
  tt <- cumsum(c(0, runif(29, 0.3, 2.2)))
  e <- numeric(30)
  e[1] <- rnorm(1)
  for (i in 2:30) e[i] <- 0.7^(tt[i] - tt[i - 1]) * e[i - 1] +
    sqrt(1 - 0.7^(2 * (tt[i] - tt[i - 1]))) * rnorm(1)
  y <- e + rep(c(0, 1), each = 15)
  y[c(4, 22)] <- NA
  q <- level_change_bf(y[1:15], y[16:30], time = tt)$bf
  set.seed(4)
  g <- expect_no_warning(level_change_bf(y[1:15], y[16:30], time = tt, method = "gibbs",
                                         iterations = 3000, progress = FALSE))
  expect_length(g$imputed, 2L)
  expect_lt(max(abs(g$bf$log_bf10 - q$log_bf10) / g$bf$se_log_bf), 3)
  set.seed(4)
  gt <- expect_no_warning(trend_change_bf(y[1:15], y[16:30], time = tt, method = "gibbs",
                                          iterations = 500, chains = 2, progress = FALSE))
  expect_true(all(is.finite(gt$bf$log_bf10)))
})

test_that("degenerate settings of the Gibbs method: a finite answer or a clear warning", {
  s <- hn_series(20, 0.3, 1, 6)
  # a vanishing prior scale: H1 tends to H0
  set.seed(1)
  tiny <- expect_untrusted(level_change_bf(s$before, s$after, prior_scale = 1e-12,
                                           method = "gibbs", progress = FALSE),
                           "draws cannot estimate \"interval\"")
  expect_lt(abs(tiny$bf$log_bf10[1]), 3 * tiny$bf$se_log_bf[1] + 0.01)
  # a frozen Metropolis step is named with its acceptance rate
  set.seed(1)
  expect_warning(level_change_bf(s$before, s$after, proposal_sd = 1e-6, method = "gibbs",
                                 iterations = 200, progress = FALSE),
                 "accepted 9[0-9.]+% of its proposals.*`proposal_sd`")
  # noise of sd 1e-10 in the trend model: the standardised series keeps it in range
  set.seed(2)
  z <- 1e-10 * rnorm(30)
  fit <- expect_no_warning(trend_change_bf(z[1:15], z[16:30], method = "gibbs",
                                           iterations = 200, chains = 2, progress = FALSE))
  expect_true(all(is.finite(fit$bf$log_bf10)))
  set.seed(2)
  ref <- trend_change_bf(z[1:15] * 1e10, z[16:30] * 1e10, method = "gibbs",
                         iterations = 200, chains = 2, progress = FALSE)
  # the same analysis as of the data times 1e10 (the chains part at
  # rounding-level differences, so within the errors)
  expect_lt(max(abs(fit$bf$log_bf10 - ref$bf$log_bf10) / (fit$bf$se_log_bf + ref$bf$se_log_bf)), 3)
})

test_that("summary gives the effect in raw units and by the marginal sd", {
  s <- hn_series(30, 0.6, 1, 9)
  set.seed(3)
  fit <- level_change_bf(s$before, s$after, method = "gibbs", iterations = 300,
                         chains = 2, progress = FALSE)
  sm <- summary(fit)
  m <- as.matrix(fit$chains)
  expect_equal(sm$effect_scales["delta", "mean"], mean(m[, "delta"]))
  expect_equal(sm$effect_scales["effect_marginal", "mean"],
               mean(m[, "delta"] / sqrt(m[, "sig2"] / (1 - m[, "theta"]^2))))
  expect_output(print(sm), "marginal sd")
  set.seed(3)
  ten <- summary(level_change_bf(10 * s$before, 10 * s$after, method = "gibbs",
                                 iterations = 300, chains = 2, progress = FALSE))
  expect_equal(ten$effect_scales["delta", ], 10 * sm$effect_scales["delta", ], tolerance = 1e-8)
})

test_that("bf_robustness varies the prior of theta", {
  s <- hn_series(30, 0.6, 1, 9)
  fit <- level_change_bf(s$before, s$after)
  rob <- bf_robustness(fit, scales = c(0.3, 1), theta_shapes = list(c(1, 1), c(2, 5)))
  expect_equal(nrow(rob), 4L)
  expect_equal(rob$theta_shape2, c(1, 1, 5, 5))
  one <- level_change_bf(s$before, s$after, prior_scale = 1, theta_shape = c(2, 5))
  # the curve integrates each scale on its own (the same answer within the bounds)
  expect_lt(abs(rob$log_bf10[4] - one$bf$log_bf10[1]), rob$se_log_bf[4] + one$bf$se_log_bf[1])
  same <- bf_robustness(fit, scales = c(0.3, 1), theta_shapes = rbind(c(1, 1), c(2, 5)))
  expect_identical(same$log_bf10, rob$log_bf10)
  expect_error(bf_robustness(fit, theta_shapes = list(c(1, 2, 3))), "`theta_shapes`")
  expect_error(bf_robustness(fit, theta_shapes = matrix(c(1, -1), 1)), "`theta_shape`")
})
