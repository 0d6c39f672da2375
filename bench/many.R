# Speed-up of bf_many_series over future workers: 1,000 short series (20
# observations, AB at 10, AR(1) errors), the default quadrature method.
# Run: Rscript bench/many.R [lib] (not part of `make bench`).
args <- commandArgs(TRUE)
if (length(args)) .libPaths(c(args[1L], .libPaths()))
library(Quenby)
set.seed(1)
n <- 1000L
series <- lapply(seq_len(n), function(i) {
  e <- as.numeric(stats::arima.sim(list(ar = 0.4), 20))
  list(before = e[1:10], after = e[11:20] + 0.5)
})
timing <- function(workers) {
  if (workers == 1L) future::plan(future::sequential)
  else future::plan(future::multisession, workers = workers)
  on.exit(future::plan(future::sequential))
  if (workers > 1L) invisible(bf_many_series(series[1:8]))  # start the workers
  t <- system.time(res <- bf_many_series(series))[["elapsed"]]
  stopifnot(nrow(res) == 4L * n, !anyNA(res$log_bf10))
  c(workers = workers, seconds = t)
}
out <- do.call(rbind, lapply(c(1L, 4L, 8L), timing))
out <- cbind(out, speedup = out[1L, "seconds"] / out[, "seconds"])
print(out, digits = 3)
