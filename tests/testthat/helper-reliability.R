# Shared pieces of the reliability tests (fuzzed input, interrupt and error
# safety, numerical robustness): valid argument lists for every .Call entry
# point, a runner for child R processes, memory and seed probes, and a dense
# re-computation of the trend model's closed-form marginal likelihoods.

# Set by tools/check-memory.sh: the suite runs under valgrind or the
# sanitizers, where timings and the process's memory say nothing.
rel_memcheck <- function() nzchar(Sys.getenv("QUENBY_MEMCHECK"))

rel_seed <- function() get(".Random.seed", envir = globalenv())

rel_call <- function(name, args) {
  do.call(.Call, c(list(name), unname(args), list(PACKAGE = "Quenby")), quote = TRUE)
}

# The same call through the entry's wrapper in R/native.R (the results in
# the wrapper's shape). MCAR_trend's priorScale1 and priorScale3 are the
# library's squared scales.
rel_native <- function(name, a) {
  progress <- if (!is.null(a$progressEvery) && a$progressEvery != 0L)
    list(every = function(n) a$progressEvery, fn = a$progressFn, env = a$rho)
  yNA <- if (!is.null(a$missIdx)) replace(a$y, a$missIdx + 1L, NA)
  lag <- if (isTRUE(a$useLagMatrix != 0L)) a$lagMatrix
  switch(name,
    RgibbsTwoSampleAR = native_gibbs_level(
      yNA, a$y, a$x, a$priorScale, c(a$thetaShape1, a$thetaShape2),
      c(a$intervalLo, a$intervalHi), a$iterations, a$lowerTail, a$proposalSd,
      progress),
    RgibbsTwoSampleAR_trend = native_gibbs_trend(
      yNA, a$y, a$X, c(a$priorScale1, a$priorScale3),
      c(a$thetaShape1, a$thetaShape2), c(a$intervalLo1, a$intervalHi1),
      c(a$intervalLo3, a$intervalHi3), a$iterations,
      c(a$lowerTail1, a$lowerTail3), a$proposalSd, progress),
    RMCTwoSampleAR = native_mc_level(a$y, a$lagMatrix, a$x, a$priorScale,
                                     c(a$thetaShape1, a$thetaShape2), a$iterations),
    MCmargLogLikeAR_trendR = unname(native_marglik_trend(
      a$theta, a$g1, a$g3, a$y, a$Xflat, a$Xtested, lag,
      c(a$thetaShape1, a$thetaShape2), c(a$priorScale1, a$priorScale3))),
    MCAR_trend = native_mcar_trend(
      a$y, a$Xflat, a$Xtested, lag, c(a$thetaShape1, a$thetaShape2),
      sqrt(c(a$priorScale1, a$priorScale3)), a$iterations, progress),
    MCnullMargLogLikeAR_trend = native_null_trend(
      a$theta, a$y, a$Xflat, lag, c(a$thetaShape1, a$thetaShape2)),
    RLogMeanExpLogs = native_log_mean_exp(a$values, a$count),
    stop("unknown entry point ", name))
}

# Resident set size of this process in kB (Linux), NA elsewhere.
rel_rss_kb <- function() {
  f <- "/proc/self/status"
  if (!file.exists(f)) return(NA_real_)
  l <- grep("^VmRSS:", readLines(f), value = TRUE)
  if (!length(l)) return(NA_real_)
  as.numeric(sub("^VmRSS:[[:space:]]*([0-9]+).*", "\\1", l))
}

# Cells in use after a full collection.
rel_cells <- function() {
  g <- gc(full = TRUE)
  c(Ncells = g[1, 1], Vcells = g[2, 1])
}

# ---------------------------------------------------------------------------
# Data and valid argument lists, named and in .Call order
# ---------------------------------------------------------------------------

# A series with AR(1) errors around a level change half way, drawn from its
# own seed; the caller's random stream is left where it was.
rel_series <- function(N, theta = 0.4, seed = 1) {
  old <- if (exists(".Random.seed", envir = globalenv())) rel_seed()
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  2 + 0.8 * (seq_len(N) > N / 2) + ar1_errors(N, theta)
}

# The four-column trend design: intercept, level change, time, trend change.
rel_design <- function(N) trd_design(N)

rel_lag <- function(N) {
  lag <- abs(outer(seq_len(N), seq_len(N), "-"))
  storage.mode(lag) <- "integer"
  lag
}

rel_entries <- c("RgibbsTwoSampleAR", "RMCTwoSampleAR", "RgibbsTwoSampleAR_trend",
                 "MCmargLogLikeAR_trendR", "MCAR_trend",
                 "MCnullMargLogLikeAR_trend", "RLogMeanExpLogs")

# How each argument is read (see the entry points' headers): int (coerced to
# one integer), real (coerced to one double), first (first element of a
# double vector), rarr / iarr (double / integer array), fn, env.
rel_kinds <- list(
  RgibbsTwoSampleAR = c(y = "rarr", N = "int", x = "rarr", priorScale = "real",
                        thetaShape1 = "real", thetaShape2 = "real",
                        intervalLo = "first", intervalHi = "first",
                        iterations = "int", lowerTail = "int",
                        proposalSd = "real", missIdx = "iarr", nMiss = "int",
                        progressEvery = "int", progressFn = "fn", rho = "env"),
  RMCTwoSampleAR = c(y = "rarr", N = "int", lagMatrix = "iarr", x = "rarr",
                     priorScale = "real", thetaShape1 = "real",
                     thetaShape2 = "real", iterations = "int"),
  RgibbsTwoSampleAR_trend = c(y = "rarr", N = "int", X = "rarr", nCoef = "int",
                              priorScale1 = "real", priorScale3 = "real",
                              thetaShape1 = "real", thetaShape2 = "real",
                              intervalLo1 = "first", intervalHi1 = "first",
                              intervalLo3 = "first", intervalHi3 = "first",
                              iterations = "int", lowerTail1 = "int",
                              lowerTail3 = "int", proposalSd = "real",
                              missIdx = "iarr", nMiss = "int",
                              progressEvery = "int", progressFn = "fn",
                              rho = "env"),
  MCmargLogLikeAR_trendR = c(theta = "first", useLagMatrix = "int",
                             lagMatrix = "iarr", g1 = "first", g3 = "first",
                             y = "rarr", N = "int", thetaShape1 = "first",
                             thetaShape2 = "first", priorScale1 = "first",
                             priorScale3 = "first", Xflat = "rarr",
                             Xtested = "rarr"),
  MCAR_trend = c(y = "rarr", N = "int", useLagMatrix = "int", lagMatrix = "iarr",
                 thetaShape1 = "first", thetaShape2 = "first",
                 priorScale1 = "first", priorScale3 = "first", Xflat = "rarr",
                 Xtested = "rarr", iterations = "int", progressEvery = "int",
                 progressFn = "fn", rho = "env"),
  MCnullMargLogLikeAR_trend = c(theta = "first", useLagMatrix = "int",
                                lagMatrix = "iarr", y = "rarr", N = "int",
                                thetaShape1 = "first", thetaShape2 = "first",
                                Xflat = "rarr"),
  RLogMeanExpLogs = c(values = "rarr", count = "int"))

# Valid arguments of entry point `name` for a series of N values; miss are
# 0-based missing positions (samplers only), whose placeholders are 0.
rel_args <- function(name, N = 8L, iterations = 4L, miss = integer(0),
                     y = rel_series(N), progressEvery = 0L, progressFn = NULL,
                     rho = globalenv()) {
  N <- as.integer(N)
  iterations <- as.integer(iterations)
  miss <- as.integer(miss)
  y[miss + 1L] <- 0
  X <- rel_design(N)
  x <- X[, 2] - 0.5
  switch(name,
    RgibbsTwoSampleAR = list(
      y = y, N = N, x = x, priorScale = 0.707, thetaShape1 = 1, thetaShape2 = 1,
      intervalLo = -0.2, intervalHi = 0.2, iterations = iterations,
      lowerTail = 1L, proposalSd = 0.25, missIdx = miss, nMiss = length(miss),
      progressEvery = progressEvery, progressFn = progressFn, rho = rho),
    RMCTwoSampleAR = list(
      y = y, N = N, lagMatrix = rel_lag(N), x = x, priorScale = 0.707,
      thetaShape1 = 1, thetaShape2 = 1, iterations = iterations),
    RgibbsTwoSampleAR_trend = list(
      y = y, N = N, X = X, nCoef = 4L, priorScale1 = 1, priorScale3 = 0.5,
      thetaShape1 = 1, thetaShape2 = 1, intervalLo1 = -0.2, intervalHi1 = 0.2,
      intervalLo3 = -0.2, intervalHi3 = 0.2, iterations = iterations,
      lowerTail1 = 1L, lowerTail3 = 0L, proposalSd = 0.25, missIdx = miss,
      nMiss = length(miss), progressEvery = progressEvery,
      progressFn = progressFn, rho = rho),
    MCmargLogLikeAR_trendR = list(
      theta = 0.3, useLagMatrix = 0L, lagMatrix = rel_lag(N), g1 = 1, g3 = 0.5,
      y = y, N = N, thetaShape1 = 1, thetaShape2 = 1, priorScale1 = 1,
      priorScale3 = 1, Xflat = X[, c(1, 3)], Xtested = X[, c(2, 4)]),
    MCAR_trend = list(
      y = y, N = N, useLagMatrix = 0L, lagMatrix = rel_lag(N), thetaShape1 = 2,
      thetaShape2 = 3, priorScale1 = 1, priorScale3 = 0.5, Xflat = X[, c(1, 3)],
      Xtested = X[, c(2, 4)], iterations = iterations,
      progressEvery = progressEvery, progressFn = progressFn, rho = rho),
    MCnullMargLogLikeAR_trend = list(
      theta = 0.3, useLagMatrix = 0L, lagMatrix = rel_lag(N), y = y, N = N,
      thetaShape1 = 2, thetaShape2 = 2, Xflat = X[, c(1, 3)]),
    RLogMeanExpLogs = list(values = y, count = N),
    stop("unknown entry point ", name))
}

# Checks a result of entry point `name` called with args: the right types,
# lengths and dimensions. Returns "" when well formed, else what is wrong.
rel_shape <- function(name, args, res) {
  asInt <- function(v) {
    if (is.atomic(v) && length(v) >= 1) suppressWarnings(as.integer(v[[1]]))
    else NA_integer_
  }
  isReal <- function(v, n) is.double(v) && length(v) == n && is.null(attributes(v))
  isMat <- function(v, nr, nc) {
    is.double(v) && identical(dim(v), c(as.integer(nr), as.integer(nc))) &&
      identical(names(attributes(v)), "dim")
  }
  isList <- function(v, n) is.list(v) && length(v) == n && is.null(attributes(v))
  ok <- switch(name,
    RgibbsTwoSampleAR = isList(res, 2) && isMat(res[[1]], 7, asInt(args$iterations)) &&
      isReal(res[[2]], 1),
    RgibbsTwoSampleAR_trend = isList(res, 3) &&
      isMat(res[[1]], 8, asInt(args$iterations)) && isMat(res[[2]], 1, 5) &&
      isReal(res[[3]], 2),
    MCAR_trend = isList(res, 2) && isReal(res[[1]], 3) &&
      isMat(res[[2]], 3, asInt(args$iterations)),
    MCmargLogLikeAR_trendR = isReal(res, 3),
    RMCTwoSampleAR = , MCnullMargLogLikeAR_trend = , RLogMeanExpLogs = isReal(res, 1))
  if (isTRUE(ok)) "" else paste("malformed result:", paste(utils::capture.output(str(res)), collapse = " "))
}

# ---------------------------------------------------------------------------
# Child R processes
# ---------------------------------------------------------------------------

# Runs the R code `lines` in a fresh Rscript with this session's library
# path, so that a crash there is seen here as a status. Returns the exit
# status, the output lines and the path of the work directory.
rel_child <- function(lines, dir = tempfile("quenby-rel-"), timeout = 120,
                      wait = TRUE) {
  dir.create(dir, showWarnings = FALSE)
  script <- file.path(dir, "child.R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(Quenby))", lines), script)
  out <- file.path(dir, "child.out")
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  if (!wait) {
    system2(rscript, c("--vanilla", shQuote(script)), stdout = out, stderr = out,
            wait = FALSE, env = libs)
    return(list(dir = dir, out = out))
  }
  status <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)),
                                     stdout = out, stderr = out, env = libs,
                                     timeout = timeout))
  list(status = status, output = if (file.exists(out)) readLines(out) else character(),
       dir = dir)
}

# ---------------------------------------------------------------------------
# Dense re-computation of the trend model's closed forms
# ---------------------------------------------------------------------------

# Log marginal density of y (without -((N-p)/2) log pi, p = ncol(Xflat))
# under y | sig2 ~ N(Xflat a + Xt b, sig2 (Sigma + Xt G Xt')), flat prior on
# a, 1/sig2 on sig2: generalised least squares on Xflat, so that a large
# common level of y is removed before any square is taken.
rel_trendLogML <- function(y, Xflat, Sigma, Xt = NULL, G = NULL) {
  N <- length(y)
  Xflat <- as.matrix(Xflat)
  V <- Sigma
  if (!is.null(Xt)) V <- V + Xt %*% G %*% t(Xt)
  U <- chol(V)
  Xw <- backsolve(U, Xflat, transpose = TRUE)
  yw <- backsolve(U, y, transpose = TRUE)
  fit <- qr(Xw)
  r <- qr.resid(fit, yw)
  nh <- (N - ncol(Xflat)) / 2
  lgamma(nh) - nh * log(sum(r^2)) - sum(log(diag(U))) -
    sum(log(abs(diag(qr.R(fit)))))
}

# The three values in the library's order (full, beta[1] only, beta[3] only).
rel_trendLogML3 <- function(y, Xflat, Xtested, Sigma, g1, g3) {
  c(rel_trendLogML(y, Xflat, Sigma, Xtested, diag(c(g1, g3))),
    rel_trendLogML(y, Xflat, Sigma, Xtested[, 1, drop = FALSE], matrix(g1)),
    rel_trendLogML(y, Xflat, Sigma, Xtested[, 2, drop = FALSE], matrix(g3)))
}

# The Monte Carlo estimate of the model without trend, drawing g and theta
# in the library's order; each conditional value is the same marginal with
# Xflat = 1 and Xt = x, without its Gamma term.
rel_notrendMC <- function(y, x, lag, priorScale, shape1, shape2, iterations) {
  N <- length(y)
  L <- vapply(seq_len(iterations), function(k) {
    g <- 1 / rgamma(1, shape = 0.5, scale = 2 / priorScale^2)
    theta <- rbeta(1, shape1, shape2)
    Sigma <- theta^lag / (1 - theta^2)
    Sigma[upper.tri(Sigma)] <- t(Sigma)[upper.tri(Sigma)]
    diag(Sigma) <- 1 / (1 - theta^2)
    rel_trendLogML(y, rep(1, N), Sigma, matrix(x), matrix(g)) - lgamma((N - 1) / 2)
  }, 0)
  m <- max(L)
  m + log(mean(exp(L - m)))
}
