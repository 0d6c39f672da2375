# A design analysis over future workers: bf_design() on 10,000 simulated
# series of N = 20 (AB at 10, theta = 0.4, d = 0.5), the default quadrature
# method, with 1, 4 and 8 multisession workers (fewer where the machine has
# fewer cores), and a sequential design (looks after 3 to 20 treatment
# sessions) of 1,000 series on one worker. Every plan must give the same
# draws: the streams depend on the seed alone.
design_workload <- function(n = 10000L, workers = c(1L, 4L, 8L), n_seq = 1000L) {
  have_future <- requireNamespace("future", quietly = TRUE) &&
    requireNamespace("future.apply", quietly = TRUE)
  cores <- parallel::detectCores()
  workers <- if (have_future) unique(pmin(workers, max(1L, cores))) else 1L
  run <- function(n_sim) Quenby::bf_design(c(A = 10, B = 10), effect = 0.5, theta = 0.4,
                                           n_sim = n_sim, seed = 1, progress = FALSE)
  first <- NULL
  timing <- function(w) {
    if (have_future) {
      if (w == 1L) future::plan(future::sequential)
      else future::plan(future::multisession, workers = w)
      on.exit(future::plan(future::sequential))
    }
    if (w > 1L) invisible(run(8L))  # start the workers
    t <- now()
    res <- run(n)
    t <- now() - t
    dr <- attr(res, "draws")
    stopifnot(nrow(dr) == n, !anyNA(dr$log_bf10))
    if (is.null(first)) first <<- dr else stopifnot(identical(dr, first))
    c(workers = w, seconds = t)
  }
  out <- as.data.frame(do.call(rbind, lapply(workers, timing)))
  out$speedup <- out$seconds[1L] / out$seconds
  if (have_future) future::plan(future::sequential)
  t <- now()
  sq <- Quenby::bf_design(c(A = 10, B = 20), effect = 0.5, theta = 0.4, n_sim = n_seq,
                          sequential = TRUE, seed = 1, progress = FALSE)
  t_seq <- now() - t
  list(n = n, cores = cores, table = out, n_seq = n_seq, seq_seconds = t_seq,
       seq_looks = sum(attr(sq, "draws")$sessions - 2L))
}

report_design <- function(d) {
  rows <- lapply(seq_len(nrow(d$table)), function(i)
    c(d$table$workers[i], fmt_t(d$table$seconds[i]), fmt_r(d$table$speedup[i]),
      sprintf("%.2f ms", 1000 * d$table$seconds[i] / d$n)))
  c("## Design analysis", "",
    sprintf(paste("bf_design() on %s simulated series of 20 observations (AB at 10, theta = 0.4,",
                  "d = 0.5), the default method; future multisession workers started before",
                  "the timed call (%d cores); the same draws on every plan."),
            format(d$n, big.mark = ","), d$cores), "",
    md_table(c("workers", "time", "speed-up", "per series"), rows), "",
    sprintf(paste("A sequential design (10 baseline sessions, looks after 3 to 20 treatment",
                  "sessions) of %s series on one worker: %s (%s analyses, %.2f ms each)."),
            format(d$n_seq, big.mark = ","), fmt_t(d$seq_seconds),
            format(d$seq_looks, big.mark = ","), 1000 * d$seq_seconds / d$seq_looks), "")
}
