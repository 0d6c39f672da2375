# The single-case figures on a null device: every customisation argument,
# reversal designs, the stacked multiple-baseline figure.

test_that("the series plot takes the caller's graphical arguments", {
  set.seed(8)
  abab <- data.frame(session = c(1:5, 7:11, 12:16, 19:23),
                     phase = rep(c("A1", "B1", "A2", "B2"), each = 5),
                     score = c(rnorm(20) + rep(c(0, 1, 0, 1), each = 5)))
  abab$score[7] <- NA
  rev <- level_change_bf(score ~ phase, data = abab, time = "session")
  ab <- level_change_bf(abab$score[1:5], abab$score[6:10], time = abab$session[1:10])
  tr <- trend_change_bf(abab$score[c(1:5, 8:10)], abab$score[11:20], method = "quadrature")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (f in list(rev, ab, tr)) {
    expect_silent(plot(f))
    expect_silent(plot(f, main = "Ann", xlab = "Session", ylab = "Score", xlim = c(0, 30),
                       ylim = c(-5, 5), col = c("blue", "orange"), pch = c(1, 2),
                       cex = 1.2, las = 1, legend = FALSE))
  }
  # the phase-change lines sit between the phases: midway between sessions 5 and 7 etc.
  expect_equal(rev$series$time_origin + rev$series$boundaries * rev$series$time_unit,
               c(6, 11.5, 17.5))
})

test_that("the multiple-baseline figure draws one panel per analysed case", {
  set.seed(9)
  mk <- function(nb, n = 14) data.frame(values = rnorm(n) + rep(0:1, c(nb, n - nb)),
                                        phase = rep(c("A", "B"), c(nb, n - nb)), mt = 1:n)
  cases <- list(ann = mk(4), bea = mk(7), cal = mk(10),
                bad = data.frame(values = rep(1, 6), phase = rep(c("A", "B"), 3), mt = 1:6))
  fit <- suppressWarnings(level_change_bf(cases))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit))
  expect_silent(plot(fit, main = "Three participants", xlab = "Session", ylab = "Score",
                     xlim = c(0, 16), ylim = c(-4, 4), col = c("black", "red"), pch = c(15, 16),
                     cex = 0.8))
  expect_identical(graphics::par("mfrow"), c(1L, 1L))  # the layout is restored
  tr <- trend_change_bf(cases[1:3], method = "quadrature")
  expect_silent(plot(tr, main = NULL))
})
