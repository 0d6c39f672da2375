# bf_sequential(): every session's row against an independent analysis of
# the series cut after that session, called as a user would call it.

test_that("every session's Bayes factors equal the analysis of the series up to it", {
  d <- quenby_example
  gaps <- d
  gaps$score[c(3, 24, 31)] <- NA
  dates <- data.frame(day = as.Date("2026-01-05") + cumsum(c(0, rep(c(1, 1, 3), 13))),
                      phase = d$phase, score = d$score)
  cases <- list(
    plain = list(fit = level_change_bf(score ~ phase, data = d, time = "time"),
                 refit = function(k) level_change_bf(score ~ phase, data = d[1:k, ], time = "time")),
    missing = list(fit = level_change_bf(score ~ phase, data = gaps, time = "time"),
                   refit = function(k) level_change_bf(score ~ phase, data = gaps[1:k, ],
                                                       time = "time")),
    dates = list(fit = level_change_bf(score ~ phase, data = dates, time = "day",
                                       prior_scale = 0.707, theta_shape = c(2, 3)),
                 refit = function(k) level_change_bf(score ~ phase, data = dates[1:k, ],
                                                     time = "day", prior_scale = 0.707,
                                                     theta_shape = c(2, 3))),
    trend = list(fit = trend_change_bf(score ~ phase, data = d, time = "time", rel_tol = 1e-8),
                 refit = function(k) trend_change_bf(score ~ phase, data = d[1:k, ],
                                                     time = "time", rel_tol = 1e-8)))
  sq_dates <- bf_sequential(cases$dates$fit, from = "start", progress = FALSE)
  expect_s3_class(sq_dates$time, "Date")
  expect_equal(sequential_vlines(sq_dates), as.numeric(mean(dates$day[20:21])))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    sq <- bf_sequential(cs$fit, progress = FALSE)
    expect_equal(unique(sq$session), 21:40, info = nm)
    expect_equal(unique(sq$test), cs$fit$bf$test, info = nm)
    for (k in c(23, 26, 33, 40)) {
      want <- cs$refit(k)$bf
      got <- sq[sq$session == k, ]
      expect_equal(got$test, want$test, info = paste(nm, k))
      expect_equal(got$log_bf10, want$log_bf10, tolerance = 1e-8, info = paste(nm, k))
      expect_equal(got$se_log_bf, want$se_log_bf, tolerance = 1e-8, info = paste(nm, k))
      expect_equal(got$treatment_sessions[1L], k - 20L, info = paste(nm, k))
    }
  }
})

test_that("sessions that cannot be analysed keep NA rows with the reason", {
  d <- quenby_example
  fit <- level_change_bf(score ~ phase, data = d)
  sq <- bf_sequential(fit, from = "start", progress = FALSE)
  expect_equal(unique(sq$session), 1:40)
  early <- sq[sq$session <= 21, ]
  expect_true(all(is.na(early$log_bf10)))
  expect_true(all(early$note == "the treatment phase has fewer than 2 observed values"))
  expect_true(all(is.finite(sq$log_bf10[sq$session >= 22])))
  expect_equal(sq$phase[sq$session == 20][1L], "baseline")
  expect_equal(sq$phase[sq$session == 21][1L], "treatment")
  out <- capture.output(print(sq))
  expect_true(any(grepl("^Sessions 1-21: the treatment phase has fewer than 2 observed values",
                        out)))
  # a treatment session's value under its header
  row22 <- grep("^ 22 ", out, value = TRUE)
  lb <- sq$log_bf10[sq$session == 22 & sq$test == "effect"]
  expect_match(row22, formatC(lb, digits = 2L, format = "f"), fixed = TRUE)
})

test_that("a reversal design is followed through all its phases", {
  set.seed(11)
  abab <- data.frame(session = 1:24, phase = rep(c("A1", "B1", "A2", "B2"), each = 6),
                     score = rnorm(24) + rep(c(0, 1, 0, 1), each = 6))
  fit <- level_change_bf(score ~ phase, data = abab, time = "session")
  sq <- bf_sequential(fit, progress = FALSE)
  expect_equal(unique(sq$session), 7:24)
  expect_equal(sq$phase[sq$session == 15][1L], "A2")
  expect_equal(sq$treatment_sessions[sq$session == 20][1L], 8L)
  # (the analysis functions take reversal designs whose phases have 3
  # sessions or more: the sessions where the running phase has as many)
  for (k in c(9, 15, 21, 24)) {
    want <- level_change_bf(score ~ phase, data = abab[1:k, ], time = "session")$bf
    expect_equal(sq$log_bf10[sq$session == k], want$log_bf10, tolerance = 1e-8, info = k)
  }
  expect_equal(sequential_vlines(sq), c(12.5, 18.5))
  expect_equal(sequential_vlines(bf_sequential(fit, "start", progress = FALSE)),
               c(6.5, 12.5, 18.5))
})

test_that("several cases are followed by session of the study", {
  set.seed(3)
  mk <- function(nb, n = 14) data.frame(values = rnorm(n) + rep(0:1, c(nb, n - nb)),
                                        phase = rep(c("A", "B"), c(nb, n - nb)), mt = 1:n)
  cases <- list(ann = mk(4), bob = mk(7), cyd = mk(10))
  fit <- level_change_bf(cases)
  sq <- bf_sequential(fit, progress = FALSE)
  expect_equal(unique(sq$session), 6:14)
  # a case enters once it has 2 treatment sessions (ann at 6, bob at 9,
  # cyd at 12)
  for (t in c(6, 9, 12, 14)) {
    cut <- lapply(cases, function(d) d[d$mt <= t, ])
    keep <- vapply(cut, function(d) sum(d$phase == "B") >= 2L, NA)
    want <- level_change_bf(cut[keep])$bf
    got <- sq[sq$session == t, ]
    expect_equal(got$cases[1L], sum(keep), info = t)
    expect_equal(got$case, want$case, info = t)
    expect_equal(got$log_bf10, want$log_bf10, tolerance = 1e-8, info = t)
  }
  lines <- sequential_lines(sq, "common effect")
  expect_equal(lines$session, 6:14)
  expect_equal(lines$log_bf10, sq$log_bf10[sq$case == "combined" & sq$test == "common effect"])
})

test_that("the plot draws the asked tests' finite values and refuses unknown ones", {
  fit <- trend_change_bf(score ~ phase, data = quenby_example)
  sq <- bf_sequential(fit, from = "start", progress = FALSE)
  ln <- sequential_lines(sq, c("level change", "slope change"))
  expect_equal(sort(unique(ln$session)), 22:40)
  expect_setequal(unique(ln$test), c("level change", "slope change"))
  expect_error(sequential_lines(sq, "effect"), "no test \"effect\" in the table")
  f <- tempfile(fileext = ".png")
  grDevices::png(f)
  expect_silent(plot(sq))
  grDevices::dev.off()
  expect_equal(sequential_vlines(sq), 20.5)
})
