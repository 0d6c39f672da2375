# The dense algorithm as a second library: the sources of the commit that
# precedes the banded precision (d840607) are taken with `git archive` from
# the repository these tests live in, compiled with R CMD SHLIB into
# QuenbyDense.so and loaded under that name, so the same entry points can be
# called side by side with PACKAGE = "QuenbyDense". Skips (once per session)
# when git, the commit or a compiler is not available, e.g. under R CMD check.

bd_env <- new.env(parent = emptyenv())
bd_dense_commit <- "d840607"

bd_dense <- function() {
  if (isTRUE(bd_env$loaded)) return(invisible(TRUE))
  if (!is.null(bd_env$failed)) testthat::skip(bd_env$failed)
  fail <- function(why) {
    bd_env$failed <- paste("dense baseline library not available:", why)
    testthat::skip(bd_env$failed)
  }
  git <- Sys.which("git")
  if (!nzchar(git)) fail("no git")
  root <- normalizePath(testthat::test_path("..", ".."), mustWork = FALSE)
  ok <- suppressWarnings(system2(git, c("-C", shQuote(root), "cat-file", "-e",
                                        paste0(bd_dense_commit, "^{commit}")),
                                 stdout = FALSE, stderr = FALSE))
  if (!identical(ok, 0L)) fail(paste("commit", bd_dense_commit, "not in", root))
  dir <- tempfile("quenby-dense-")
  dir.create(dir)
  tarball <- file.path(dir, "src.tar")
  st <- suppressWarnings(system2(git, c("-C", shQuote(root), "archive", "-o",
                                        shQuote(tarball), bd_dense_commit, "src"),
                                 stdout = FALSE, stderr = FALSE))
  if (!identical(st, 0L)) fail("git archive failed")
  utils::untar(tarball, exdir = dir)
  src <- file.path(dir, "src")
  files <- list.files(src, pattern = "[.]cpp$", recursive = TRUE)
  owd <- setwd(src)
  on.exit(setwd(owd))
  log <- suppressWarnings(system2(
    file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", "QuenbyDense.so", files),
    stdout = TRUE, stderr = TRUE, env = "MAKEFLAGS=-j4"))
  so <- file.path(src, "QuenbyDense.so")
  if (!file.exists(so)) fail(paste(c("build failed", utils::tail(log, 5)), collapse = "\n"))
  dyn.load(so)
  bd_env$loaded <- TRUE
  invisible(TRUE)
}

# .Call of an entry point in the installed library or in the dense baseline;
# y is copied first, and the copy (written in place by the samplers) is
# returned with the result and the generator state after the call.
bd_run <- function(pkg, entry, args, seed) {
  y <- args[[1]] + 0
  args[[1]] <- y
  set.seed(seed)
  res <- do.call(.Call, c(list(entry), unname(args), list(PACKAGE = pkg)))
  list(res = res, y = y, seed = .Random.seed)
}

# The same call in the installed library and in the dense baseline: equal
# results and y to tol, the identical generator state.
bd_expect_same <- function(entry, args, seed, tol, label) {
  got <- bd_run("Quenby", entry, args, seed)
  ref <- bd_run("QuenbyDense", entry, args, seed)
  testthat::expect_equal(got$res, ref$res, tolerance = tol, label = label)
  testthat::expect_equal(got$y, ref$y, tolerance = tol, label = paste(label, "y"))
  testthat::expect_identical(got$seed, ref$seed, label = paste(label, ".Random.seed"))
}

# Largest relative difference, elementwise, with a floor on the scale so that
# values near 0 are compared absolutely.
bd_relerr <- function(a, b, floor = 1) {
  a <- unlist(a); b <- unlist(b)
  stopifnot(length(a) == length(b))
  if (!length(a)) return(0)
  max(abs(a - b) / pmax(abs(b), floor))
}

# Time points: increasing with unequal gaps, including long ones.
bd_times <- function(N, seed) {
  set.seed(seed)
  cumsum(c(0, sample(c(1L, 1L, 1L, 2L, 3L, 7L), N - 1, replace = TRUE)))
}

bd_lag <- function(times) {
  lag <- abs(outer(times, times, "-"))
  storage.mode(lag) <- "integer"
  lag
}

# A series of length N with AR(1) errors (autocorrelation theta) on a mean.
bd_ar1 <- function(N, theta, seed) {
  set.seed(seed)
  e <- numeric(N)
  e[1] <- rnorm(1, sd = 1 / sqrt(1 - theta^2))
  for (i in seq_len(N)[-1]) e[i] <- theta * e[i - 1] + rnorm(1)
  e
}

# Missing positions (0-based) at both ends and in runs, plus random singles.
bd_missing <- function(N, seed) {
  set.seed(seed)
  runStart <- sample(3:(N - 6), 1)
  as.integer(sort(unique(c(0L, 1L, N - 1L, runStart + 0:2,
                            sample(2:(N - 2), 2)))))
}
