#' Bayes factors for many series
#'
#' Analyses many series, for example the cases of a multiple-baseline design
#' or the data sets of a simulation study, with [level_change_bf()] or
#' [trend_change_bf()], and collects the Bayes factors in one data frame.
#' The series run in chunks, one [future][future::future] per chunk, so the
#' user's [future::plan()] decides where they run: in this session
#' (`sequential`, the default), on local cores (`multisession`, `multicore`)
#' or on a cluster scheduler (the `batchtools_*` plans of the
#' future.batchtools package). Without the future package they run one after
#' the other.
#'
#' @section Random numbers:
#' The default method is deterministic; `method = "gibbs"` and `"mc"` draw
#' random numbers. With one number `seeds = s` each series has its own
#' stream of the L'Ecuyer-CMRG generator: series `i` (in the order given)
#' runs on the `i`-th stream after
#' `set.seed(s, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion",
#' sample.kind = "Rejection")`, the first stream being that state itself
#' and each next one [parallel::nextRNGStream()] of the one before. The
#' streams are far apart in the generator's period, so the series' draws do
#' not overlap, and the table is the same whatever the plan, the number of
#' workers and the chunk size. A single series is re-run as
#' ```
#' set.seed(s, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion",
#'          sample.kind = "Rejection")
#' for (k in seq_len(i - 1)) .Random.seed <- parallel::nextRNGStream(.Random.seed)
#' level_change_bf(before, after, method = "gibbs")
#' ```
#' With one seed per series (`length(seeds)` the number of series), series
#' `i` runs after `set.seed(seeds[i])` under the random number generator
#' kinds of the calling session, and equals a single call after the same
#' `set.seed()`. Either way the session's own random state and generator
#' kinds are as they were when the call returns.
#'
#' @section Chunks and workers:
#' By default the series are cut into chunks of about equal estimated cost
#' (from each series' length, the method and its iterations): one chunk
#' per worker of the plan, up to four per worker when each would still
#' take a fifth of a second or more, so that a few slow series do not hold
#' up the rest. The futures are launched one after the other; with one
#' chunk per worker, each chunk is chosen as it is launched, a little
#' smaller than the one before by the time a launch has taken, so that the
#' chunks end together. A future carries only its chunk of series and the
#' analysis' settings, and returns the chunk's table as columns, which are
#' joined once. On a scheduler with no fixed number of workers a chunk is about a
#' minute of work; give `chunk_size` for longer or shorter jobs.
#'
#' Each future has a fixed cost, which decides how short a call can gain
#' from more workers. Local socket workers (`multisession`) answer within
#' a few milliseconds when this session's end of their sockets sends
#' without delay: set `options(socketOptions = "no-delay")` before
#' [future::plan()] starts them. Without it each future waits for the
#' worker's delayed acknowledgement of its message, up to 40 ms on Linux.
#' Forked workers (`multicore`) cost a few milliseconds per future in this
#' session, one after the other, and the child's copies of the memory
#' pages it writes; they suit calls of a second or more.
#'
#' If the call is interrupted (Ctrl-C, or an error in a future), the running
#' chunks are told to stop after their current series, and the call waits
#' for them (it says how many) before it returns, so the next call starts
#' on idle workers. The stop signal is a file in the session's temporary
#' directory: workers on other machines (a cluster scheduler) do not see
#' it and finish their chunks.
#'
#' @section On a cluster:
#' With the future.batchtools package each chunk is one job of the
#' scheduler. For SLURM, a template file (batchtools ships examples, e.g.
#' `system.file("templates", "slurm-simple.tmpl", package = "batchtools")`)
#' and the resources it uses:
#' ```
#' library(future.batchtools)
#' plan(batchtools_slurm, template = "slurm.tmpl",
#'      resources = list(walltime = 3600, ncpus = 1, memory = 2048))
#' res <- bf_many_series(series, seeds = 2027, chunk_size = 2000)
#' ```
#' For SGE the same with `batchtools_sge` and an SGE template
#' (`sge-simple.tmpl`). The jobs need the Quenby package installed where
#' they run. `batchtools_local` and `batchtools_multicore` run the same jobs
#' on this machine and give the same table, which is a way to try a cluster
#' set-up before submitting.
#'
#' @param series A list of series, each a list with `before`, `after` and
#'   optionally `time` (or two unnamed numeric vectors), or a data frame
#'   (with `formula`); or one data frame holding all cases, with the case
#'   identifier in column `case`.
#' @param model `"level"` ([level_change_bf()]) or `"trend"`
#'   ([trend_change_bf()]).
#' @param formula `outcome ~ phase` for data frames.
#' @param case Name of the case column when `series` is one data frame.
#' @param time Name of the time column of the data frames (optional).
#' @param seeds One number, from which every series gets its own random
#'   number stream, or one seed per series (see Random numbers).
#' @param ... Further arguments of the analysis function (priors, `method`,
#'   `iterations`, `chains`, ...), by name; a name that is not one of its
#'   arguments is an error before any series runs.
#' @param keep_fits `TRUE` to keep the fitted objects (attribute `"fits"`);
#'   by default only the tables are returned, which keeps the result small.
#' @param chunk_size Number of series per future (default: chosen from the
#'   number of workers and the series' estimated cost, see Chunks and
#'   workers).
#' @return A data frame with one row per series and test: `case`, `seed`,
#'   and the columns of the Bayes factor table (`test`, `h1`, `h0`,
#'   `log_bf10`, `bf10`, `bf01`, `se_log_bf`, `kind`) and `error`: for a
#'   series that could not be analysed, one row with its error message (the
#'   others run on; a warning names the failed series). With
#'   `keep_fits = TRUE` the fitted objects are in its attribute `"fits"`.
#' @examples
#' d <- quenby_example
#' two <- list(a = list(before = d$score[1:20], after = d$score[21:40]),
#'             b = list(before = d$score[1:15], after = d$score[16:40]))
#' bf_many_series(two, method = "mc", iterations = 200)
#' \donttest{
#' # the same table on two local workers (started with no-delay sockets,
#' # see Chunks and workers)
#' if (requireNamespace("future", quietly = TRUE)) {
#'   op <- options(socketOptions = "no-delay")
#'   old <- future::plan(future::multisession, workers = 2)
#'   options(op)
#'   print(bf_many_series(two, method = "mc", iterations = 200))
#'   future::plan(old)
#' }
#' }
#' @export
bf_many_series <- function(series, model = c("level", "trend"), formula = NULL,
                           case = NULL, time = NULL, seeds = 1L, ...,
                           keep_fits = FALSE, chunk_size = NULL) {
  job <- many_prepare(series, match.arg(model), formula, case, time, seeds, list(...),
                      keep_fits, chunk_size)
  parts <- many_run(job)
  many_table(parts, job$names, job$seed_column, job$keep_fits)
}

# The checked call, ready to be cut into jobs (many_job()), one per future:
# the series, their estimated costs, the chunks (or, with `stagger`, their
# number: see many_run()), the seeds, the number of workers and the settings
# all jobs share; nothing else of the caller goes with a job.
many_prepare <- function(series, model, formula, case, time, seeds, args, keep_fits,
                         chunk_size) {
  fun <- if (model == "level") "level_change_bf" else "trend_change_bf"
  args <- many_args(fun, args)
  keep_fits <- check_flag(keep_fits, "keep_fits")
  if (is.data.frame(series)) {
    if (is.null(case) || !case %in% names(series))
      stop("with one data frame give the name of its case column in `case`",
           call. = FALSE)
    ids <- series[[case]]
    series <- split(series, factor(ids, levels = unique(ids)))
  }
  if (!is.list(series) || !length(series))
    stop("`series` must be a non-empty list of series or a data frame", call. = FALSE)
  n <- length(series)
  names_ <- if (is.null(names(series))) as.character(seq_len(n)) else names(series)
  if (!is.numeric(seeds) || anyNA(seeds) || !(length(seeds) %in% c(1L, n)))
    stop("`seeds` must be one number or one number per series", call. = FALSE)
  streams <- length(seeds) == 1L
  workers <- many_workers()
  cost <- many_cost(series, model, args)
  chunks <- many_chunks(cost, workers, chunk_size)
  cancel <- tempfile("quenby-cancel-")
  # What every chunk runs: the analysis function (by name: a closure would
  # carry its environment along), its arguments, the formula and time column
  # of data-frame series, whether fits are kept, the generator kinds and the
  # cancel file.
  analysis <- list(fun = fun, args = c(args, list(progress = FALSE)), formula = formula,
                   time = time, keep_fits = keep_fits, kinds = RNGkind(), cancel = cancel)
  list(series = unname(series), cost = cost, chunks = chunks,
       stagger = is.null(chunk_size) && length(chunks) > 1L && length(chunks) <= workers,
       analysis = analysis, streams = streams, seeds = seeds, cancel = cancel,
       workers = workers, names = names_, keep_fits = keep_fits,
       seed_column = if (streams) rep(seeds, n) else seeds)
}

# The job of the series `idx` (consecutive) of a prepared call: the series,
# the shared settings, and their seeds or the first one's stream (from
# `cursor`, see many_cursor()).
many_job <- function(job, idx, cursor = NULL)
  list(series = job$series[idx], analysis = job$analysis,
       seeds = if (!job$streams) job$seeds[idx],
       stream = if (job$streams) many_stream(cursor, idx[1L]))

# The further arguments of the analysis function `fun`, checked before any
# work starts: named, and each an argument of `fun` (a unique partial name
# is taken, as R's own matching does). The series' own parts come from
# `series`.
many_args <- function(fun, args) {
  if (!length(args)) return(args)
  nms <- names(args)
  if (is.null(nms) || any(!nzchar(nms)))
    stopf("the further arguments of bf_many_series() are passed to %s() and must be named: %d unnamed",
          fun, sum(if (is.null(nms)) rep(TRUE, length(args)) else !nzchar(nms)))
  own <- c("before", "after", "data", "time")
  known <- setdiff(names(formals(get(fun, envir = asNamespace("Quenby")))), c(own, "progress"))
  hit <- pmatch(nms, c(known, own, "progress"), duplicates.ok = TRUE)
  bad <- is.na(hit)
  if (any(bad)) {
    hint <- vapply(nms[bad], function(a) {
      near <- agrep(a, known, max.distance = 0.2, value = TRUE)
      if (length(near)) sprintf(" (did you mean `%s`?)", near[1L]) else ""
    }, "")
    stopf("unknown argument%s of bf_many_series(): %s; the further arguments are those of %s()",
          if (sum(bad) > 1L) "s" else "", paste0("`", nms[bad], "`", hint, collapse = ", "), fun)
  }
  given <- c(known, own, "progress")[hit]
  if (any(given %in% own))
    stopf("`%s` of each series comes from `series`%s, not from the further arguments",
          given[given %in% own][1L], if (given[given %in% own][1L] == "time")
            " (or the `time` column named by bf_many_series()'s own `time`)" else "")
  names(args) <- given
  args
}

# The number of workers of the current plan (1 without the future package;
# Inf on a scheduler that takes any number of jobs).
many_workers <- function() {
  if (!requireNamespace("future", quietly = TRUE)) return(1L)
  w <- tryCatch(future::nbrOfWorkers(), error = function(e) 1L)
  if (!is.numeric(w) || length(w) != 1L || is.na(w) || w < 1) 1L else w
}

# Estimated seconds per series: from its length N, the model, the method
# and its number of sweeps or draws. The coefficients are timings of this
# library on one core (level quadrature 0.4 ms at N = 20 to 3 ms at
# N = 20,000; trend quadrature 8 to 28 ms; gibbs 0.4 to 0.7 us per sweep
# (level) and 1.1 to 2.8 us (trend); mc per draw 0.5 us + 6.6e-6 us N^2
# (level) and 0.8 us + 1.9e-6 us N^2 (trend)); only their ratios and
# rough size matter, for balancing the chunks and choosing their number.
many_cost <- function(series, model, args) {
  N <- vapply(series, function(s) {
    if (is.data.frame(s)) .row_names_info(s, 2L)
    else if (!is.list(s)) 20L
    else if (is.null(names(s))) sum(lengths(s))
    else length(s$before) + length(s$after)
  }, 0L)
  method <- args$method
  method <- if (is.character(method) && length(method) == 1L)
    pmatch(method, c("quadrature", "gibbs", "mc"), nomatch = 1L) else 1L
  method <- c("quadrature", "gibbs", "mc")[method]
  trend <- model == "trend"
  num <- function(x, default) if (is.numeric(x) && length(x) == 1L && is.finite(x)) x else default
  it <- num(args$iterations, if (method == "gibbs") 2000 else 10000)
  per_series <- 2e-4   # the front end's own checks and the fit object
  per_series + switch(method,
    quadrature = if (trend) 8e-3 + 1e-6 * N else 4e-4 + 1.4e-7 * N,
    gibbs = (it + num(args$warmup, it / 4)) * num(args$chains, 4) *
      (if (trend) 1.1e-6 + 8.5e-11 * N else 4e-7 + 1.3e-11 * N),
    mc = it * (if (trend) 8e-7 + 1.9e-12 * N^2 else 5e-7 + 6.6e-12 * N^2))
}

# The series' indices in consecutive chunks. With `chunk_size`, chunks of
# that many; otherwise chunks of about equal cost (seconds per series in
# `cost`): one per worker, up to four per worker while each still holds
# 0.2 s of work (a future costs 2 to 12 ms on local workers, up to 50 ms on
# a socket whose parent end delays small packets), and on a scheduler with
# unlimited workers about a minute each.
many_chunks <- function(cost, workers = 1L, chunk_size = NULL) {
  n <- length(cost)
  if (!is.null(chunk_size)) {
    if (!is.numeric(chunk_size) || length(chunk_size) != 1L || is.na(chunk_size) ||
        chunk_size < 1)
      stop("`chunk_size` must be a whole number of at least 1", call. = FALSE)
    return(unname(split(seq_len(n), ceiling(seq_len(n) / floor(chunk_size)))))
  }
  total <- sum(cost)
  k <- if (is.finite(workers)) {
    workers * min(4, max(1, floor(total / (workers * 0.2))))
  } else ceiling(total / 60)
  k <- max(1L, min(n, k))
  # chunk j takes the series whose cost midpoint falls in its share
  at <- (cumsum(cost) - cost / 2) / total
  unname(split(seq_len(n), pmin(k, floor(at * k) + 1)))
}

# A cursor over the L'Ecuyer-CMRG streams from `seed`: stream 1 is the
# state set.seed() gives, stream i + 1 the nextRNGStream() of stream i. The
# session's own random state is kept.
many_cursor <- function(seed) {
  old <- many_rng_save()
  on.exit(many_rng_restore(old))
  set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion",
           sample.kind = "Rejection")
  list2env(list(state = get(".Random.seed", envir = globalenv()), at = 1L))
}

# The state of stream `i` (1-based) of `cursor`, which moves on to it;
# streams are taken in increasing order.
many_stream <- function(cursor, i) {
  while (cursor$at < i) {
    cursor$state <- parallel::nextRNGStream(cursor$state)
    cursor$at <- cursor$at + 1L
  }
  cursor$state
}

many_rng_save <- function()
  list(kinds = RNGkind(), seed = if (exists(".Random.seed", envir = globalenv(),
                                             inherits = FALSE))
         get(".Random.seed", envir = globalenv(), inherits = FALSE))

# Back to the saved kinds and state (or to no state, if there was none).
many_rng_restore <- function(old) {
  suppressWarnings(RNGkind(old$kinds[1L], old$kinds[2L], old$kinds[3L]))
  if (is.null(old$seed)) rm(".Random.seed", envir = globalenv())
  else assign(".Random.seed", old$seed, envir = globalenv())
}

# One future per chunk of a prepared call (many_prepare()), their values
# collected in launch order; on the way out after an interrupt or an error
# the running chunks are stopped and waited for. At most `workers` futures
# are out at once: chunk k is launched once the value of chunk k - workers
# is in, so a launch never waits on the backend's own search for a free
# worker, which polls with pauses of future.wait.interval (10 ms and
# growing). Each value() blocks on its own future (a socket read, a pipe
# from a forked child) and returns as soon as that chunk is back, with no
# work for this session meanwhile; the chunks are of about equal cost, so
# the oldest is about the first to end. (Looking at all of them in turn
# for the first to end costs 0.05 to 0.2 ms a look on local workers and
# was no faster: 6,000 series of N = 20 in 16 chunks on 4 workers.)
#
# The futures are launched one after the other, each costing this session
# a few milliseconds, so with one chunk per worker (`stagger`) chunk k starts
# about (k - 1) launches after the first. Its series are then chosen as it
# is launched, from the time a launch takes (many_next_chunk()), so that the
# later chunks hold less and all end together: the mean of the launches so
# far, and for the first chunk that of the last call on a plan of the same
# kind and size (none: an equal share).
many_run <- function(job) {
  cursor <- if (job$streams) many_cursor(job$seeds)
  chunks <- job$chunks
  if (!requireNamespace("future", quietly = TRUE))
    return(lapply(chunks, function(idx) many_chunk_run(many_job(job, idx, cursor))))
  n <- length(chunks)
  fs <- vector("list", n)
  out <- vector("list", n)
  done <- FALSE
  on.exit(if (!done) many_cancel(fs, job$cancel))
  got <- 0L
  from <- 1L
  spent <- 0
  plan <- if (job$stagger)
    paste(setdiff(class(future::plan("next")), c("FutureStrategy", "tweaked"))[1L], job$workers)
  for (k in seq_len(n)) {
    while (k - got > job$workers) {
      got <- got + 1L
      out[got] <- list(future::value(fs[[got]]))
    }
    t0 <- as.numeric(Sys.time())
    idx <- if (job$stagger) {
      delta <- if (k > 1L) spent / (k - 1L) else many_launch_cost[[plan]]
      many_next_chunk(job$cost, from, n - k + 1L, if (is.null(delta)) 0 else delta)
    } else chunks[[k]]
    from <- idx[length(idx)] + 1L
    fs[[k]] <- many_future(many_job(job, idx, cursor))
    spent <- spent + (as.numeric(Sys.time()) - t0)
  }
  if (job$stagger) many_launch_cost[[plan]] <- spent / n
  while (got < n) {
    got <- got + 1L
    out[got] <- list(future::value(fs[[got]]))
  }
  done <- TRUE
  out
}

# Seconds this session took to launch a future of bf_many_series() in the
# last call that launched one per worker, by the plan's kind and number of
# workers.
many_launch_cost <- new.env(parent = emptyenv())

# The series of the next of `m` chunks that share the series from `from` on
# (estimated seconds in `cost`), when a launch takes `delta` seconds: the
# next chunk starts `delta` before the one after it, so the chunks' shares
# fall by `delta` from one to the next, and the next one's is the mean share
# plus delta (m - 1) / 2, at most twice the mean (a launch slowed once does
# not leave the rest nearly empty). At least one series, and at least one
# left for each later chunk.
many_next_chunk <- function(cost, from, m, delta) {
  rest <- cost[from:length(cost)]
  if (m <= 1L) return(from - 1L + seq_along(rest))
  mean_share <- sum(rest) / m
  share <- min(mean_share + delta * (m - 1) / 2, 2 * mean_share)
  take <- sum(cumsum(rest) - rest / 2 <= share)
  from - 1L + seq_len(max(1L, min(take, length(rest) - (m - 1L))))
}

# The future of one job (the chunk's series and the shared settings). The
# job is a constant of the future's expression, not a global: a global goes
# to a socket worker in a message of its own that the parent waits on (40 ms
# with the small-packet delays of local TCP), the expression in the one
# message that starts the work. The worker function is looked up in the
# namespace on the worker.
many_future <- function(job, lazy = FALSE)
  future::future(bquote(asNamespace("Quenby")$many_chunk_run(.(job))), substitute = FALSE,
                 envir = globalenv(), globals = FALSE, packages = "Quenby",
                 seed = FALSE, lazy = lazy, label = "bf_many_series")

# Stops the launched futures of an interrupted call: the stop file tells
# each running chunk to return after its current series; their values are
# then collected so that no worker is left busy.
many_cancel <- function(fs, cancel) {
  fs <- Filter(Negate(is.null), fs)
  running <- sum(!vapply(fs, function(f) isTRUE(tryCatch(future::resolved(f),
                                                          error = function(e) TRUE)), NA))
  if (running)
    message(sprintf("bf_many_series() interrupted: waiting for %d running chunk%s to stop after the current series",
                    running, if (running > 1L) "s" else ""))
  file.create(cancel)
  on.exit(unlink(cancel))
  for (f in fs) tryCatch(future::value(f, signal = FALSE), error = function(e) NULL)
  invisible(NULL)
}

# What a future runs on a job: each series' table (or its error message, so
# that one bad series does not stop the rest), as the columns of the
# chunk's part of the result. The caller's random state is restored.
many_chunk_run <- function(job) {
  analysis <- job$analysis
  old <- many_rng_save()
  on.exit(many_rng_restore(old))
  n <- length(job$series)
  tables <- vector("list", n)
  errors <- rep(NA_character_, n)
  fits <- if (analysis$keep_fits) vector("list", n)
  stream <- job$stream
  for (i in seq_len(n)) {
    if (file.exists(analysis$cancel)) return(list(cancelled = TRUE))
    if (is.null(stream)) {
      set.seed(job$seeds[i], kind = analysis$kinds[1L], normal.kind = analysis$kinds[2L],
               sample.kind = analysis$kinds[3L])
    } else {
      assign(".Random.seed", stream, envir = globalenv())
      stream <- parallel::nextRNGStream(stream)
    }
    fit <- tryCatch(many_one(job$series[[i]], analysis), error = function(e) e)
    if (inherits(fit, "error")) {
      errors[i] <- conditionMessage(fit)
      tables[[i]] <- many_failed_row()
    } else {
      tables[[i]] <- fit$bf
      if (analysis$keep_fits) fits[i] <- list(fit)
    }
  }
  tables <- lapply(tables, unclass)
  list(rows = vapply(tables, function(t) length(t[[1L]]), 0L), errors = errors, fits = fits,
       columns = many_columns(tables))
}

# One series analysed as the chunk's `analysis` says (function, arguments,
# formula and time column).
many_one <- function(s, analysis) {
  call_args <- if (is.data.frame(s)) {
    if (is.null(analysis$formula)) stop("data frames need `formula`", call. = FALSE)
    c(list(analysis$formula, data = s, time = analysis$time), analysis$args)
  } else if (is.list(s) && all(c("before", "after") %in% names(s))) {
    c(s[intersect(names(s), c("before", "after", "time"))], analysis$args)
  } else if (is.list(s) && length(s) == 2L && is.null(names(s))) {
    c(list(before = s[[1L]], after = s[[2L]]), analysis$args)
  } else {
    stop("each series must be a list with `before` and `after` or a data frame",
         call. = FALSE)
  }
  do.call(analysis$fun, call_args, envir = asNamespace("Quenby"))
}

# The columns of row-bound tables (each a list of equally long columns),
# every column any of them has; a table without a column gives NA there.
many_columns <- function(tables) {
  cols <- unique(unlist(lapply(tables, names), use.names = FALSE))
  same <- all(vapply(tables, function(t) identical(names(t), cols), NA))
  column <- if (same) function(k) unlist(lapply(tables, .subset2, k), use.names = FALSE)
    else function(k) unlist(lapply(tables, function(t)
      if (is.null(t[[k]])) rep(NA, length(t[[1L]])) else t[[k]]), use.names = FALSE)
  stats::setNames(lapply(cols, column), cols)
}

# The result table from the chunks' columns, joined once per column.
many_table <- function(parts, names_, seeds, keep_fits) {
  rows <- unlist(lapply(parts, `[[`, "rows"), use.names = FALSE)
  errors <- unlist(lapply(parts, `[[`, "errors"), use.names = FALSE)
  failed <- which(!is.na(errors))
  if (length(failed))
    warnf("%d of %d series could not be analysed: %s", length(failed), length(names_),
          paste(sprintf("%s (%s)", names_[failed], errors[failed]), collapse = "; "))
  cols <- unique(unlist(lapply(parts, function(p) names(p$columns))))
  column <- function(k) unlist(lapply(parts, function(p)
    if (is.null(p$columns[[k]])) rep(NA, sum(p$rows)) else p$columns[[k]]), use.names = FALSE)
  out <- c(list(case = rep(names_, rows), seed = rep(seeds, rows)),
           stats::setNames(lapply(cols, column), cols),
           list(error = rep(errors, rows)))
  out <- structure(out, class = "data.frame", row.names = .set_row_names(sum(rows)))
  if (keep_fits)
    attr(out, "fits") <- stats::setNames(do.call(c, lapply(parts, `[[`, "fits")), names_)
  out
}

# The Bayes-factor columns of a series that could not be analysed.
many_failed_row <- function()
  data.frame(test = NA_character_, h1 = NA_character_, h0 = NA_character_,
             log_bf10 = NA_real_, bf10 = NA_real_, bf01 = NA_real_, se_log_bf = NA_real_,
             kind = NA_character_, stringsAsFactors = FALSE)
