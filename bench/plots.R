# The time of plot() of a fit at N = 1,000,000 (AR(1) errors with theta
# 0.5, a level change at the middle, 1% of the sessions missing, the default
# quadrature method) into a png file at 450 x 300 and 1600 x 1000 pixels and
# a pdf file: the drawing thins what cannot be seen (the fit analyses every
# value). The fit is made once; each size is timed `reps` times (median).
plots_workload <- function(reps = 3L, n = 1e6) {
  set.seed(1)
  y <- as.numeric(stats::arima.sim(list(ar = 0.5), n)) + rep(0:1, each = n / 2)
  y[sample(n, n / 100)] <- NA
  t <- now()
  fit <- Quenby::level_change_bf(y[1:(n / 2)], y[(n / 2 + 1):n])
  fit_time <- now() - t
  file <- tempfile()
  on.exit(unlink(paste0(file, c(".png", ".pdf"))))
  devices <- list(
    "png 450 x 300" = function() grDevices::png(paste0(file, ".png"), 450, 300),
    "png 1600 x 1000" = function() grDevices::png(paste0(file, ".png"), 1600, 1000),
    "pdf 7 x 7 in" = function() grDevices::pdf(paste0(file, ".pdf")))
  times <- vapply(devices, function(open) stats::median(vapply(seq_len(reps), function(i) {
    open()
    t <- now()
    plot(fit)
    grDevices::dev.off()
    now() - t
  }, 0)), 0)
  list(n = n, fit_time = fit_time, times = times)
}

report_plots <- function(p) {
  rows <- lapply(names(p$times), function(k) c(k, fmt_t(p$times[[k]])))
  c("## Figures", "",
    sprintf(paste("plot() of a level_change_bf() fit at N = %s (1%% missing; the fit took %s),",
                  "the drawing thinned to what can be seen; medians of the runs."),
            format(p$n, big.mark = ",", scientific = FALSE), fmt_t(p$fit_time)), "",
    md_table(c("device", "time"), rows), "")
}
