# The designs analysed and the options checked: rows out of time order and
# phase sequences that are no AB or reversal design are refused with the
# sequence found; every option that does not apply is an error naming it.

test_that("rows out of time order are refused without `time` and sorted with it", {
  ex <- quenby_example
  set.seed(1)
  shuffled <- ex[sample(nrow(ex)), ]
  expect_error(level_change_bf(score ~ phase, data = shuffled),
               paste0("phase sequence in row order is ", shuffled$phase[1], " \\(\\d+\\) .*",
                      "more than 8.*pass `time =`.*or sort the rows"))
  expect_error(trend_change_bf(score ~ phase, data = shuffled), "pass `time =`")
  # with time the rows are sorted: the answer of the ordered data
  ordered <- level_change_bf(score ~ phase, data = ex, time = "time")
  again <- level_change_bf(score ~ phase, data = shuffled, time = "time")
  expect_equal(again$bf, ordered$bf, tolerance = 1e-12)
  expect_equal(ordered$bf$bf10[1], level_change_bf(score ~ phase, data = ex)$bf$bf10[1],
               tolerance = 1e-12)
})

test_that("phase sequences: AB and reversals of up to 8 phases of 3 sessions are analysed", {
  set.seed(2)
  mk <- function(lengths, labels = rep(c("A", "B"), length.out = length(lengths)))
    data.frame(session = seq_len(sum(lengths)), phase = rep(labels, lengths),
               score = rnorm(sum(lengths)) + rep(seq_along(lengths) %% 2, lengths))
  ok <- list(ab_short_baseline = c(2, 10), abab = c(3, 3, 3, 3), aba = c(5, 5, 5),
             eight = rep(3, 8), last_running = c(5, 5, 5, 1))
  for (nm in names(ok))
    expect_s3_class(level_change_bf(score ~ phase, data = mk(ok[[nm]])), "quenby_level")
  # print and report show the sequence analysed
  fit <- level_change_bf(score ~ phase, data = mk(c(4, 3, 5, 3)))
  line <- "A: 9 observed (0 missing), B: 6 observed (0 missing); phases A (4) B (3) A (5) B (3)"
  expect_true(line %in% capture.output(print(fit)))
  expect_true(line %in% capture.output(quenby_report(fit)))
  expect_identical(unique(as.data.frame(fit)$phases), "A B A B")
  bad <- list(
    alternating = list(rep(1, 12), "A \\(1\\) B \\(1\\) A \\(1\\) .*12 phases, more than 8"),
    nine        = list(rep(4, 9), "9 phases, more than 8"),
    short_phase = list(c(5, 2, 5, 5), "A \\(5\\) B \\(2\\) A \\(5\\) B \\(5\\).*a phase of 2 sessions inside a reversal"),
    short_first = list(c(1, 6, 6), "a phase of 1 session inside"))
  for (nm in names(bad))
    expect_error(level_change_bf(score ~ phase, data = mk(bad[[nm]][[1]])), bad[[nm]][[2]],
                 label = nm)
  # sorted by time and still alternating: an alternating-treatments design
  atd <- mk(rep(1, 12))
  expect_error(level_change_bf(score ~ phase, data = atd[12:1, ], time = "session"),
               "ordered by `time` \\('session'\\).*alternating-treatments design")
  # a long reversal in time order: too many phases, each long enough
  expect_error(level_change_bf(score ~ phase, data = mk(rep(4, 10)), time = "session"),
               "10 phases, more than 8.*analyse parts of the series of at most 8 phases")
})

test_that("every option that does not apply is an error naming it", {
  fit <- level_change_bf(score ~ phase, data = quenby_example)
  d <- quenby_example
  d$phase <- as.character(d$phase)
  spaced <- d
  spaced$phase[1:3] <- "baseline "
  listed <- d
  listed$score <- as.list(listed$score)
  b <- d$score[1:20]
  a <- d$score[21:40]
  bad <- list(
    primary = list(quote(print(fit, primary = "zzz")),
                   "`primary` must be one of the tests of the table \\(\"effect\", \"interval\".*not \"zzz\""),
    report_digits = list(quote(quenby_report(fit, digits = 0)), "`digits` must be a whole number from 1"),
    summary_digits = list(quote(print(summary(fit), digits = 0.5)), "`digits` must be a whole number"),
    evidence_empty = list(quote(bf_evidence(numeric(0))), "`bf10` is empty"),
    report_file = list(quote(quenby_report(fit, file = c("a.txt", "b.txt"))),
                       "`file` must be NULL \\(print to the console\\) or the path of one file"),
    which_slope = list(quote(bf_robustness(fit, which = "slope")), "`which` = \"slope\" needs a trend fit"),
    string_formula = list(quote(level_change_bf("score ~ phase", data = d)),
                          "`before` is the string \"score ~ phase\", not a formula"),
    empty_list = list(quote(level_change_bf(list())), "`before` is a list of 0 elements.*before = <baseline"),
    two_vectors = list(quote(level_change_bf(list(b, a))), "`before` is a list of 2 elements"),
    labels = list(quote(level_change_bf(score ~ phase, data = spaced)),
                  "exactly two values.*not 3 \\(\"baseline \", \"baseline\", \"treatment\"\\)"),
    list_column = list(quote(level_change_bf(score ~ phase, data = listed)),
                       "the outcome 'score' is a list \\(a list column\\?\\)"))
  for (nm in names(bad))
    expect_error(eval(bad[[nm]][[1]]), bad[[nm]][[2]], label = nm)
})

test_that("the default time unit is the typical spacing of dated sessions, and print says so", {
  d0 <- as.Date("2025-03-03")
  t0 <- as.POSIXct("2025-03-03 09:00", tz = "UTC")
  n <- 16
  gaps <- c(1, 1, 2, 1, 1, 1, 3, 1, 1, 1, 1, 2, 1, 1, 1)   # median gap 1
  cases <- list(
    daily = list(d0 + c(0, cumsum(gaps)), "1 day", 1),
    weekly = list(d0 + 7 * c(0, cumsum(gaps)), "1 week", 7),
    two_days = list(d0 + 2 * (0:(n - 1)), "2 days", 2),
    hourly = list(t0 + 3600 * c(0, cumsum(gaps)), "1 hour", 3600),
    half_hours = list(t0 + 1800 * (0:(n - 1)), "30 min", 1800),
    # the same clock time every day across the change to summer time (30 March)
    berlin = list(as.POSIXct(paste(as.Date("2025-03-24") + 0:(n - 1), "09:30"),
                             tz = "Europe/Berlin"), "1 day", 86400),
    numeric = list(2 * (0:(n - 1)), "1", 1))
  set.seed(6)
  y <- rnorm(n) + rep(0:1, each = n / 2)
  for (nm in names(cases)) {
    s <- Quenby:::make_series(y[1:8], y[9:16], time = cases[[nm]][[1]])
    expect_identical(s$time_unit_label, cases[[nm]][[2]], label = nm)
    expect_equal(s$time_unit, cases[[nm]][[3]], label = nm)
  }
  expect_identical(Quenby:::make_series(y[1:8], y[9:16])$time_unit_label, "observation")
  # the default equals the unit given by name, and print and report state it
  weekly <- cases$weekly[[1]]
  fit <- trend_change_bf(y[1:8], y[9:16], time = weekly)
  expect_identical(fit$bf, trend_change_bf(y[1:8], y[9:16], time = weekly, time_unit = "week")$bf)
  out <- capture.output(print(fit))
  expect_true(paste("Time unit: the AR(1) step and the slope change per week (the typical",
                    "spacing of `time`; set `time_unit` to change it)") %in% out)
  expect_match(out, "d_slope ~ Cauchy\\(0, 0.5\\) per week", all = FALSE)
  expect_identical(unique(as.data.frame(fit)$time_unit), "1 week")
  rep <- gsub("\\s+", " ", paste(capture.output(quenby_report(fit)), collapse = " "))
  expect_match(rep, "0.5 on the standardised slope change per week", fixed = TRUE)
  # a unit given by the user is named as such
  days <- capture.output(print(level_change_bf(y[1:8], y[9:16], time = weekly, time_unit = "day")))
  expect_true("Time unit: the AR(1) step per day (set by `time_unit`)" %in% days)
  # the Monte Carlo method needs whole multiples of the unit: its error names the unit
  odd <- weekly
  odd[12:16] <- odd[12:16] + 3
  expect_error(level_change_bf(y[1:8], y[9:16], time = odd, method = "mc", iterations = 50,
                               progress = FALSE),
               "whole multiples of `time_unit` \\(here 1 week, the typical spacing of the sessions\\)")
  plain <- capture.output(print(level_change_bf(y[1:8], y[9:16])))
  expect_true(paste("Time unit: the AR(1) step per observation (no `time` given: the",
                    "observations equally spaced)") %in% plain)
})
