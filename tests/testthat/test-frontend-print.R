# What the user reads: the evidence categories, the printed table and the
# plots' labels.

ex <- quenby_example

test_that("evidence categories follow the revised Jeffreys scale in both directions", {
  cases <- rbind(
    c(1, "no evidence either way"),
    c(1.5, "anecdotal evidence for H1"), c(1 / 1.5, "anecdotal evidence for H0"),
    c(3, "moderate evidence for H1"), c(2.999, "anecdotal evidence for H1"),
    c(1 / 3.001, "moderate evidence for H0"), c(9.99, "moderate evidence for H1"),
    c(10, "strong evidence for H1"), c(1 / 29, "strong evidence for H0"),
    c(30, "very strong evidence for H1"), c(1 / 99, "very strong evidence for H0"),
    c(100, "extreme evidence for H1"), c(1e-200, "extreme evidence for H0"),
    c(Inf, "extreme evidence for H1"), c(0, "extreme evidence for H0"))
  expect_identical(bf_evidence(as.numeric(cases[, 1])), cases[, 2])
  # on the log scale, where BF10 itself overflows
  expect_identical(bf_evidence(c(-1000, 0, log(20), 1000), log = TRUE),
                   c("extreme evidence for H0", "no evidence either way",
                     "strong evidence for H1", "extreme evidence for H1"))
  expect_identical(bf_evidence(c(NA, 5)), c(NA, "moderate evidence for H1"))
  expect_error(bf_evidence(-1), "cannot be negative")
  expect_error(bf_evidence("3"), "must be numeric")
})

test_that("print marks the primary test, restates it with its category and cites the scale", {
  set.seed(21)
  lev <- level_change_bf(score ~ phase, data = ex, method = "mc", iterations = 200,
                         progress = FALSE)
  out <- capture.output(print(lev))
  expect_identical(sum(grepl("\\*", out[grepl("^effect", out)])), 1L)
  expect_match(out[grepl("^effect", out)][1], "^effect \\*")
  top <- lev$bf[1, ]
  expect_true(any(out == sprintf("* Primary test: BF10 = %s (d != 0 against d = 0), %s.",
                                 Quenby:::fmt_bf(top$bf10), bf_evidence(top$bf10))))
  expect_true(any(grepl("Lee & Wagenmakers 2013", out)))
  expect_true(any(grepl("^MCSE: Monte Carlo standard error", out)))
  set.seed(22)
  tr <- trend_change_bf(score ~ phase, data = ex, method = "mc", iterations = 200,
                        progress = FALSE)
  out <- capture.output(print(tr))
  # a wide table wraps and repeats the row names: count distinct starred rows
  starred <- function(out) unique(sub(" \\* .*$", "", grep("^[a-z].* \\* ", out, value = TRUE)))
  expect_identical(starred(out), "level & slope")
  out <- capture.output(print(tr, primary = "slope change"))
  expect_identical(starred(out), "slope change")
  expect_true(any(grepl("^\\* Primary test: BF10 = .* \\(d_slope != 0 against d_slope = 0\\)", out)))
})

test_that("the error column is named by the kind of error the analysis reports", {
  set.seed(23)
  fit <- level_change_bf(score ~ phase, data = ex, method = "mc", iterations = 100,
                         progress = FALSE)
  tab <- Quenby:::format_bf_table(fit$bf, Quenby:::error_kind(fit), "effect")
  expect_true("MCSE" %in% names(tab))
  expect_identical(tab$evidence, sub(" evidence for ", ", ", bf_evidence(fit$bf$bf10)))
  fit$error_kind <- "integration"
  out <- capture.output(print(fit))
  expect_match(out[grepl("^ +H1", out)], "error bound")
  expect_false(any(grepl("MCSE", out)))
  expect_true(any(grepl("^error bound: bound on the integration error of log BF10", out)))
  fit$error_kind <- NULL
  fit$settings$method <- "quadrature"
  expect_identical(Quenby:::error_kind(fit), "integration")
  fit$error_kind <- "guess"
  expect_error(print(fit), "unknown error kind 'guess'")
})

test_that("the time axis is labelled in the user's units and plots of dated series run", {
  d <- ex
  d$date <- as.Date("2025-01-06") + 7 * (d$time - 1)
  lab <- function(...) Quenby:::time_axis_label(Quenby:::make_series(...))
  # weekly sessions: the default unit is their spacing, a week
  expect_identical(lab(score ~ phase, data = d, time = "date"), "date (time unit: 1 week)")
  expect_identical(lab(score ~ phase, data = d, time = "date", time_unit = "week"),
                   "date (time unit: week)")
  expect_identical(lab(score ~ phase, data = d, time = "time", time_unit = 2),
                   "time (time unit: 2)")
  expect_identical(lab(score ~ phase, data = d), "observation")
  set.seed(24)
  fits <- list(
    gibbs = level_change_bf(score ~ phase, data = d, time = "date", time_unit = "week",
                            iterations = 30, chains = 2, progress = FALSE),
    trend = trend_change_bf(score ~ phase, data = d, time = "date", time_unit = "week",
                            method = "mc", iterations = 30, progress = FALSE),
    datetime = level_change_bf(ex$score[1:20], ex$score[21:40],
                               time = as.POSIXct("2025-01-06", tz = "UTC") + 3600 * 0:39,
                               time_unit = "hour", method = "mc", iterations = 30,
                               progress = FALSE))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (nm in names(fits)) expect_silent(plot(fits[[nm]]))
  rob <- bf_robustness(fits$trend, scales = c(0.3, 1), which = "level")
  expect_silent(plot(rob, own_scale = 0.5))
  attr(rob, "prior_scale") <- 0.5
  expect_silent(plot(rob))
})
