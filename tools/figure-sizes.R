# Writes the single-case figures at a small and a large device size, to look
# at: the fit plot (level, trend, reversal, dated sessions with imputed
# values, date-times, a million sessions), the prior/posterior plot, the
# traces and the robustness plot, each at 450 x 300 and 1600 x 1000 pixels.
# Usage (after `make install`): R_LIBS=.lib Rscript tools/figure-sizes.R OUTDIR [--big]
#   --big  also the fit at N = 1,000,000 (about 2 s per picture)
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) && !startsWith(args[[1L]], "--")) args[[1L]] else "out/figures"
big <- "--big" %in% args
dir.create(out, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(Quenby))

set.seed(4)
dated <- quenby_example
dated$date <- as.Date("2024-03-04") + 7 * (dated$time - 1)
dated$when <- as.POSIXct("2024-03-04 09:00", tz = "UTC") + 86400 * 1.5 * (dated$time - 1)
dated$score[5] <- NA
abab <- data.frame(session = c(1:6, 8:13, 14:19, 22:27),
                   phase = rep(c("A1", "B1", "A2", "B2"), each = 6),
                   score = round(rnorm(24) + rep(c(0, 1, 0, 1), each = 6), 2))
abab$score[9] <- NA
noise <- round(rnorm(30), 2)
level <- level_change_bf(score ~ phase, data = quenby_example)
gibbs_trend <- trend_change_bf(noise[1:15], noise[16:30], method = "gibbs", iterations = 500,
                               chains = 2, progress = FALSE)
figures <- list(
  level = function() plot(level),
  trend = function() plot(trend_change_bf(score ~ phase, data = quenby_example)),
  reversal = function() plot(level_change_bf(score ~ phase, data = abab, time = "session")),
  dated_imputed = function() plot(level_change_bf(score ~ phase, data = dated, time = "date",
                                                  time_unit = "week", method = "gibbs",
                                                  iterations = 300, chains = 2,
                                                  progress = FALSE), pch = c(1, 2)),
  datetime = function() plot(level_change_bf(score ~ phase, data = dated, time = "when",
                                             time_unit = "day")),
  prior = function() plot(gibbs_trend, type = "prior"),
  trace = function() plot(gibbs_trend, type = "trace"),
  robustness = function() plot(bf_robustness(level, scales = c(0.1, 0.25, 0.5, 1, 2))))
if (big) {
  n <- 1e6
  y <- as.numeric(stats::arima.sim(list(ar = 0.5), n)) + rep(0:1, each = n / 2)
  fit_big <- level_change_bf(y[1:(n / 2)], y[(n / 2 + 1):n])
  figures$million <- function() plot(fit_big)
}
for (nm in names(figures)) for (size in list(c(450, 300), c(1600, 1000))) {
  file <- file.path(out, sprintf("%s_%dx%d.png", nm, size[1L], size[2L]))
  grDevices::png(file, size[1L], size[2L])
  figures[[nm]]()
  grDevices::dev.off()
  cat(file, "\n")
}
