# bf_many_series over future workers, the default (quadrature) method, on two
# workloads: 2,000 short series (N = 20, AB at 10) and 200 long ones
# (N = 1,000, AB at 500), both with AR(1) errors (theta 0.4) and a level
# change of 0.5. Plans: sequential, and 4 and 8 workers of multisession
# (socket workers, kept running through the whole run) and of multicore
# (forked per future). The socket workers run twice: as plan(multisession)
# starts them, and started after options(socketOptions = "no-delay"), which
# gives the parent's end of each socket TCP_NODELAY (the workers' ends have
# it either way). The configurations alternate within each of `reps`
# rounds, so a change in the machine's load touches them all alike; the
# table gives medians, and speed-ups and efficiencies (speed-up over the
# number of workers) against the sequential median of the same run. The
# load average is read before and after. The backends' own fixed costs are
# timed on empty futures (many_fixed_costs()).
many_workload <- function(reps = 5L, quick = FALSE, workers = c(4L, 8L)) {
  if (!requireNamespace("future", quietly = TRUE) ||
      !requireNamespace("parallelly", quietly = TRUE))
    return(NULL)
  cores <- parallel::detectCores()
  workers <- unique(pmin(workers, max(1L, cores - 1L)))
  series <- function(n, N) {
    set.seed(1)
    lapply(seq_len(n), function(i) {
      e <- as.numeric(stats::arima.sim(list(ar = 0.4), N))
      list(before = e[seq_len(N / 2)], after = e[N / 2 + seq_len(N / 2)] + 0.5)
    })
  }
  loads <- list(short = series(if (quick) 400L else 2000L, 20L),
                long = series(if (quick) 40L else 200L, 1000L))
  load_before <- uptime_load()
  # stopped below, on exit (no finalizer: a late one could close a reused
  # connection number of a later plan's workers)
  clusters <- lapply(workers, function(w) parallelly::makeClusterPSOCK(w))
  names(clusters) <- workers
  op <- options(socketOptions = "no-delay")
  nodelay <- lapply(workers, function(w) parallelly::makeClusterPSOCK(w))
  options(op)
  names(nodelay) <- workers
  old <- future::plan(future::sequential)
  on.exit({
    future::plan(old)
    for (cl in c(clusters, nodelay)) parallel::stopCluster(cl)
  })
  configs <- c(list(list(backend = "sequential", workers = 1L)),
               lapply(workers, function(w) list(backend = "multisession", workers = w)),
               lapply(workers, function(w) list(backend = "multisession, no-delay", workers = w)),
               lapply(workers, function(w) list(backend = "multicore", workers = w)))
  use <- function(cf) switch(cf$backend,
    sequential = future::plan(future::sequential),
    multisession = future::plan(future::cluster, workers = clusters[[as.character(cf$workers)]]),
    "multisession, no-delay" = future::plan(future::cluster,
                                            workers = nodelay[[as.character(cf$workers)]]),
    multicore = future::plan(future::multicore, workers = cf$workers))
  times <- array(NA_real_, c(length(configs), length(loads), reps))
  first <- again <- rep(NA_real_, length(configs))
  for (r in seq_len(reps)) for (i in seq_along(configs)) {
    use(configs[[i]])
    # the workers start and load the package before the timed calls (in
    # the first round, the socket workers' first call: the package's
    # loading there)
    warm <- function() {
      t <- now()
      invisible(Quenby::bf_many_series(loads$short[seq_len(2L * configs[[i]]$workers)]))
      now() - t
    }
    if (r == 1L) first[i] <- warm()
    if (r == 1L) again[i] <- warm() else warm()
    for (k in seq_along(loads)) {
      t <- now()
      res <- Quenby::bf_many_series(loads[[k]])
      times[i, k, r] <- now() - t
      stopifnot(nrow(res) == 4L * length(loads[[k]]), !anyNA(res$log_bf10))
    }
  }
  med <- apply(times, c(1, 2), stats::median)
  table <- do.call(rbind, lapply(seq_along(configs), function(i) {
    data.frame(backend = configs[[i]]$backend, workers = configs[[i]]$workers,
               short = med[i, 1L], long = med[i, 2L],
               short_speedup = med[1L, 1L] / med[i, 1L],
               long_speedup = med[1L, 2L] / med[i, 2L])
  }))
  fixed <- many_fixed_costs(max(workers), use, configs, reps)
  pace <- many_worker_pace(loads$long[1:25], max(workers), use, configs, reps)
  table$first <- first
  table$again <- again
  list(n = vapply(loads, length, 0L), cores = cores, reps = reps, table = table,
       fixed = fixed, pace = pace, load = c(before = load_before, after = uptime_load()))
}

# Seconds per series inside a worker: one chunk of `series` (the
# quadrature of bf_many_series' default) timed where it runs, in this
# session (sequential) and on one worker of each plan with `w` workers,
# medians of `reps` rounds.
many_worker_pace <- function(series, w, use, configs, reps) {
  job <- Quenby:::many_prepare(series, "level", NULL, NULL, NULL, 1L, list(), FALSE,
                               chunk_size = length(series))
  one <- Quenby:::many_job(job, seq_along(series), Quenby:::many_cursor(1L))
  timed <- bquote({
    t <- proc.time()[["elapsed"]]
    invisible(asNamespace("Quenby")$many_chunk_run(.(one)))
    proc.time()[["elapsed"]] - t
  })
  configs <- Filter(function(cf) cf$workers %in% c(1L, w), configs)
  times <- matrix(NA_real_, length(configs), reps)
  for (r in seq_len(reps)) for (i in seq_along(configs)) {
    use(configs[[i]])
    run <- function() future::value(future::future(timed, substitute = FALSE,
                                                   envir = globalenv(), globals = FALSE,
                                                   packages = "Quenby", seed = FALSE))
    run()
    times[i, r] <- run() / length(series)
  }
  data.frame(backend = vapply(configs, `[[`, "", "backend"),
             per_series = apply(times, 1L, stats::median))
}

# What a backend costs with no work: one empty future launched and its
# value collected (median of 10 per round), and `w` empty futures at once
# (launched one after the other, then collected), per plan with `w`
# workers, the plans alternating within `reps` rounds; and the same with
# bare forks (parallel::mcparallel() and mccollect(), no future), the floor
# of a forked future.
many_fixed_costs <- function(w, use, configs, reps) {
  empty <- function() future::future(quote(NULL), substitute = FALSE, envir = globalenv(),
                                     globals = FALSE, packages = NULL, seed = FALSE,
                                     stdout = FALSE, conditions = NULL)
  configs <- Filter(function(cf) cf$workers == w, configs)
  kinds <- c(vapply(configs, `[[`, "", "backend"), "fork alone (parallel::mcparallel)")
  times <- array(NA_real_, c(length(kinds), 3L, reps))
  round_trip <- function(launch, collect) {
    invisible(collect(lapply(seq_len(w), function(j) launch())))
    one <- vapply(1:10, function(j) {
      t <- now()
      collect(list(launch()))
      now() - t
    }, 0)
    t <- now()
    fs <- lapply(seq_len(w), function(j) launch())
    launched <- now()
    invisible(collect(fs))
    c(stats::median(one), launched - t, now() - launched)
  }
  for (r in seq_len(reps)) {
    for (i in seq_along(configs)) {
      use(configs[[i]])
      times[i, , r] <- round_trip(empty, function(fs) lapply(fs, future::value))
    }
    future::plan(future::sequential)
    times[length(kinds), , r] <- round_trip(function() parallel::mcparallel(NULL),
                                            parallel::mccollect)
  }
  med <- apply(times, c(1, 2), stats::median)
  data.frame(backend = kinds, workers = w, one = med[, 1L], launch = med[, 2L],
             collect = med[, 3L])
}

# The machine's load averages (1, 5, 15 minutes) as uptime prints them.
uptime_load <- function() {
  l <- tryCatch(readLines("/proc/loadavg", n = 1L), error = function(e) NA_character_)
  paste(strsplit(l, " ")[[1L]][1:3], collapse = ", ")
}

# The goals' figures: speed-ups on 8 workers and efficiencies on 4, per
# workload and backend (NA where the machine has fewer cores).
many_figures <- function(m) {
  if (is.null(m)) return(list())
  tb <- m$table
  get <- function(backend, w, col) {
    v <- tb[[col]][tb$backend == backend & tb$workers == w]
    if (length(v)) v else NA
  }
  out <- list()
  tag <- c(multisession = "multisession", "multisession, no-delay" = "nodelay",
           multicore = "multicore")
  for (b in names(tag)) for (k in c("short", "long")) {
    col <- paste0(k, "_speedup")
    out[[sprintf("many_%s_%s_8", k, tag[[b]])]] <- get(b, 8L, col)
    out[[sprintf("many_%s_%s_4eff", k, tag[[b]])]] <- get(b, 4L, col) / 4
  }
  out
}

report_many <- function(m) {
  if (is.null(m)) return(c("## Many series", "", "- skipped: future or parallelly is not installed", ""))
  tb <- m$table
  rows <- lapply(seq_len(nrow(tb)), function(i)
    c(tb$backend[i], tb$workers[i],
      fmt_t(tb$short[i]), fmt_r(tb$short_speedup[i]), fmt_r(tb$short_speedup[i] / tb$workers[i]),
      fmt_t(tb$long[i]), fmt_r(tb$long_speedup[i]), fmt_r(tb$long_speedup[i] / tb$workers[i])))
  fx <- m$fixed
  fixed_rows <- lapply(seq_len(nrow(fx)), function(i)
    c(fx$backend[i], fmt_t(fx$one[i]), fmt_t(fx$launch[i]), fmt_t(fx$collect[i])))
  c("## Many series", "",
    sprintf(paste("bf_many_series, the default method, on %s series of N = 20 (AB at 10) and %s of N = 1,000",
                  "(AB at 500): medians of %d rounds in which the plans alternate; speed-up and efficiency",
                  "against the sequential median of the same run. Socket workers (multisession) started",
                  "once, as plan(multisession) starts them and after options(socketOptions = \"no-delay\")",
                  "(no-delay: TCP_NODELAY on the parent's end too); forked workers (multicore) per future.",
                  "%d cores; load average %s before, %s after."),
            format(m$n[["short"]], big.mark = ","), format(m$n[["long"]], big.mark = ","),
            m$reps, m$cores, m$load[["before"]], m$load[["after"]]), "",
    md_table(c("plan", "workers", "N = 20", "speed-up", "efficiency",
               "N = 1,000", "speed-up", "efficiency"), rows), "",
    sprintf(paste("The backends' own cost, on empty futures with %d workers: one future launched and its",
                  "value collected (median of 10 per round), and %d futures launched one after the other",
                  "(the parent's time until the last is out) and then collected. Without no-delay the",
                  "parent's end of a socket holds back the last part of each message until the worker",
                  "acknowledges the first, which the worker delays by up to 40 ms; a forked future pays",
                  "the fork and the backend's bookkeeping in the parent, one after the other, and the",
                  "copy-on-write of the pages the child touches."),
            fx$workers[1L], fx$workers[1L]), "",
    md_table(c("plan", "one future", "launch all", "collect all"), fixed_rows), "",
    many_floor_text(m), "",
    sprintf("Time per series inside a worker, N = 1,000 (a chunk of 25 timed where it runs): %s.",
            paste(sprintf("%s %s", m$pace$backend, fmt_t(m$pace$per_series)), collapse = "; ")), "",
    sprintf(paste("The first call on new socket workers also loads the package there: %d series of",
                  "N = 20 took %s on %d fresh multisession workers, %s the next time."),
            2L * max(tb$workers), fmt_t(many_first(tb, "multisession", "first")), max(tb$workers),
            fmt_t(many_first(tb, "multisession", "again"))), "")
}

# The warm-up calls' times of the first round on a plan with the most
# workers: `first` on its fresh workers, `again` the call after it.
many_first <- function(tb, backend, which) {
  v <- tb[[which]][tb$backend == backend & tb$workers == max(tb$workers)]
  if (length(v)) v else NA
}

# The least time the fixed costs allow on 8 workers, per plan and workload:
# the sequential time over 8, plus the wait of the average chunk for its
# launch when the chunks are cut to end together (7/16 of launching all 8),
# plus one future's round trip.
many_floor_text <- function(m) {
  tb <- m$table
  fx <- m$fixed
  w <- fx$workers[1L]
  seq_t <- tb[tb$backend == "sequential", c("short", "long")]
  plans <- intersect(fx$backend, tb$backend)
  parts <- vapply(plans, function(b) {
    f <- fx[fx$backend == b, ]
    floor_t <- unlist(seq_t) / w + f$launch * (w - 1) / (2 * w) + f$one
    sprintf("%s %s and %s (at most %sx and %sx)", b, fmt_t(floor_t[[1L]]), fmt_t(floor_t[[2L]]),
            fmt_r(seq_t$short / floor_t[[1L]]), fmt_r(seq_t$long / floor_t[[2L]]))
  }, "")
  sprintf(paste("The least time these costs allow on %d workers (the sequential time over %d, the mean",
                "wait of a chunk for its launch when the chunks are cut to end together, one round trip),",
                "for N = 20 and N = 1,000: %s."), w, w, paste(parts, collapse = "; "))
}
