# Input forms, validation, missing values, progress, plots, robustness and
# many series.

ex <- quenby_example
before <- ex$score[1:20]
after <- ex$score[21:40]

test_that("the vector, formula and data-frame forms give the same analysis", {
  set.seed(1)
  a <- level_change_bf(before, after, iterations = 50, chains = 2, progress = FALSE)
  set.seed(1)
  b <- level_change_bf(score ~ phase, data = ex, iterations = 50, chains = 2,
                       progress = FALSE)
  set.seed(1)
  shuffled <- ex[c(40:21, 1:20), ]
  c <- level_change_bf(score ~ phase, shuffled, time = "time", iterations = 50,
                       chains = 2, progress = FALSE)
  expect_identical(a$bf, b$bf)
  expect_identical(a$bf, c$bf)
  expect_identical(b$series$labels, c("baseline", "treatment"))
})

test_that("invalid input is refused with a message that names the problem", {
  bad <- list(
    non_numeric   = list(list(letters[1:5], after), "'before' must be a numeric vector"),
    matrix_input  = list(list(before, matrix(1:4, 2)), "'after' must be a numeric vector"),
    all_missing   = list(list(rep(NA, 3), rep(NA_real_, 3)), "all values are missing"),
    few_baseline  = list(list(c(1, NA, NA), after), "baseline phase has fewer than 2 observed"),
    few_treatment = list(list(before, c(2, NA)), "treatment phase has fewer than 2 observed"),
    time_length   = list(list(before, after, time = 1:39), "'time' has 39 values but there are 40"),
    time_order    = list(list(before, after, time = c(1:20, 20:39)), "strictly increasing"),
    time_na       = list(list(before, after, time = c(NA, 2:40)), "must not contain missing"),
    scale         = list(list(before, after, prior_scale = -1), "'prior_scale' must be a positive"),
    scale_na      = list(list(before, after, prior_scale = NA_real_), "'prior_scale' must be a positive"),
    theta_shape   = list(list(before, after, theta_shape = c(1, 0)), "'theta_shape' must be 2 positive"),
    theta_gibbs   = list(list(before, after, theta_shape = c(0.5, 1)), "theta_shape\\[1\\] >= 1"),
    iterations    = list(list(before, after, iterations = 5), "'iterations' = 5 is too small"),
    iter_fraction = list(list(before, after, iterations = 100.5), "whole number"),
    interval      = list(list(before, after, interval = c(0.2, -0.2)), "two increasing numbers"),
    chains        = list(list(before, after, chains = 0), "'chains' must be a whole number"),
    grid_fraction = list(list(before, after, time = seq(0.5, 20, by = 0.5)), "integer grid"),
    formula_data  = list(list(score ~ phase), "needs a data frame"),
    formula_col   = list(list(score ~ group, data = ex), "column 'group' is not in 'data'"),
    phases_mixed  = list(list(score ~ phase, data = ex[c(1, 21, 2:20, 22:40), ]),
                         "baseline observations must come before")
  )
  for (nm in names(bad)) {
    expect_error(do.call(level_change_bf, c(bad[[nm]][[1]], progress = FALSE)),
                 bad[[nm]][[2]], label = nm)
  }
  expect_error(trend_change_bf(before, after, prior_scale_slope = 0, progress = FALSE),
               "'prior_scale_slope' must be a positive")
})

test_that("missing values: NA in the data equals a gap in the time points", {
  y <- c(before, after)
  obs <- !is.na(y)
  tt <- seq_along(y)[obs]
  nb <- sum(obs[1:20])
  for (fun in list(level_change_bf, trend_change_bf)) {
    set.seed(2)
    with_na <- fun(before, after, iterations = 60, chains = 2, progress = FALSE)
    set.seed(2)
    with_gap <- fun(y[obs][1:nb], y[obs][-(1:nb)], time = tt, iterations = 60,
                    chains = 2, progress = FALSE)
    expect_identical(with_na$bf, with_gap$bf)
    set.seed(3)
    mc_na <- fun(before, after, method = "mc", iterations = 60, progress = FALSE)
    set.seed(3)
    mc_gap <- fun(y[obs][1:nb], y[obs][-(1:nb)], time = tt, method = "mc",
                  iterations = 60, progress = FALSE)
    expect_identical(mc_na$bf, mc_gap$bf)
  }
  # the sampler imputes: the missing values enter the chains, the placeholders do not
  expect_length(with_na$imputed, 2)
  expect_true(all(is.finite(with_na$imputed)))
})

test_that("a very sparse grid is analysed with a warning", {
  expect_warning(
    level_change_bf(c(1, 2, 1.5), c(3, 2.5, 3.5), time = c(1, 10, 20, 30, 40, 50),
                    iterations = 20, chains = 1, progress = FALSE),
    "span 50 grid points for 6 observations")
})

test_that("progress: the bar runs to the end and does not change the draws", {
  set.seed(4)
  quiet <- level_change_bf(before, after, iterations = 40, chains = 2, progress = FALSE)
  set.seed(4)
  out <- capture.output(loud <- level_change_bf(before, after, iterations = 40,
                                                chains = 2, progress = TRUE))
  expect_identical(quiet$bf, loud$bf)
  expect_match(paste(out, collapse = ""), "100%")
  set.seed(5)
  out <- capture.output(t1 <- trend_change_bf(before, after, method = "mc",
                                              iterations = 40, progress = TRUE))
  expect_match(paste(out, collapse = ""), "100%")
})

test_that("chains come as coda objects with parameter names", {
  set.seed(6)
  fit <- trend_change_bf(before, after, iterations = 30, chains = 2, progress = FALSE)
  ch <- as.mcmc(fit)
  expect_s3_class(ch, "mcmc.list")
  expect_identical(coda::varnames(ch), c("beta0", "beta1", "beta2", "beta3", "sig2",
                                         "g1", "g3", "theta", "effect_level", "effect_slope"))
  m <- as.matrix(ch[[1]])
  expect_equal(m[, "effect_slope"], m[, "beta3"] / sqrt(m[, "sig2"]))
  one <- level_change_bf(before, after, iterations = 30, chains = 1, progress = FALSE)
  expect_s3_class(as.mcmc(one), "mcmc")
  expect_true(is.na(one$bf$se_log_bf[1]))
  sm <- summary(fit)
  expect_identical(rownames(sm$posterior), c("effect_level", "effect_slope", "theta", "sigma"))
  expect_output(print(sm), "Acceptance rate")
  expect_output(print(fit), "level & slope")
  mc <- level_change_bf(before, after, method = "mc", iterations = 30, progress = FALSE)
  expect_error(as.mcmc(mc), "no posterior samples")
  expect_output(print(summary(mc)), "Effective numbers")
})

test_that("plots run on a null device", {
  set.seed(7)
  fits <- list(
    level_gibbs = level_change_bf(before, after, iterations = 30, chains = 2, progress = FALSE),
    trend_gibbs = trend_change_bf(before, after, time = c(1:20, 23:42), iterations = 30,
                                  chains = 2, progress = FALSE),
    level_mc = level_change_bf(before, after, method = "mc", iterations = 30, progress = FALSE),
    trend_mc = trend_change_bf(before, after, method = "mc", iterations = 30, progress = FALSE))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (nm in names(fits)) {
    expect_silent(plot(fits[[nm]]))
    if (grepl("gibbs", nm)) {
      expect_silent(plot(fits[[nm]], type = "prior"))
      expect_silent(plot(fits[[nm]], type = "trace"))
    } else {
      expect_error(plot(fits[[nm]], type = "prior"), "Gibbs method")
    }
  }
  rob <- bf_robustness(fits$trend_mc, scales = c(0.3, 1))
  expect_silent(plot(rob))
})

test_that("robustness: each row equals a single analysis at that scale from the same random state", {
  set.seed(8)
  fit <- trend_change_bf(before, after, method = "mc", iterations = 50, progress = FALSE)
  set.seed(9)
  rob <- bf_robustness(fit, scales = c(0.2, 0.9), which = "slope")
  expect_s3_class(rob, "quenby_robustness")
  expect_identical(unique(rob$test), c("level change", "slope change", "level & slope"))
  set.seed(9)
  direct <- trend_change_bf(before, after, method = "mc", iterations = 50,
                            prior_scale = 0.5, prior_scale_slope = 0.9, progress = FALSE)
  got <- rob[rob$scale == 0.9, ]
  expect_equal(got$log_bf10, direct$bf$log_bf10[1:3])
  expect_output(print(rob), "prior scales")
})

test_that("many series equal single calls with the same seeds, sequentially and in parallel", {
  d <- rbind(cbind(case = "A", ex), cbind(case = "B", ex[c(1:14, 16:40), ]))
  d$score[d$case == "B"] <- d$score[d$case == "B"] + seq_len(39) / 10
  res <- bf_many_series(d, model = "trend", formula = score ~ phase, case = "case",
                        time = "time", seeds = 100, method = "mc", iterations = 40)
  set.seed(101)
  b <- trend_change_bf(score ~ phase, data = d[d$case == "B", ], time = "time",
                       method = "mc", iterations = 40, progress = FALSE)
  expect_identical(res$bf10[res$case == "B"], b$bf$bf10)
  expect_identical(unique(res$case), c("A", "B"))
  expect_identical(unique(res$seed), c(100, 101))
  series <- list(first = list(before = before, after = after),
                 second = list(before[1:10], c(before[11:20], after)))
  set.seed(1)
  r2 <- bf_many_series(series, seeds = c(7, 3), iterations = 30, chains = 2)
  set.seed(3)
  s2 <- level_change_bf(before[1:10], c(before[11:20], after), iterations = 30,
                        chains = 2, progress = FALSE)
  expect_identical(r2$log_bf10[r2$case == "second"], s2$bf$log_bf10)
  skip_if_not_installed("future.apply")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  r3 <- bf_many_series(series, seeds = c(7, 3), iterations = 30, chains = 2)
  expect_equal(r3$log_bf10, r2$log_bf10, tolerance = 1e-12)
})
