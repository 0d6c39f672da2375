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
    non_numeric   = list(list(letters[1:5], after), "`before` must be a numeric vector"),
    matrix_input  = list(list(before, matrix(1:4, 2)), "`after` must be a numeric vector"),
    all_missing   = list(list(rep(NA, 3), rep(NA_real_, 3)), "all values are missing"),
    few_baseline  = list(list(c(1, NA, NA), after), "baseline phase has fewer than 2 observed"),
    few_treatment = list(list(before, c(2, NA)), "treatment phase has fewer than 2 observed"),
    time_length   = list(list(before, after, time = 1:39), "`time` has 39 values but there are 40"),
    time_order    = list(list(before, after, time = c(1:20, 20:39)), "strictly increasing"),
    time_na       = list(list(before, after, time = c(NA, 2:40)), "must not contain missing"),
    scale         = list(list(before, after, prior_scale = -1), "`prior_scale` must be a positive"),
    scale_na      = list(list(before, after, prior_scale = NA_real_), "`prior_scale` must be a positive"),
    theta_shape   = list(list(before, after, theta_shape = c(1, 0)), "`theta_shape` must be 2 positive"),
    theta_gibbs   = list(list(before, after, theta_shape = c(0.5, 1), method = "gibbs"),
                         "theta_shape\\[1\\] >= 1"),
    iterations    = list(list(before, after, iterations = 5), "`iterations` = 5 is too small"),
    iter_fraction = list(list(before, after, iterations = 100.5), "whole number"),
    interval      = list(list(before, after, interval = c(0.2, -0.2)), "two increasing numbers"),
    chains        = list(list(before, after, chains = 0), "`chains` must be a whole number"),
    warmup        = list(list(before, after, method = "gibbs", warmup = -1),
                         "`warmup` must be a whole number of at least 0"),
    formula_data  = list(list(score ~ phase), "needs a data frame"),
    formula_col   = list(list(score ~ group, data = ex), "column 'group' is not in `data`")
  )
  for (nm in names(bad)) {
    expect_error(do.call(level_change_bf, c(bad[[nm]][[1]], progress = FALSE)),
                 bad[[nm]][[2]], label = nm)
  }
  expect_error(trend_change_bf(before, after, prior_scale_slope = 0, progress = FALSE),
               "`prior_scale_slope` must be a positive")
  # phases that alternate are a reversal design, which the trend model does not take
  expect_error(trend_change_bf(score ~ phase, data = ex[c(1:3, 21:23, 4:20, 24:40), ],
                               progress = FALSE),
               "phase sequence .* \\(a reversal design\\)")
})

test_that("missing values: NA in the data equals a gap in the time points", {
  expect_untrusted({
    y <- c(before, after)
    obs <- !is.na(y)
    tt <- seq_along(y)[obs]
    nb <- sum(obs[1:20])
    for (fun in list(level_change_bf, trend_change_bf)) {
      # (400 sweeps: batches of 6 sweeps, as 60 give, are shorter than the
      # chains' autocorrelation and their errors too small)
      set.seed(2)
      with_na <- suppressWarnings(fun(before, after, method = "gibbs", iterations = 400,
                                      chains = 2, progress = FALSE))
      set.seed(2)
      with_gap <- suppressWarnings(fun(y[obs][1:nb], y[obs][-(1:nb)], time = tt,
                                       method = "gibbs", iterations = 400, chains = 2,
                                       progress = FALSE))
      # the Gibbs sampler imputes the NA but spans the gap with theta^2: the
      # same posterior from other draws
      # (over the rows whose errors the short runs can estimate: the others
      # are NA)
      z <- abs(with_na$bf$log_bf10 - with_gap$bf$log_bf10) /
        sqrt(with_na$bf$se_log_bf^2 + with_gap$bf$se_log_bf^2)
      expect_true(any(!is.na(z)))
      expect_lt(max(z, na.rm = TRUE), 4)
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
})

test_that("a very sparse series runs on its own time points: no grid, no warning", {
  set.seed(1)
  expect_no_warning(
    fit <- level_change_bf(c(1, 2, 1.5), c(3, 2.5, 3.5), time = c(1, 10, 20, 30, 40, 50),
                           method = "gibbs", iterations = 500, chains = 2,
                           progress = FALSE, proposal_sd = 0.3))
  expect_length(fit$layout$y, 6L)
})

test_that("progress: the bar runs to the end and does not change the draws", {
  expect_untrusted({
    set.seed(4)
    quiet <- level_change_bf(before, after, method = "gibbs", iterations = 40, chains = 2,
                             progress = FALSE)
    set.seed(4)
    out <- capture.output(loud <- level_change_bf(before, after, method = "gibbs",
                                                  iterations = 40, chains = 2,
                                                  progress = TRUE))
    expect_identical(quiet$bf, loud$bf)
    expect_match(paste(out, collapse = ""), "100%")
    set.seed(5)
    out <- capture.output(t1 <- trend_change_bf(before, after, method = "mc",
                                                iterations = 40, progress = TRUE))
    expect_match(paste(out, collapse = ""), "100%")
  })
})

test_that("chains come as coda objects with parameter names", {
  expect_untrusted({
    set.seed(6)
    fit <- trend_change_bf(before, after, method = "gibbs", iterations = 30, chains = 2,
                           progress = FALSE)
    ch <- as.mcmc(fit)
    expect_s3_class(ch, "mcmc.list")
    expect_identical(coda::varnames(ch), c("beta0", "beta1", "beta2", "beta3", "sig2",
                                           "g1", "g3", "theta", "effect_level", "effect_slope"))
    m <- as.matrix(ch[[1]])
    expect_equal(m[, "effect_slope"], m[, "beta3"] / sqrt(m[, "sig2"]))
    one <- suppressWarnings(level_change_bf(before, after, method = "gibbs", iterations = 400,
                                            chains = 1, progress = FALSE))
    expect_s3_class(as.mcmc(one), "mcmc")
    # one chain: the error comes from batches of its sweeps
    expect_true(is.finite(one$bf$se_log_bf[1]) && one$bf$se_log_bf[1] > 0)
    sm <- summary(fit)
    expect_identical(rownames(sm$posterior), c("effect_level", "effect_slope", "theta", "sigma"))
    expect_output(print(sm), "Acceptance rate")
    expect_output(print(fit), "level & slope")
    mc <- level_change_bf(before, after, method = "mc", iterations = 30, progress = FALSE)
    expect_error(as.mcmc(mc), "no posterior samples")
    expect_output(print(summary(mc)), "Effective numbers")
  })
})

test_that("plots run on a null device", {
  expect_untrusted({
    set.seed(7)
    fits <- list(
      level_gibbs = level_change_bf(before, after, method = "gibbs", iterations = 30, chains = 2,
                                    progress = FALSE),
      level_quadrature = level_change_bf(before, after, progress = FALSE),
      trend_gibbs = trend_change_bf(before, after, time = c(1:20, 23:42), method = "gibbs",
                                    iterations = 30, chains = 2, progress = FALSE),
      level_mc = level_change_bf(before, after, method = "mc", iterations = 30, progress = FALSE),
      trend_mc = trend_change_bf(before, after, method = "mc", iterations = 30, progress = FALSE))
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    for (nm in names(fits)) {
      expect_silent(plot(fits[[nm]]))
      if (grepl("gibbs", nm)) {
        expect_silent(plot(fits[[nm]], type = "prior"))
        expect_silent(plot(fits[[nm]], type = "trace"))
      } else if (grepl("quadrature", nm)) {
        expect_silent(plot(fits[[nm]], type = "prior"))
        expect_error(plot(fits[[nm]], type = "trace"), "method = \"gibbs\"")
        expect_error(as.mcmc(fits[[nm]]), "quadrature method draws no posterior samples")
      } else {
        expect_error(plot(fits[[nm]], type = "prior"), "quadrature")
      }
    }
    rob <- bf_robustness(fits$trend_mc, scales = c(0.3, 1))
    expect_silent(plot(rob))
  })
})

test_that("robustness: each row equals a single analysis at that scale from the same random state", {
  expect_untrusted({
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
})

test_that("many series equal single calls with the same seeds, sequentially and in parallel", {
  expect_untrusted({
    d <- rbind(cbind(case = "A", ex), cbind(case = "B", ex[c(1:14, 16:40), ]))
    d$score[d$case == "B"] <- d$score[d$case == "B"] + seq_len(39) / 10
    res <- bf_many_series(d, model = "trend", formula = score ~ phase, case = "case",
                          time = "time", seeds = c(100, 101), method = "mc", iterations = 40)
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
})

test_that("the formula's sides are evaluated in the data: transformations equal the vector form", {
  expect_untrusted({
    k <- 10
    cases <- list(
      log     = list(log(score) ~ phase, log),
      negated = list(I(-score) ~ phase, function(v) -v),
      divided = list(score / 10 ~ phase, function(v) v / 10),
      local   = list(score * k - 3 ~ phase, function(v) v * k - 3),
      exp_phase = list(exp(score / 4) ~ I(time > 20), function(v) exp(v / 4)))
    for (nm in names(cases)) {
      f <- cases[[nm]][[2]]
      for (method in c("gibbs", "mc")) {
        set.seed(12)
        a <- level_change_bf(f(before), f(after), method = method, iterations = 40,
                             chains = 2, progress = FALSE)
        set.seed(12)
        b <- level_change_bf(cases[[nm]][[1]], data = ex, method = method, iterations = 40,
                             chains = 2, progress = FALSE)
        expect_identical(b$bf, a$bf, label = paste(nm, method))
      }
    }
    set.seed(13)
    a <- trend_change_bf(-before, -after, method = "gibbs", iterations = 40, chains = 2,
                         progress = FALSE)
    set.seed(13)
    b <- trend_change_bf(I(-score) ~ phase, data = ex, method = "gibbs", iterations = 40,
                         chains = 2, progress = FALSE)
    expect_identical(b$bf, a$bf)
    expect_identical(b$series$labels, c("baseline", "treatment"))
    # a logical phase keeps the first row's value as the baseline
    s <- Quenby:::make_series(score ~ I(time > 20), data = ex)
    expect_identical(s$labels, c("FALSE", "TRUE"))
  })
})

test_that("formula errors name the column or expression", {
  d <- ex
  d$label <- as.character(d$score)
  bad <- list(
    missing_column = list(log(z) ~ phase, "column 'z' is not in `data`"),
    missing_phase  = list(score ~ group, "column 'group' is not in `data`"),
    character      = list(label ~ phase, "the outcome 'label' must be numeric"),
    nan_from_log   = list(log(score - 10) ~ phase, "`log\\(score - 10\\)` has NaN values"),
    infinite       = list(log(score * 0) ~ phase, "`log\\(score \\* 0\\)` has infinite values"),
    two_terms      = list(score ~ phase + time, "the form outcome ~ phase"),
    one_sided      = list(~ phase, "the form outcome ~ phase"),
    wrong_length   = list(score[1:3] ~ phase, "'score\\[1:3\\]' must give one value per row of `data` \\(40\\), not 3"),
    phase_values   = list(score ~ time, "the phase 'time' must have exactly two values"),
    eval_error     = list(score ~ stop("boom"), "the phase 'stop\\(\"boom\"\\)' cannot be evaluated in `data`: boom"))
  for (nm in names(bad)) {
    expect_error(suppressWarnings(level_change_bf(bad[[nm]][[1]], data = d, progress = FALSE)),
                 bad[[nm]][[2]], label = nm)
  }
  d$phase[3] <- NA
  expect_error(level_change_bf(score ~ phase, data = d, progress = FALSE),
               "the phase 'phase' has missing values")
})

test_that("Date and POSIXct time points give the numbers of the equivalent numeric times", {
  expect_untrusted({
    gaps <- c(1:14, 16:20, 22:30, 33:40, 42:45)  # 45 sessions with gaps, 40 observed
    numeric_time <- gaps - 1
    day0 <- as.Date("2025-03-03")
    t0 <- as.POSIXct("2025-03-30 00:00:00", tz = "UTC")  # no clock change in UTC
    forms <- list(
      days      = list(day0 + numeric_time, 1),
      day_unit  = list(day0 + numeric_time, "day"),
      weeks     = list(day0 + 7 * numeric_time, "week"),
      weeks_dt  = list(day0 + 7 * numeric_time, as.difftime(1, units = "weeks")),
      hours     = list(t0 + 3600 * numeric_time, "hours"),
      hours_num = list(t0 + 3600 * numeric_time, 3600),
      two_days  = list(as.POSIXlt(t0 + 86400 * 2 * numeric_time), "day"),
      # the same clock time every day, across the change to summer time on 30 March:
      # days of the local clock, not of 86400 seconds
      local_days = list(as.POSIXct(paste(day0 + numeric_time, "09:30"), tz = "Europe/Berlin"),
                        "day"))
    ref_unit <- c(days = 1, day_unit = 1, weeks = 1, weeks_dt = 1, hours = 1,
                  hours_num = 1, two_days = 0.5, local_days = 1)
    for (model in c("level", "trend")) {
      fun <- if (model == "level") level_change_bf else trend_change_bf
      for (method in c("gibbs", "mc")) {
        for (nm in names(forms)) {
          set.seed(14)
          ref <- fun(before, after, time = numeric_time, time_unit = ref_unit[[nm]],
                     method = method, iterations = 30, chains = 2, progress = FALSE)
          set.seed(14)
          got <- fun(before, after, time = forms[[nm]][[1]], time_unit = forms[[nm]][[2]],
                     method = method, iterations = 30, chains = 2, progress = FALSE)
          expect_identical(got$bf, ref$bf, label = paste(model, method, nm))
        }
      }
    }
    # the formula form orders the rows by a date column
    d <- ex
    d$date <- day0 + 7 * (d$time - 1)
    set.seed(15)
    a <- level_change_bf(score ~ phase, data = d[40:1, ], time = "date", time_unit = "week",
                         method = "mc", iterations = 30, progress = FALSE)
    set.seed(15)
    b <- level_change_bf(score ~ phase, data = ex, time = "time", method = "mc",
                         iterations = 30, progress = FALSE)
    expect_identical(a$bf, b$bf)
    expect_s3_class(a$series$time_values, "Date")
    expect_identical(a$series$time_name, "date")
  })
})

test_that("non-integer irregular times are kept as real units", {
  tt <- cumsum(c(0, 0.5, 1.25, 1, 2.75, 0.5, 1, 1, 1.5, 0.25))
  s <- Quenby:::make_series(noise10 <- c(1, 3, 2, 4, 3), c(6, 5, 7, 6, 8), time = tt)
  expect_identical(s$units, tt - tt[1])
  expect_identical(s$boundary, (tt[5] + tt[6]) / 2 - tt[1])
  s2 <- Quenby:::make_series(noise10, c(6, 5, 7, 6, 8), time = 100 + 2 * tt, time_unit = 2)
  expect_equal(s2$units, s$units, tolerance = 1e-15)
  set.seed(1)
  expect_no_warning(g <- level_change_bf(noise10, c(6, 5, 7, 6, 8), time = tt, method = "gibbs",
                                         iterations = 200, chains = 2, progress = FALSE))
  expect_true(all(is.finite(g$bf$log_bf10)))
  expect_error(level_change_bf(noise10, c(6, 5, 7, 6, 8), time = tt, method = "mc",
                               progress = FALSE), "whole multiples")
})

test_that("date-times with a unit far below the sessions' spacing warn, and say what to give", {
  daily <- as.POSIXct("2025-01-06 09:00", tz = "UTC") + 86400 * (0:39)
  expect_warning(s <- Quenby:::make_series(ex$score[1:20], ex$score[21:40], time = daily,
                                           time_unit = 1),
                 "units of 1 seconds: its sessions lie about 86,400 units apart.*`time_unit`")
  expect_equal(diff(s$units)[1], 86400)
  # by default the unit is the typical spacing: here a day
  expect_silent(s <- Quenby:::make_series(ex$score[1:20], ex$score[21:40], time = daily))
  expect_equal(unique(diff(s$units)), 1)
  expect_identical(s$time_unit_label, "1 day")
  # the step of the process given: no warning, unit gaps
  expect_silent(s <- Quenby:::make_series(ex$score[1:20], ex$score[21:40], time = daily,
                                          time_unit = "day"))
  expect_equal(unique(diff(s$units)), 1)
  # sessions seconds apart in seconds are what was asked for
  expect_silent(Quenby:::make_series(ex$score[1:20], ex$score[21:40],
                                     time = daily[1] + 30 * (0:39)))
})
