# Interrupt and error safety of the looping entry points. A run that ends
# through R's error mechanism (an error raised by the progress function, the
# library's covariance error inside a sweep, a user interrupt) returns no
# result, leaves R's stored seed as it was before the call (PutRNGstate is
# skipped), leaves in the caller's y the values imputed by the sweeps that
# ran, and releases all of its scratch: repeated many times, the process's
# memory stays flat.

# The three looping entry points, with N = 100 (so that a leaked N x N block
# per call would show in the process's memory) and two missing values.
int_cases <- function(N = 100L, iterations = 50L) {
  miss <- as.integer(c(4, floor(0.6 * N)))
  list(
    gibbs = rel_args("RgibbsTwoSampleAR", N = N, iterations = iterations, miss = miss),
    trend = rel_args("RgibbsTwoSampleAR_trend", N = N, iterations = iterations, miss = miss),
    mcar = rel_args("MCAR_trend", N = N, iterations = iterations))
}
int_entry <- c(gibbs = "RgibbsTwoSampleAR", trend = "RgibbsTwoSampleAR_trend",
               mcar = "MCAR_trend")

# Calls entry point `name` with a progress function that raises an error at
# count `at`; returns the error message, the caller's y afterwards and
# whether .Random.seed is unchanged.
int_failAt <- function(name, args, at, seed) {
  set.seed(seed)
  before <- rel_seed()
  args$y <- args$y + 0   # a fresh vector for the library to write into
  args$progressEvery <- 1L
  args$progressFn <- function(k) if (k == at) stop("stopped by the progress function")
  msg <- tryCatch({ rel_call(name, args); "no error" }, error = conditionMessage)
  list(msg = msg, y = args$y, seedKept = identical(rel_seed(), before))
}

test_that("an error from the progress function leaves the seed, the imputed y and a completed shorter run's y", {
  cases <- int_cases(N = 30L)
  for (k in names(cases)) {
    a <- cases[[k]]
    for (at in c(1L, 2L, 5L)) {
      got <- int_failAt(int_entry[[k]], a, at, seed = 10 + at)
      expect_identical(got$msg, "stopped by the progress function", label = k)
      expect_true(got$seedKept, label = paste(k, "at", at, ".Random.seed kept"))
      if (is.null(a$missIdx)) next
      # The error at count `at` comes before that sweep's work: y holds what
      # a complete run of at - 1 sweeps from the same seed leaves there.
      ref <- a
      ref$y <- a$y + 0
      ref$iterations <- at - 1L
      set.seed(10 + at)
      rel_call(int_entry[[k]], ref)
      expect_identical(got$y, ref$y, label = paste(k, "at", at, "y"))
      obs <- -(a$missIdx + 1L)
      expect_identical(got$y[obs], a$y[obs], label = paste(k, "observed values"))
      if (at > 1) {
        expect_true(all(is.finite(got$y) & got$y != 0), label = paste(k, "imputed"))
      } else {
        expect_identical(got$y, a$y, label = paste(k, "no sweep ran"))
      }
    }
  }
})

test_that("a proposal sd of NaN is refused before the first draw, seed and y untouched", {
  # It made the first Metropolis step accept theta = NaN, and the imputation
  # of the second sweep stopped on a NaN covariance after the first sweep
  # had written into y and drawn from the stream.
  for (k in c("gibbs", "trend")) {
    a <- int_cases(N = 20L)[[k]]
    a$proposalSd <- NaN
    y0 <- a$y + 0
    set.seed(4)
    before <- rel_seed()
    msg <- tryCatch({ rel_call(int_entry[[k]], a); "no error" }, error = conditionMessage)
    expect_identical(msg, "`proposalSd` must be a finite number of at least 0, not nan", label = k)
    expect_identical(rel_seed(), before, label = paste(k, ".Random.seed"))
    expect_identical(a$y, y0, label = paste(k, "y"))
  }
})

test_that("200 runs ended by the progress function, by the covariance error and by an interrupt leave memory flat", {
  skip_if(rel_memcheck(), "the memory checker keeps its own account of the heap")
  reps <- 200L
  cases <- int_cases(N = 100L)
  failing <- lapply(cases, function(a) { a$progressEvery <- 1L
    a$progressFn <- function(k) if (k == 3L) stop("stop"); a })
  covErr <- lapply(cases[c("gibbs", "trend")], function(a) { a$proposalSd <- NaN; a })
  # A user interrupt without a second process: the progress function sends
  # SIGINT to its own process, and the sampler's next interrupt check
  # leaves the call.
  selfInt <- lapply(cases, function(a) { a$progressEvery <- 1L
    a$progressFn <- function(k) if (k == 2L) tools::pskill(Sys.getpid(), tools::SIGINT); a })
  interrupted <- 0L
  runAll <- function(n) {
    for (i in seq_len(n)) {
      for (k in names(failing)) try(rel_call(int_entry[[k]], failing[[k]]), silent = TRUE)
      for (k in names(covErr)) try(rel_call(int_entry[[k]], covErr[[k]]), silent = TRUE)
      if (.Platform$OS.type == "unix")
        for (k in names(selfInt))
          tryCatch(rel_call(int_entry[[k]], selfInt[[k]]),
                   interrupt = function(e) interrupted <<- interrupted + 1L)
    }
  }
  set.seed(1)
  runAll(20L)                                   # warm up allocator and caches
  cells0 <- rel_cells(); rss0 <- rel_rss_kb()
  t0 <- proc.time()[["elapsed"]]
  runAll(reps)
  elapsed <- proc.time()[["elapsed"]] - t0
  cells1 <- rel_cells(); rss1 <- rel_rss_kb()
  if (.Platform$OS.type == "unix") expect_identical(interrupted, 3L * (reps + 20L))
  # Scratch left behind by each ended call would grow the cells in use
  # (R_alloc) or the resident size (malloc) by 200 x 8 times its size: an
  # N x N block (80 kB) would add 128 MB, an N-vector 1.3 MB (160,000 Vcells).
  expect_lt(cells1[["Vcells"]] - cells0[["Vcells"]], 2e5)
  expect_lt(cells1[["Ncells"]] - cells0[["Ncells"]], 2e4)
  if (!is.na(rss0)) expect_lt(rss1 - rss0, 16 * 1024)
  expect_lt(elapsed, 20)
})

test_that("a user interrupt (SIGINT to a child R) leaves the seed and the imputed y, and the next call runs normally", {
  skip_on_os("windows")
  reps <- 4L
  N <- 100L
  # Far more sweeps than run before the signal arrives. The progress call
  # at sweep 1000 tells the parent that the loop is running.
  # Missing values make each sweep cost a few microseconds: the run lasts
  # seconds, long enough for the signal to arrive on a slow machine.
  a <- rel_args("RgibbsTwoSampleAR", N = N, iterations = 1000000L,
                miss = seq(4L, 94L, by = 3L))
  short <- a
  short$iterations <- 30L
  dir <- tempfile("quenby-sigint-")
  dir.create(dir)
  saveRDS(list(long = a, short = short), file.path(dir, "args.rds"))
  status <- file.path(dir, "status.txt")
  child <- rel_child(c(
    paste("rel_call <-", paste(deparse(rel_call), collapse = "\n")),
    paste("rel_rss_kb <-", paste(deparse(rel_rss_kb), collapse = "\n")),
    sprintf("args <- readRDS(%s); status <- %s", deparse(file.path(dir, "args.rds")),
            deparse(status)),
    "say <- function(...) cat(..., '\\n', file = status, append = TRUE)",
    # The uninterrupted reference of the short call.
    "set.seed(99); ref <- args$short; ref$y <- ref$y + 0; refRes <- rel_call('RgibbsTwoSampleAR', ref)",
    "say('pid', Sys.getpid())",
    sprintf("for (k in seq_len(%d)) {", reps),
    "  set.seed(k); before <- .Random.seed",
    "  long <- args$long; long$y <- long$y + 0",
    "  t0 <- proc.time()[['elapsed']]",
    "  long$progressEvery <- 1000L",
    "  long$progressFn <- function(i) if (i == 1000L) say('running', k)",
    "  r <- tryCatch({ rel_call('RgibbsTwoSampleAR', long); 'finished' },",
    "                interrupt = function(e) 'interrupted')",
    "  secs <- proc.time()[['elapsed']] - t0",
    "  kept <- identical(.Random.seed, before)",
    "  m <- long$missIdx + 1L",
    "  imputed <- all(is.finite(long$y[m]) & long$y[m] != 0) && identical(long$y[-m], args$long$y[-m])",
    "  set.seed(99); s <- args$short; s$y <- s$y + 0; again <- rel_call('RgibbsTwoSampleAR', s)",
    "  say('end', k, r, kept, imputed, identical(again, refRes) && identical(s$y, ref$y), round(secs, 2))",
    # The first repetition warms up the allocator; memory is compared to it.
    "  if (k == 1) { gc(); rss0 <- rel_rss_kb() }",
    "}",
    "gc(); say('rss', rel_rss_kb() - rss0)",
    "say('complete')"), dir = dir, wait = FALSE)

  lines <- function() if (file.exists(status)) readLines(status, warn = FALSE) else character()
  waitFor <- function(pattern, secs = 30) {
    t0 <- proc.time()[["elapsed"]]
    repeat {
      l <- grep(pattern, lines(), value = TRUE)
      if (length(l)) return(l)
      if (proc.time()[["elapsed"]] - t0 > secs) return(NULL)
      Sys.sleep(0.01)
    }
  }
  pidLine <- waitFor("^pid ", 60)
  if (is.null(pidLine)) {
    fail(paste(c("the child did not start:", readLines(child$out)), collapse = "\n"))
    return(invisible())
  }
  pid <- as.integer(strsplit(pidLine, " ")[[1]][2])
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  for (k in seq_len(reps)) {
    if (is.null(waitFor(sprintf("^running %d ", k)))) break
    tools::pskill(pid, tools::SIGINT)
    if (is.null(waitFor(sprintf("^end %d ", k), 30))) break
  }
  done <- waitFor("^complete", 30)
  out <- lines()
  expect(!is.null(done), paste(c("the child did not complete:", out,
                                 readLines(child$out)), collapse = "\n"))
  ends <- grep("^end ", out, value = TRUE)
  expect_length(ends, reps)
  for (e in strsplit(ends, " ")) {
    lab <- paste("repetition", e[2])
    expect_identical(e[3], "interrupted", label = lab)
    expect_identical(e[4], "TRUE", label = paste(lab, ".Random.seed kept"))
    expect_identical(e[5], "TRUE", label = paste(lab, "y holds imputed values"))
    expect_identical(e[6], "TRUE", label = paste(lab, "the next call as uninterrupted"))
    expect_lt(as.numeric(e[7]), 10)     # the interrupt ended the run promptly
  }
  rss <- grep("^rss ", out, value = TRUE)
  if (length(rss) && !rel_memcheck()) {
    grow <- as.numeric(strsplit(rss, " ")[[1]][2])
    if (!is.na(grow)) expect_lt(grow, 32 * 1024)
  }
})
