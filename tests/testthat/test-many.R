# Many series: tables by default, every failed case named, chunking that
# does not change the numbers.

many_fixture <- function() {
  set.seed(21)
  ok <- function(nb, n = 12) list(before = rnorm(nb), after = rnorm(n - nb) + 1)
  list(a = ok(5), flat = list(before = rep(1, 5), after = rep(1, 6)), b = ok(6),
       short = list(before = 1, after = c(2, 3, 4)), c = ok(7))
}

test_that("bad series are named with their reason and the others run on", {
  expect_warning(res <- bf_many_series(many_fixture()),
                 "2 of 5 series could not be analysed: flat \\(the series is constant.*short \\(the baseline phase has fewer than 2")
  expect_identical(unique(res$case), c("a", "flat", "b", "short", "c"))
  expect_match(res$error[res$case == "flat"], "the series is constant")
  expect_true(all(is.na(res$error[res$case %in% c("a", "b", "c")])))
  expect_null(attr(res, "fits"))
  one <- level_change_bf(many_fixture()$b$before, many_fixture()$b$after)$bf
  got <- res[res$case == "b", names(one)]
  rownames(got) <- NULL
  expect_equal(got, one)
})

test_that("chunks and kept fits do not change the tables", {
  s <- many_fixture()[c("a", "b", "c")]
  base <- bf_many_series(s, method = "mc", iterations = 50, seeds = 4)
  for (k in c(1, 2, 5)) {
    expect_equal(bf_many_series(s, method = "mc", iterations = 50, seeds = 4, chunk_size = k),
                 base, label = paste("chunk", k))
  }
  kept <- bf_many_series(s, method = "mc", iterations = 50, seeds = 4, keep_fits = TRUE)
  expect_identical(names(attr(kept, "fits")), c("a", "b", "c"))
  expect_s3_class(attr(kept, "fits")$b, "quenby_level")
  attr(kept, "fits") <- NULL
  expect_equal(kept, base)
  expect_error(bf_many_series(s, chunk_size = 0), "`chunk_size` must be a whole number")
})

many_short <- function(n, N = 12, seed = 5) {
  set.seed(seed)
  stats::setNames(lapply(seq_len(n), function(i)
    list(before = rnorm(N / 2), after = rnorm(N / 2) + 0.8)), paste0("s", seq_len(n)))
}

test_that("a future carries its own chunk and the settings only", {
  s <- many_short(400, N = 200)
  job <- many_prepare(s, "level", NULL, NULL, NULL, 1L, list(method = "mc"), FALSE,
                      chunk_size = 100)
  expect_length(job$chunks, 4L)
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  f <- many_future(many_job(job, job$chunks[[2]], many_cursor(1)), lazy = TRUE)
  sent <- length(serialize(list(f$expr, f$globals), NULL))
  own <- length(serialize(s[101:200], NULL))
  # about a quarter of the series, not all of them (nor the caller's frame)
  expect_lt(sent, own + 20000)
  expect_gt(sent, own * 0.9)
  expect_length(f$globals, 0L)
})

test_that("the table is the same on every backend, for any number of workers and chunks", {
  skip_if_not_installed("future")
  s <- c(many_short(9), list(bad = list(before = 1, after = c(2, 3))))
  run <- function(...) suppressWarnings(bf_many_series(s, seeds = 11, ...))
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  base <- list(gibbs = run(method = "gibbs", iterations = 60, chains = 2),
               mc = run(method = "mc", iterations = 60),
               quadrature = run())
  plans <- list(
    multisession_2 = function() future::plan(future::multisession, workers = 2),
    multicore_3 = function() future::plan(future::multicore, workers = 3),
    batchtools_local = function() future::plan(future.batchtools::batchtools_local),
    batchtools_multicore = function() future::plan(future.batchtools::batchtools_multicore,
                                                   workers = 2))
  if (!requireNamespace("future.batchtools", quietly = TRUE))
    plans <- plans[!grepl("batchtools", names(plans))]
  # Under the memory checks only the forked backend runs: the others start
  # fresh R processes that inherit the preloaded sanitizer runtimes, and a
  # failed batchtools job then calls `ps`, which deadlocks under them.
  if (nzchar(Sys.getenv("QUENBY_MEMCHECK")))
    plans <- plans["multicore_3"]
  withr_dir <- tempfile("future-")
  op <- options(future.cache.path = withr_dir)
  on.exit(options(op), add = TRUE)
  for (p in names(plans)) {
    plans[[p]]()
    for (k in list(NULL, 4L)) {
      label <- paste(p, "chunk", if (is.null(k)) "default" else k)
      expect_identical(run(method = "gibbs", iterations = 60, chains = 2, chunk_size = k),
                       base$gibbs, label = label)
      expect_identical(run(method = "mc", iterations = 60, chunk_size = k), base$mc,
                       label = label)
    }
    expect_identical(run(), base$quadrature, label = p)
  }
  unlink(withr_dir, recursive = TRUE)
  expect_match(base$gibbs$error[base$gibbs$case == "bad"], "fewer than 2")
  expect_identical(unique(base$gibbs$seed), 11)
})

test_that("one seed gives each series its own L'Ecuyer-CMRG stream; the session's state is kept", {
  s <- many_short(4)
  set.seed(99)
  before <- .Random.seed
  res <- suppressWarnings(
    bf_many_series(s, seeds = 2027, method = "gibbs", iterations = 80, chains = 2))
  expect_identical(.Random.seed, before)
  expect_identical(RNGkind()[1L], "Mersenne-Twister")
  # series 3 re-run alone on its stream: the state after set.seed(), moved on
  # to the next stream twice
  set.seed(2027, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion", sample.kind = "Rejection")
  for (k in 1:2) assign(".Random.seed", parallel::nextRNGStream(.Random.seed), globalenv())
  one <- suppressWarnings(level_change_bf(s$s3$before, s$s3$after, method = "gibbs",
                                          iterations = 80, chains = 2, progress = FALSE))
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  expect_identical(res$log_bf10[res$case == "s3"], one$bf$log_bf10)
  # the series' streams differ: no two series share draws
  expect_false(anyDuplicated(res$log_bf10[res$test == "effect"]) > 0)
  # a session without a random state is left without one
  rm(".Random.seed", envir = globalenv())
  bf_many_series(s[1:2], method = "mc", iterations = 30)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  set.seed(1)
})

test_that("unknown or unnamed further arguments stop before any series runs", {
  s <- many_fixture()
  cases <- list(
    misspelt = list(list(iteratons = 50), "unknown argument of bf_many_series\\(\\): `iteratons` \\(did you mean `iterations`\\?\\).*level_change_bf\\(\\)"),
    two = list(list(metod = "mc", zzz = 1), "unknown arguments .*`metod`.*`zzz`"),
    trend_only = list(list(prior_scale_slope = 1), "`prior_scale_slope`.*level_change_bf"),
    unnamed = list(list("level", NULL, NULL, NULL, 1L, 50), "must be named: 1 unnamed"),
    series_part = list(list(after = 1:3), "`after` of each series comes from `series`"))
  for (nm in names(cases)) {
    expect_error(do.call(bf_many_series, c(list(s), cases[[nm]][[1]])), cases[[nm]][[2]],
                 label = nm)
  }
  # R's partial matching still holds, and the trend model's own arguments pass
  expect_identical(bf_many_series(s[c("a", "c")], meth = "mc", iter = 40, seeds = 3),
                   bf_many_series(s[c("a", "c")], method = "mc", iterations = 40, seeds = 3))
  expect_no_error(bf_many_series(s["a"], model = "trend", prior_scale_slope = 1))
})

test_that("chunks balance the estimated cost over the workers", {
  cost <- seq(0.01, 1, length.out = 100)
  ch <- many_chunks(cost, workers = 2)
  expect_identical(unlist(ch), 1:100)
  load <- vapply(ch, function(i) sum(cost[i]), 0)
  expect_length(ch, 8L)
  expect_lt(max(load) / min(load), 1.2)
  expect_length(many_chunks(rep(0.001, 100), workers = 8), 8L)   # too little work for more
  expect_length(many_chunks(rep(0.01, 1000), workers = 4), 16L)   # enough for four each
  expect_length(many_chunks(rep(1, 1000), workers = Inf), 17L)    # a minute per job
  expect_length(many_chunks(rep(1, 3), workers = 8), 3L)
  expect_identical(many_chunks(rep(1, 5), chunk_size = 2), list(1:2, 3:4, 5L))
  # a long series costs more than a short one, gibbs more than quadrature
  s <- list(list(before = 1:10, after = 1:10), list(before = 1:1000, after = 1:1000))
  expect_gt(diff(many_cost(s, "level", list())), 0)
  expect_gt(many_cost(s, "level", list(method = "gibbs"))[1], many_cost(s, "level", list())[1])
})

test_that("chunks launched later hold less, so that all end together", {
  cost <- rep(1e-3, 200)
  cut <- function(delta, K = 8L) {
    from <- 1L
    out <- list()
    for (k in seq_len(K)) {
      out[[k]] <- many_next_chunk(cost, from, K - k + 1L, delta)
      from <- out[[k]][length(out[[k]])] + 1L
    }
    out
  }
  # launches of 2 ms: chunk k starts after k launches and ends with the others
  ch <- cut(2e-3)
  expect_identical(unlist(ch), 1:200)
  expect_identical(lengths(ch), c(32L, 30L, 28L, 26L, 24L, 22L, 20L, 18L))
  ends <- seq_along(ch) * 2e-3 + vapply(ch, function(i) sum(cost[i]), 0)
  expect_lt(diff(range(ends)), 1e-3)
  # free launches: equal chunks; launches dearer than the work: the first
  # chunk at most twice its share, every later one still a series
  expect_identical(lengths(cut(0)), rep(25L, 8L))
  slow <- cut(10)
  expect_identical(unlist(slow), 1:200)
  expect_identical(lengths(slow)[1:2], c(50L, 43L))
  expect_gte(min(lengths(slow)), 1L)
  # unequal costs: shares by cost, not by count
  mixed <- many_next_chunk(c(rep(1e-3, 10), rep(1e-2, 10)), 1L, 2L, 0)
  expect_identical(mixed, 1:15)
})

test_that("an interrupted call stops its chunks, so the next one starts on idle workers", {
  skip_if_not_installed("callr")
  skip_if(nzchar(Sys.getenv("QUENBY_MEMCHECK")),
          "worker processes under the memory checks (timing of R-level orchestration)")
  skip_if_not_installed("future")
  child <- function(lib) {
    .libPaths(c(lib, .libPaths()))
    library(Quenby)
    future::plan(future::multisession, workers = 2)
    set.seed(3)
    s <- lapply(1:40, function(i) list(before = rnorm(1000), after = rnorm(1000) + 0.3))
    invisible(bf_many_series(s[1:2], method = "mc", iterations = 50))
    message("started")
    # two chunks of 20 series of about a quarter of a second each
    out <- tryCatch(suppressWarnings(bf_many_series(s, method = "mc", iterations = 10000,
                                                    chunk_size = 20)),
                    interrupt = function(e) "interrupted")
    t1 <- Sys.time()
    nxt <- suppressWarnings(bf_many_series(s[1:2], method = "mc", iterations = 50))
    list(out = if (is.character(out)) out else "finished",
         next_call = as.numeric(Sys.time() - t1, units = "secs"), rows = nrow(nxt))
  }
  lib <- dirname(system.file(package = "Quenby"))
  p <- callr::r_bg(child, list(lib = lib), stderr = "2>&1", stdout = "|")
  on.exit(p$kill(), add = TRUE)
  seen <- character()
  while (p$is_alive() && !any(grepl("started", seen))) {
    p$poll_io(5000)
    seen <- c(seen, p$read_output_lines())
  }
  Sys.sleep(1)
  p$interrupt()
  p$wait(60000)
  said <- c(seen, p$read_all_output_lines())
  res <- p$get_result()
  expect_identical(res$out, "interrupted")
  expect_true(any(grepl("interrupted: waiting for 2 running chunks to stop after the current series",
                        said, fixed = TRUE)))
  # left running, the two chunks would hold the workers for about 4 more
  # seconds; stopped, they end after their current series
  expect_lt(res$next_call, 2)
  expect_identical(res$rows, 2L)
})
