# Data on which no method can give a finite correct answer: each must stop
# with an error that says what is wrong with the data, before any draw.

set.seed(31)
noise <- rnorm(20)

degenerate <- list(
  # name = list(arguments, models, message)
  const_within_phase = list(list(rep(5, 8), rep(7, 12)), c("level", "trend"),
                            "constant within each phase \\(baseline: 5, treatment: 7\\)"),
  const_series       = list(list(rep(7, 8), rep(7, 12)), c("level", "trend"),
                            "series is constant \\(every observed value is 7\\)"),
  const_with_missing = list(list(c(5, NA, 5), c(7, 7, NA, 7)), c("level", "trend"),
                            "constant within each phase"),
  # a phase's values differ by one part in 1e13 of their size: rounding, not data
  const_rounding     = list(list(1e13 + c(0, 0.001, 0), 2e13 + c(0, 0, 0.001, 0)),
                            "level", "constant within each phase"),
  const_huge         = list(list(rep(1e300, 5), rep(-1e300, 5)), c("level", "trend"),
                            "constant within each phase"),
  nan_value          = list(list(c(1, NaN, 2), c(3, 4)), "level",
                            "`before` has NaN values \\(the first at position 2\\)"),
  infinite_value     = list(list(c(1, 2, 3), c(3, Inf)), "level", "`after` has infinite values"),
  unit_for_dates     = list(list(noise[1:10], noise[11:20], time = 1:20, time_unit = "day"),
                            "level", "needs Date or POSIXct time points"),
  unit_unknown       = list(list(noise[1:10], noise[11:20],
                                 time = as.Date("2025-01-01") + 0:19, time_unit = "month"),
                            "level", "`time_unit` must be a positive number or one of"),
  time_character     = list(list(noise[1:10], noise[11:20], time = letters[1:20]), "level",
                            "`time` must be numeric, a Date or a date-time"),
  dates_repeated     = list(list(noise[1:10], noise[11:20],
                                 time = as.Date("2025-01-01") + c(0:9, 9:18)),
                            "level", "strictly increasing")
)

for (nm in names(degenerate)) {
  case <- degenerate[[nm]]
  for (model in case[[2]]) {
    fun <- if (model == "level") level_change_bf else trend_change_bf
    for (method in c("gibbs", "mc")) {
      test_that(sprintf("degenerate data is refused before any draw: %s, %s, %s",
                        nm, model, method), {
        set.seed(1)
        seed <- .Random.seed
        expect_error(do.call(fun, c(case[[1]], method = method, iterations = 20,
                                    chains = 1, progress = FALSE)),
                     case[[3]])
        expect_identical(.Random.seed, seed)
      })
    }
  }
}

test_that("values exactly on a line per phase are refused for the trend model", {
  lines <- list(plain = list(2 + 0.5 * (1:8), 9 - 0.25 * (9:20)),
                tiny = list(1e-300 * (1:8), 1e-300 * (20:31)),
                missing = list(c(1, NA, 3, 4), c(NA, 10, 12, 14, 16)),
                dated = list(1:5, 10 + 2 * (6:12), time = as.Date("2025-01-06") + 7 * 0:11,
                             time_unit = "week"))
  for (nm in names(lines))
    expect_error(do.call(Quenby:::make_series, c(lines[[nm]], model = "trend")),
                 "lie exactly on one straight line per phase", label = nm)
})

test_that("a line per phase is fine for the level model, and a step for neither only when exact", {
  # exactly linear phases still vary around their means: the level model runs
  s <- Quenby:::make_series(2 + 0.5 * (1:8), 9 - 0.25 * (9:20))
  expect_s3_class(s, "quenby_series")
  # noise of 1e-9 of the level is data, not rounding
  s <- Quenby:::make_series(5 + 1e-9 * noise[1:10], 6 + 1e-9 * noise[11:20], model = "trend")
  expect_s3_class(s, "quenby_series")
})

test_that("the degenerate-data check does not overflow on huge or tiny values", {
  y <- c(1:8 + noise[1:8], 20 + noise[9:20])
  for (k in c(1e-300, 1e300, 1.7e308 / max(abs(y)))) {
    for (model in c("level", "trend")) {
      s <- Quenby:::make_series(k * y[1:8], k * y[9:20], model = model)
      expect_identical(s$y, k * y)
    }
  }
})

test_that("flags and interval bounds are checked with messages naming the argument", {
  check_flag <- Quenby:::check_flag
  for (bad in list(NA, "yes", c(TRUE, FALSE), 1L, logical(0), NULL))
    expect_error(check_flag(bad, "progress"), "^`progress` must be TRUE or FALSE$")
  expect_identical(check_flag(TRUE, "progress"), TRUE)
  expect_identical(check_flag(FALSE, "progress"), FALSE)
  finite <- Quenby:::check_interval_finite
  expect_error(finite(c(-Inf, Inf), "interval"),
               "`interval` must have finite bounds, not \\[-Inf, Inf\\].*prior probability 1")
  expect_error(finite(c(-0.2, Inf), "interval_slope"), "`interval_slope` must have finite bounds")
  expect_identical(finite(c(-0.2, 0.3), "interval"), c(-0.2, 0.3))
})

test_that("every method's Bayes factors are unchanged by scaling the series by 1e-300 or 1e300", {
  b <- c(1:8 + noise[1:8]) / 4
  a <- c(3 + noise[9:20]) / 4
  runs <- list(
    level_mc = function(k) level_change_bf(k * b, k * a, method = "mc", iterations = 300,
                                           progress = FALSE),
    trend_mc = function(k) trend_change_bf(k * b, k * a, method = "mc", iterations = 300,
                                           progress = FALSE),
    level_gibbs = function(k) level_change_bf(k * b, k * a, method = "gibbs", iterations = 300,
                                              warmup = 50, chains = 1, progress = FALSE),
    level_quadrature = function(k) level_change_bf(k * b, k * a, rel_tol = 1e-4))
  for (nm in names(runs)) {
    # (the short runs warn of their own accuracy: not what is checked here)
    at <- function(k) { set.seed(4); suppressWarnings(runs[[nm]](k))$bf$log_bf10 }
    ref <- at(1)
    expect_true(all(is.finite(ref)), label = nm)
    for (k in c(1e-300, 1e300))
      expect_equal(at(k), ref, tolerance = 1e-8, label = sprintf("%s, scale %g", nm, k))
  }
})

test_that("a sampler row its draws cannot resolve is NA with a note, not 0 or Inf", {
  # prior scale 1e-12: the prior's mass outside |d| <= 0.2 lies beyond every draw
  set.seed(2)
  expect_warning(fit <- level_change_bf(noise[1:10], noise[11:20] + 1, method = "gibbs",
                                        prior_scale = 1e-12, iterations = 300, warmup = 50,
                                        chains = 2, progress = FALSE),
                 "cannot estimate \"interval\".*method = \"quadrature\"")
  row <- fit$bf[fit$bf$test == "interval", ]
  expect_true(is.na(row$log_bf10) && is.na(row$bf10) && is.na(row$se_log_bf))
  expect_true(all(is.finite(fit$bf$log_bf10[fit$bf$test != "interval"])))
  out <- paste(capture.output(print(fit)), collapse = "\n")
  expect_match(out, "CAUTION: the sampler's draws cannot estimate")
  expect_false(grepl("Inf|NaN|<NA>", out))
  # the quadrature computes it: finite, and the same at a smaller scale still
  q <- level_change_bf(noise[1:10], noise[11:20] + 1, prior_scale = 1e-12)
  q2 <- level_change_bf(noise[1:10], noise[11:20] + 1, prior_scale = 1e-14)
  expect_true(all(is.finite(q$bf$log_bf10)))
  expect_equal(q$bf$log_bf10, q2$bf$log_bf10, tolerance = 1e-6)
})
