# Fuzzed input at the seven .Call entry points. Hundreds of calls with
# wrong types, short or empty vectors, NA and non-finite values, negative
# and huge counts, bad missing positions and non-function progress
# arguments. Every call must end in an R error with a clear message or in a
# well-formed result, and never crash R. The batch runs in a child R process
# so that a crash shows as a lost completion marker, not as a dead suite.

# Values to put in place of an argument, by how the argument is read.
fuzz_pool <- function(kind, N) {
  junk <- list(NULL, "a", list(1), TRUE, NA, as.raw(1), 1i, character(0),
               function(k) k, globalenv(), quote(sym))
  counts <- list(-1L, 0L, 1L, 2L, 3L, NA_integer_, -.Machine$integer.max,
                 1e10, -1e10, NaN, Inf, -Inf, 2.7, "3", c(3L, 5L), 1e-300)
  reals <- list(NA_real_, NaN, Inf, -Inf, 0, -1, 1e-300, 1e300, -1e300,
                "0.5", 1L, c(0.5, 2), .Machine$double.xmin)
  rarr <- list(numeric(0), 1, rnorm(max(N - 1, 1)), c(rnorm(N - 1), NA),
               c(Inf, rnorm(N - 1)), rep(NaN, N), seq_len(N), rep(1e300, N),
               matrix(rnorm(2 * N), 2), rnorm(N) > 0, as.character(rnorm(N)))
  iarr <- list(integer(0), 0L, rev(seq_len(N)) - 1L, as.numeric(seq_len(N)),
               c(NA, seq_len(N - 1)), rep(-5L, N * N), rep(.Machine$integer.max, N * N),
               seq_len(N * N) - 1L)
  fns <- list("f", 1, globalenv(), function() 1, sum, function(k) stop("boom"))
  envs <- list(NULL, list(), "e", 1, emptyenv(), new.env())
  c(junk, switch(kind, int = counts, real = reals, first = c(reals, list(numeric(0), 1L)),
                 rarr = rarr, iarr = iarr, fn = fns, env = envs))
}

# Coordinated mutations that one random value seldom produces.
fuzz_structured <- function(name, a, N) {
  sampler <- name %in% c("RgibbsTwoSampleAR", "RgibbsTwoSampleAR_trend")
  looped <- "progressEvery" %in% names(a)
  opts <- if ("N" %in% names(a)) list(
    function(a) { a$N <- sample(c(0L, 1L, 2L, 3L, N + 1L, .Machine$integer.max), 1); a },
    function(a) { a$N <- 2L; a },
    function(a) { a$N <- 3L; a })
  if (sampler) opts <- c(opts, list(
    function(a) { a$missIdx <- c(1L, N); a$nMiss <- 2L; a },                 # beyond the end
    function(a) { a$missIdx <- c(-1L, 2L); a$nMiss <- 2L; a },               # negative
    function(a) { a$missIdx <- c(4L, 2L); a$nMiss <- 2L; a },                # unsorted
    function(a) { a$missIdx <- c(2L, 2L); a$nMiss <- 2L; a },                # repeated
    function(a) { a$missIdx <- c(NA, 2L); a$nMiss <- 2L; a },
    function(a) { a$missIdx <- seq_len(N) - 1L; a$nMiss <- N; a },           # nothing observed
    function(a) { a$missIdx <- c(0L, N - 1L); a$nMiss <- 2L; a },            # both ends: valid
    function(a) { a$missIdx <- c(1L, 3L); a$nMiss <- 5L; a },                # nMiss too large
    function(a) { a$missIdx <- c(1L, 3L, 5L); a$nMiss <- 1L; a },            # fewer used: valid
    function(a) { a$missIdx <- c(1L, 3L); a$nMiss <- -2L; a }))
  if (looped) opts <- c(opts, list(
    # a["name"] <- list(NULL) keeps the argument; a$name <- NULL would drop
    # it, and .Call would hand the routine one argument too few.
    function(a) { a$progressEvery <- sample(c(1L, -2L), 1)
                  a["progressFn"] <- sample(list("f", 1, NULL, globalenv()), 1); a },
    function(a) { a$progressEvery <- 1L; a$progressFn <- function(k) k
                  a["rho"] <- sample(list(NULL, "e", list(), 1), 1); a },
    function(a) { a$progressEvery <- 0L; a$progressFn <- "never called"; a$rho <- 1; a },
    function(a) { a$progressEvery <- 2L; a$progressFn <- function(k) stop("boom"); a },
    # A huge number of iterations: the allocation fails or, where it
    # succeeds, the progress function stops the run at the first sweep.
    function(a) { a$iterations <- .Machine$integer.max; a$progressEvery <- 1L
                  a$progressFn <- function(k) stop("boom"); a }))
  if (name %in% c("MCmargLogLikeAR_trendR", "MCAR_trend", "MCnullMargLogLikeAR_trend"))
    opts <- c(opts, list(
      function(a) { a$useLagMatrix <- -1L; a },
      function(a) { a$useLagMatrix <- 1L; a$lagMatrix <- integer(3); a },
      function(a) { a$useLagMatrix <- 2L; a$lagMatrix[] <- -3L; a },          # not a distance
      function(a) { a$useLagMatrix <- 1L; a$lagMatrix[] <- NA_integer_; a },
      function(a) { a$useLagMatrix <- 0L; a$lagMatrix <- 1.5; a },            # type still checked
      function(a) { if (!is.null(a$theta)) a$theta <- sample(c(1, -1, 2, NaN), 1); a }))
  if (name == "RgibbsTwoSampleAR_trend") opts <- c(opts, list(
    function(a) { a$nCoef <- sample(c(3L, 5L, 0L), 1); a },
    function(a) { a$X[2, 1] <- 2; a },                                       # column 0 not ones
    function(a) { a$X <- a$X[, 1:3]; a }))
  if (name == "RLogMeanExpLogs") opts <- c(opts, list(
    function(a) { a$count <- length(a$values) + 1L; a },
    function(a) { a$values <- c(-Inf, 1, 2); a$count <- 3L; a }))
  sample(opts, 1)[[1]](a)
}

fuzz_cases <- function(n, seed = 20240601) {
  set.seed(seed)
  lapply(seq_len(n), function(i) {
    name <- rel_entries[(i - 1) %% length(rel_entries) + 1]
    N <- sample(c(4L, 6L, 9L), 1)
    iterations <- sample(0:4, 1)
    miss <- if (runif(1) < 0.4 && name %in% rel_entries[c(1, 3)]) sort(sample(N, 2)) - 1L else integer(0)
    a <- rel_args(name, N = N, iterations = iterations, miss = miss)
    kinds <- rel_kinds[[name]]
    if (runif(1) < 0.3) {
      a <- fuzz_structured(name, a, N)
      what <- "structured"
    } else {
      targets <- sample(names(kinds), min(length(kinds), sample(1:3, 1, prob = c(0.6, 0.3, 0.1))))
      for (t in targets) {
        pool <- fuzz_pool(kinds[[t]], N)
        a[t] <- list(pool[[sample(length(pool), 1)]])
      }
      what <- paste(targets, collapse = ",")
    }
    # Every case passes the registered number of arguments (a wrong count
    # is refused by R itself, see test-reliability-edges.R).
    stopifnot(length(a) == length(kinds))
    list(name = name, args = a, what = what)
  })
}

# Messages that say what is wrong: the argument checks name the argument in
# backquotes; the rest are the library's covariance error, R's allocator
# and the progress functions of the cases themselves.
fuzz_clear <- function(msg) {
  grepl("`[A-Za-z0-9]+`", msg) ||
    grepl("^Nonzero info from dpotrf: Sigma matrix is not positive-definite$", msg) ||
    grepl("^cannot allocate vector of size", msg) ||
    msg %in% c("boom", "unused argument (k)", "unused argument (k)\n")
}

# Runs the cases one by one, writing the number of each case to `trace`
# before the call, and returns per case: outcome, message, whether the call
# left .Random.seed and y as they were.
fuzz_run <- function(cases, trace = NULL) {
  lapply(seq_along(cases), function(i) {
    k <- cases[[i]]
    if (!is.null(trace)) cat(i, "\n", file = trace, append = TRUE)
    set.seed(i)
    seed0 <- .Random.seed
    y0 <- unserialize(serialize(k$args$y, NULL))
    res <- tryCatch(suppressWarnings(rel_call(k$name, k$args)),
                    error = function(e) structure(conditionMessage(e), class = "fuzz_error"))
    err <- inherits(res, "fuzz_error")
    list(error = err, msg = if (err) unclass(res) else rel_shape(k$name, k$args, res),
         seedKept = identical(.Random.seed, seed0),
         yKept = !is.double(y0) || identical(k$args$y, y0))
  })
}

test_that("fuzzed calls of every entry point give a clear error or a well-formed result, never a crash", {
  nCases <- if (rel_memcheck()) 350L else 700L
  cases <- fuzz_cases(nCases)
  dir <- tempfile("quenby-fuzz-")
  dir.create(dir)
  saveRDS(cases, file.path(dir, "cases.rds"))
  trace <- file.path(dir, "trace.txt")
  t0 <- proc.time()[["elapsed"]]
  run <- rel_child(c(
    paste("fuzz_run <-", paste(deparse(fuzz_run), collapse = "\n")),
    paste("rel_call <-", paste(deparse(rel_call), collapse = "\n")),
    paste("rel_shape <-", paste(deparse(rel_shape), collapse = "\n")),
    sprintf("cases <- readRDS(%s)", deparse(file.path(dir, "cases.rds"))),
    sprintf("out <- fuzz_run(cases, trace = %s)", deparse(trace)),
    sprintf("saveRDS(out, %s)", deparse(file.path(dir, "out.rds"))),
    "cat('FUZZ COMPLETE\\n')"), dir = dir, timeout = 300)
  elapsed <- proc.time()[["elapsed"]] - t0

  last <- if (file.exists(trace)) tail(readLines(trace), 1) else "none"
  crashed <- if (length(last) && last != "none") {
    k <- cases[[as.integer(last)]]
    sprintf("case %s (%s, %s)", last, k$name, k$what)
  } else "before the first case"
  expect(identical(run$status, 0L) && "FUZZ COMPLETE" %in% run$output,
         sprintf("the fuzz child ended with status %s after starting %s:\n%s",
                 format(run$status), crashed, paste(tail(run$output, 20), collapse = "\n")))
  skip_if_not(file.exists(file.path(dir, "out.rds")), "no fuzz results")
  out <- readRDS(file.path(dir, "out.rds"))
  expect_length(out, nCases)

  label <- function(i) sprintf("case %d %s [%s]: %s", i, cases[[i]]$name,
                               cases[[i]]$what, out[[i]]$msg)
  isErr <- vapply(out, `[[`, TRUE, "error")
  # Every error message says what was wrong.
  unclear <- which(isErr & !vapply(out, function(o) fuzz_clear(o$msg), TRUE))
  expect(length(unclear) == 0,
         paste(c("unclear error messages:", vapply(head(unclear, 10), label, "")),
               collapse = "\n"))
  # Every result has the right type, length and dimensions.
  bad <- which(!isErr & vapply(out, function(o) nzchar(o$msg), TRUE))
  expect(length(bad) == 0,
         paste(c("malformed results:", vapply(head(bad, 10), label, "")), collapse = "\n"))
  # A rejected argument is rejected before anything is drawn or written.
  checkErr <- which(isErr & vapply(out, function(o) grepl("`", o$msg), TRUE))
  touched <- checkErr[!vapply(out[checkErr], function(o) o$seedKept && o$yKept, TRUE)]
  expect(length(touched) == 0,
         paste(c("argument errors after a draw or a write to y:",
                 vapply(head(touched, 10), label, "")), collapse = "\n"))
  # The batch covers both outcomes at every entry point.
  byEntry <- split(isErr, vapply(cases, `[[`, "", "name"))
  expect_setequal(names(byEntry), rel_entries)
  for (e in names(byEntry)) {
    expect_true(any(byEntry[[e]]), label = paste(e, "has rejected cases"))
    expect_true(any(!byEntry[[e]]), label = paste(e, "has accepted cases"))
  }
  if (!rel_memcheck()) expect_lt(elapsed, 30)

  # Under valgrind the child is not traced: run the same cases here so that
  # the memory checker sees every read the library makes of odd input.
  if (rel_memcheck()) {
    inProcess <- fuzz_run(lapply(cases, function(k) {
      if (identical(k$args$iterations, .Machine$integer.max)) k$args$iterations <- 1L
      k
    }))
    expect_length(inProcess, nCases)
  }
})
