# Both samplers on a series of 100,000 observations (1,000 sweeps, missing
# values at both ends and in a run) in a child R process: the peak resident
# memory may grow by far less than one N x N matrix (80 GB here) would need.
# The figures are printed for the record.

test_that("the samplers on N = 100,000 stay within a few megabytes beyond the result", {
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status")
  skip_if(nzchar(Sys.getenv("QUENBY_MEMCHECK")),
          "peak memory means nothing under valgrind or the sanitizers")
  lib <- dirname(find.package("Quenby"))
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf('suppressPackageStartupMessages(library(Quenby, lib.loc = "%s"))', lib),
    'hwm <- function() {',
    '  s <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)',
    '  as.numeric(gsub("[^0-9]", "", s)) / 1024',
    '}',
    'N <- 100000L; iters <- 1000L',
    'set.seed(1); y <- cumsum(rnorm(N)) * 0.01 + rnorm(N) + 5',
    'x <- rep(c(-0.5, 0.5), each = N / 2)',
    'miss <- as.integer(c(0:4, 5000:5099, N - 1L))',
    'tm <- seq_len(N) - 1; ph <- as.numeric(tm >= N / 2)',
    'X <- cbind(1, ph, tm, ph * (tm - N / 2))',
    'yNA <- replace(y, miss + 1L, NA)',
    'invisible(gc()); h0 <- hwm()',
    't1 <- system.time(Quenby:::native_gibbs_level(yNA, y, x, 0.707, c(1, 1),',
    '  c(-0.2, 0.2), iters, 1L, 0.2))[[3]]',
    'h1 <- hwm()',
    't2 <- system.time(Quenby:::native_gibbs_trend(yNA, y, X, c(1, 0.5), c(1, 1),',
    '  c(-0.2, 0.5), c(-0.3, 0.4), iters, c(1L, 0L), 0.25))[[3]]',
    'h2 <- hwm()',
    'cat(h0, h1, h2, t1, t2, "\\n")'), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                 stdout = TRUE, stderr = TRUE)
  v <- suppressWarnings(as.numeric(strsplit(trimws(utils::tail(out, 1)), " +")[[1]]))
  expect_length(v, 5)
  expect_false(anyNA(v), label = paste(out, collapse = "\n"))
  growth <- max(v[2:3]) - v[1]
  message(sprintf("N = 100,000, 1,000 sweeps: peak RSS %.1f MB before, +%.1f MB after both samplers; %.2f s and %.2f s",
                  v[1], growth, v[4], v[5]))
  expect_lt(growth, 20)
})
