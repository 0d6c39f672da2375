# Speed-up of bf_many_series over future workers: 1,000 short series (20
# observations, AB at 10, AR(1) errors), the default quadrature method, with
# 1, 4 and 8 multisession workers (fewer where the machine has fewer cores).
many_workload <- function(n = 1000L, workers = c(1L, 4L, 8L)) {
  if (!requireNamespace("future", quietly = TRUE) ||
      !requireNamespace("future.apply", quietly = TRUE))
    return(NULL)
  set.seed(1)
  series <- lapply(seq_len(n), function(i) {
    e <- as.numeric(stats::arima.sim(list(ar = 0.4), 20))
    list(before = e[1:10], after = e[11:20] + 0.5)
  })
  cores <- parallel::detectCores()
  workers <- unique(pmin(workers, max(1L, cores)))
  timing <- function(w) {
    if (w == 1L) future::plan(future::sequential)
    else future::plan(future::multisession, workers = w)
    on.exit(future::plan(future::sequential))
    if (w > 1L) invisible(Quenby::bf_many_series(series[1:8]))  # start the workers
    t <- now()
    res <- Quenby::bf_many_series(series)
    t <- now() - t
    stopifnot(nrow(res) == 4L * n, !anyNA(res$log_bf10))
    c(workers = w, seconds = t)
  }
  out <- as.data.frame(do.call(rbind, lapply(workers, timing)))
  out$speedup <- out$seconds[1L] / out$seconds
  list(n = n, cores = cores, table = out)
}

report_many <- function(m) {
  if (is.null(m)) return(c("## Many series", "", "- skipped: future.apply is not installed", ""))
  rows <- lapply(seq_len(nrow(m$table)), function(i)
    c(m$table$workers[i], fmt_t(m$table$seconds[i]), fmt_r(m$table$speedup[i])))
  c("## Many series", "",
    sprintf("bf_many_series on %s series of 20 observations (AB at 10), the default method; future multisession workers started before the timed call (%d cores).",
            format(m$n, big.mark = ","), m$cores), "",
    md_table(c("workers", "time", "speed-up"), rows), "")
}
