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

# The wrapper `fn` of R/native.R with its .Call sent to the DLL `pkg`
# (the dense baseline has the same entry points).
bd_on <- function(fn, pkg) {
  if (identical(pkg, "Quenby")) return(fn)
  env <- new.env(parent = environment(fn))
  env$.Call <- function(.NAME, ..., PACKAGE) base::.Call(.NAME, ..., PACKAGE = pkg)
  environment(fn) <- env
  fn
}

# How the named argument lists of these tests reach each entry's wrapper.
# MCAR_trend's p1 and p3 are the library's squared scales.
bd_wrappers <- list(
  RgibbsTwoSampleAR = function(a, pkg)
    bd_on(native_gibbs_level, pkg)(replace(a$y, a$missIdx + 1L, NA), a$y, a$x,
                                   a$priorScale, c(a$shape1, a$shape2),
                                   c(a$lo, a$hi), a$iterations, a$lowerTail,
                                   a$proposalSd),
  RgibbsTwoSampleAR_trend = function(a, pkg) trd_call(a, pkg),
  RMCTwoSampleAR = function(a, pkg)
    bd_on(native_mc_level, pkg)(a$y, a$lag, a$x, a$scale, c(a$s1, a$s2), a$iterations),
  MCAR_trend = function(a, pkg)
    bd_on(native_mcar_trend, pkg)(a$y, a$Xflat, a$Xtested, if (a$useLag) a$lag,
                                  c(a$s1, a$s2), sqrt(c(a$p1, a$p3)), a$iterations))

# An entry point of the installed library or of the dense baseline through
# its wrapper: the result, the series after the call (samplers) and the
# generator state after it.
bd_run <- function(pkg, entry, args, seed) {
  set.seed(seed)
  res <- bd_wrappers[[entry]](args, pkg)
  list(res = res, y = if (is.list(res)) res$y, seed = .Random.seed)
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
  ar1_errors(N, theta)
}

# Missing positions (0-based) at both ends and in runs, plus random singles.
bd_missing <- function(N, seed) {
  set.seed(seed)
  runStart <- sample(3:(N - 6), 1)
  as.integer(sort(unique(c(0L, 1L, N - 1L, runStart + 0:2,
                            sample(2:(N - 2), 2)))))
}
