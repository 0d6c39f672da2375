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

test_that("long case names fit the right margin without overlapping, on small and large devices", {
  set.seed(2)
  one <- function(n0) data.frame(values = rnorm(16) + rep(c(0, 1.5), c(n0, 16 - n0)),
                                 phase = rep(c("A", "B"), c(n0, 16 - n0)), mt = 1:16)
  cases <- list(one(4), one(7), one(10), data.frame(values = rnorm(16), phase = "A", mt = 1:16))
  names(cases) <- paste("Participant with a long name", 1:4)
  fit <- suppressWarnings(level_change_bf(cases))
  fig <- Quenby:::cases_figure(fit)
  legend_text <- c("A", "B", "phase level (least squares)", "phase change")
  mar <- c(4.1, 4.1, 3, NA)
  for (size in list(c(4.5, 3), c(16, 10), c(7, 7))) {
    grDevices::pdf(NULL, width = size[1], height = size[2])
    lay <- Quenby:::cases_layout(fig, mar, legend_text)
    csi <- graphics::par("csi")
    lines <- strsplit(lay$labels, "\n", fixed = TRUE)
    widths <- vapply(unlist(lines), graphics::strwidth, 0, units = "inches", cex = lay$label_cex)
    # every line of every name inside the device, right of the plot
    expect_true(all(widths + 0.5 * csi <= lay$right * csi), label = paste(size, collapse = "x"))
    plot_h <- size[2] - (mar[1] + mar[3]) * csi
    plot_w <- size[1] - (mar[2] + lay$right) * csi
    # the tiers' pitch in inches on the drawn axis (the tiers and the space above)
    pitch <- plot_h * (1 + fig$gap) / (diff(fig$ylim) + lay$top)
    heights <- lengths(lines) * graphics::strheight("M", "inches", cex = lay$label_cex)
    expect_true(all(heights < pitch), label = paste(size, collapse = "x"))
    # names are kept whole, wrapped only at spaces
    expect_identical(gsub("\n", " ", lay$labels, fixed = TRUE), names(cases))
    # the reason of the case not analysed fits the plot's width
    r <- lay$reasons[4]
    expect_lte(graphics::strwidth(r, "inches", cex = 0.7), plot_w)
    expect_match(r, "^not analysed: ")
    expect_true(all(is.na(lay$reasons[1:3])))
    # the legend in one row where it fits, else in fewer columns
    if (size[1] >= 10) expect_identical(lay$legend_ncol, 4L)
    else expect_lt(lay$legend_ncol, 4L)
    # the top tier's phase labels and the legend have room above it
    expect_gte(lay$top * plot_h / (diff(fig$ylim) + lay$top),
               (lay$legend_rows + 1) * 0.8 * graphics::par("cin")[2L])
    grDevices::dev.off()
  }
  # the large device sets the names whole at full size; the small one
  # shrinks or wraps them
  grDevices::pdf(NULL, width = 16, height = 10)
  big <- Quenby:::cases_layout(fig, mar, legend_text)
  grDevices::dev.off()
  expect_identical(big$labels, names(cases))
  expect_identical(big$label_cex, 0.85)
  grDevices::pdf(NULL, width = 4.5, height = 3)
  small <- Quenby:::cases_layout(fig, mar, legend_text)
  expect_true(small$label_cex < 0.85 || all(grepl("\n", small$labels)))
  expect_silent(plot(fit))
  grDevices::dev.off()
})
