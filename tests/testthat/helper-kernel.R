# The plain kernel routines are reached through a small test-only shim
# (shim/kernel_shim.c) that wraps them for .Call. It is compiled here with
# R CMD SHLIB into tempdir() and linked against the installed Quenby.so by
# its full path, so the routines run as the models call them, with R's own
# generator, error mechanism and printing.

kt_env <- new.env(parent = emptyenv())

# Compiles and loads the shim once per session; skips when there is no
# compiler. Returns the loaded DLL.
kt_shim <- function() {
  if (!is.null(kt_env$dll)) return(kt_env$dll)
  if (!is.null(kt_env$failed)) testthat::skip(kt_env$failed)
  r <- file.path(R.home("bin"), "R")
  cc <- suppressWarnings(tryCatch(
    system2(r, c("CMD", "config", "CC"), stdout = TRUE, stderr = FALSE),
    error = function(e) ""))
  cc1 <- strsplit(trimws(paste(cc, collapse = " ")), "[[:space:]]+")[[1]][1]
  if (is.na(cc1) || !nzchar(Sys.which(cc1))) {
    kt_env$failed <- "no C compiler available for the kernel shim"
    testthat::skip(kt_env$failed)
  }
  src <- testthat::test_path("shim", "kernel_shim.c")
  lib <- system.file("libs", "Quenby.so", package = "Quenby")
  if (!nzchar(lib)) stop("installed Quenby.so not found")
  dir <- tempfile("quenby-kernel-shim-")
  dir.create(dir)
  file.copy(src, dir)
  so <- file.path(dir, "kernel_shim.so")
  log <- suppressWarnings(system2(
    r, c("CMD", "SHLIB", "-o", shQuote(so), shQuote(file.path(dir, "kernel_shim.c"))),
    stdout = TRUE, stderr = TRUE, env = paste0("PKG_LIBS=", shQuote(lib))))
  if (!file.exists(so))
    stop("building the kernel shim failed:\n", paste(log, collapse = "\n"))
  kt_env$dll <- dyn.load(so)
  kt_env$dll
}

# .Call of shim routine `name` ("LogOnePlusX" calls shim_LogOnePlusX).
kt <- function(name, ...) {
  dll <- kt_shim()
  .Call(getNativeSymbolInfo(paste0("shim_", name), dll), ...)
}

# ---------------------------------------------------------------------------
# Plain R re-computations of the log-space routines, operation for operation,
# so that the kernel's results can be compared bit for bit.
# ---------------------------------------------------------------------------

kt_log1px <- function(x) {
  vapply(x, function(x) {
    if (x <= -1) stop("Attempt to compute log(1+x) on x<=-1!")
    if (abs(x) > 0.375) return(log(x + 1))
    u <- x / (2 + x)
    w <- u * u
    P <- ((-0.0178874546012214 * w + 0.405303492862024) * w - 1.29418923021993) * w + 1
    Q <- w * ((-0.0845104217945565 * w + 0.747811014037616) * w - 1.62752256355323) + 1
    (u + u) * (P / Q)
  }, numeric(1))
}

kt_log1pexpx <- function(x) {
  vapply(x, function(x) {
    if (x > 36.04365338911715) return(x)
    if (x > -1.3862943611198906) return(log(exp(x) + 1))
    kt_log1px(exp(x))
  }, numeric(1))
}

kt_logsum <- function(v) {
  s <- v[1]
  for (k in seq_along(v)[-1]) s <- s + kt_log1pexpx(v[k] - s)
  s
}

# ---------------------------------------------------------------------------
# Fixtures
# ---------------------------------------------------------------------------

# A symmetric positive-definite n x n matrix.
kt_spd <- function(n, seed = 1) {
  set.seed(seed)
  M <- matrix(rnorm(n * n), n)
  crossprod(M) + diag(n)
}

# A with its strict lower triangle replaced by `value`.
kt_garbage_lower <- function(A, value = 1e6) {
  A[lower.tri(A)] <- value
  A
}

kt_garbage_upper <- function(A, value = 1e6) {
  A[upper.tri(A)] <- value
  A
}
