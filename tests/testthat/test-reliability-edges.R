# Reliability at the edges: registered entry points, log-space sums of
# nothing, Monte Carlo over priors that put their mass at theta = 1, time
# spans of any size, and sampling errors that say when they cannot be
# estimated.

# ---------------------------------------------------------------------------
# Registered .Call entry points
# ---------------------------------------------------------------------------

# The .Call sites of the package's functions: routine name and the number of
# arguments passed (PACKAGE = left out), from the functions' bodies. A site
# choosing between two routines (if (...) "a" else "b") counts for both.
edge_call_sites <- function() {
  ns <- asNamespace("Quenby")
  sites <- list()
  walk <- function(e) {
    if (is.call(e)) {
      if (identical(e[[1L]], as.name(".Call"))) {
        args <- as.list(e)[-1L]
        nm <- names(args)
        n <- length(args) - sum(nm %in% "PACKAGE")
        first <- args[[1L]]
        routines <- if (is.character(first)) first
                    else Filter(is.character, as.list(first))
        for (r in unlist(routines)) sites[[length(sites) + 1L]] <<- list(name = r, n = n - 1L)
      }
      for (a in as.list(e)[-1L]) if (!missing(a)) walk(a)
    }
  }
  for (f in ls(ns, all.names = TRUE)) {
    fn <- get(f, envir = ns)
    if (is.function(fn) && !is.primitive(fn)) walk(body(fn))
  }
  sites
}

test_that("every .Call entry point is registered with the count its R wrapper passes", {
  reg <- getDLLRegisteredRoutines("Quenby")$.Call
  counts <- vapply(reg, function(r) r$numParameters, 0L)
  names(counts) <- vapply(reg, function(r) r$name, "")
  sites <- edge_call_sites()
  called <- vapply(sites, `[[`, "", "name")
  # every routine the package calls is registered, with the count it passes
  expect_true(length(sites) >= length(counts))
  for (s in sites) {
    expect_true(s$name %in% names(counts), label = paste(s$name, "is registered"))
    expect_identical(counts[[s$name]], as.integer(s$n), label = paste("count of", s$name))
  }
  # and every registered routine is one the package calls
  expect_setequal(names(counts), unique(called))
})

test_that("a call by name with a wrong number of arguments is an R error, not a crash", {
  reg <- getDLLRegisteredRoutines("Quenby")$.Call
  for (r in reg) {
    n <- r$numParameters
    for (k in unique(c(0L, n - 1L, n + 1L))) {
      args <- rep(list(NULL), k)
      expect_error(do.call(.Call, c(list(r$name), args, list(PACKAGE = "Quenby"))),
                   sprintf("Incorrect number of arguments \\(%d\\), expecting %d for '%s'",
                           k, n, r$name), label = sprintf("%s with %d arguments", r$name, k))
    }
  }
  # the case that crashed R: the count of RLogMeanExpLogs left out
  expect_error(.Call("RLogMeanExpLogs", c(-1, -2, -3), PACKAGE = "Quenby"),
               "Incorrect number of arguments")
})

test_that("the entry points are still found by name, and the plain routines by dynamic lookup", {
  # by name without PACKAGE, through the registered symbol and by its address
  expect_identical(.Call("RLogMeanExpLogs", c(0, 0), 2L), 0)
  sym <- getNativeSymbolInfo("RLogMeanExpLogs", "Quenby")
  expect_identical(.Call(sym, c(0, 0), 2L), 0)
  expect_identical(.Call(sym$address, c(0, 0), 2L), 0)
  # a plain routine of the C interface is not registered but still found
  expect_true(is.loaded("logSumExpLogs", PACKAGE = "Quenby"))
  expect_s3_class(getNativeSymbolInfo("logSumExpLogs", "Quenby"), "NativeSymbolInfo")
  expect_true(getLoadedDLLs()[["Quenby"]][["dynamicLookup"]])
})

# ---------------------------------------------------------------------------
# Log-space sums of nothing
# ---------------------------------------------------------------------------

test_that("log means of all -Inf values are -Inf, and leading -Inf values add nothing", {
  cases <- list(
    all_minus_inf  = list(v = c(-Inf, -Inf, -Inf), want = -Inf),
    one_minus_inf  = list(v = -Inf,                want = -Inf),
    leading        = list(v = c(-Inf, 1),          want = 1 - log(2)),
    two_leading    = list(v = c(-Inf, -Inf, 0, 0), want = log(2) - log(4)),
    inf_in_between = list(v = c(-Inf, 2, -Inf, 2), want = 2 + log(2) - log(4)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_equal(native_log_mean_exp(cs$v), cs$want, tolerance = 1e-15, label = nm)
  }
})

test_that("the trend Monte Carlo estimate is the log mean of its draws when a draw has likelihood 0", {
  # A slope scale whose square is near the largest double: g3 = 1 /
  # rgamma(1/2, 2 / r^2) overflows to Inf in about half of the draws, where
  # the models with the slope change have likelihood 0 (-Inf); at this seed
  # the first two draws do.
  N <- 12L
  X <- rel_design(N)
  y <- rel_series(N)
  set.seed(4)
  r <- native_mcar_trend(y, X[, c(1, 3)], X[, c(2, 4)], NULL, c(2, 3), c(1, 1e154), 6L)
  expect_identical(unname(r$draws["full", 1:2]), c(-Inf, -Inf))
  expect_true(all(is.finite(r$draws["level_only", ])))
  want <- apply(r$draws, 1, function(l) {
    m <- max(l)
    m + log(mean(exp(l - m)))
  })
  expect_false(anyNA(r$estimates))
  expect_equal(r$estimates, want, tolerance = 1e-13)
})

# ---------------------------------------------------------------------------
# Monte Carlo over priors with their mass at theta = 1
# ---------------------------------------------------------------------------

# The value and the warnings of an expression (the warnings muffled).
edge_warnings <- function(expr) {
  w <- character(0)
  value <- withCallingHandlers(expr, warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = w)
}

# One Monte Carlo term of the level model (native_mc_level_draws) at (g,
# theta), densely: the intercept and the scale integrated out, without the
# common Gamma term; at theta = 1 its limit, the model of the differences
# y_k - y_(k-1) ~ N(delta (x_k - x_(k-1)), sig2 gap_k) with no intercept.
edge_mc_term <- function(y, x, times, g, theta, effect = TRUE) {
  N <- length(y)
  nh <- (N - 1) / 2
  if (theta == 1) {
    d <- diff(y)
    dx <- diff(x)
    V <- diag(diff(times), N - 1L)
    if (effect) V <- V + g * tcrossprod(dx)
    U <- chol(V)
    r <- backsolve(U, d, transpose = TRUE)
    return(-nh * log(sum(r^2)) - sum(log(diag(U))))
  }
  lag <- abs(outer(times, times, "-"))
  Sigma <- theta^lag / (1 - theta^2)
  if (effect) rel_trendLogML(y, rep(1, N), Sigma, matrix(x), matrix(g)) - lgamma(nh)
  else rel_trendLogML(y, rep(1, N), Sigma) - lgamma(nh)
}

test_that("mc draws (g, theta) as before and takes a theta of exactly 1 at its limit", {
  N <- 14L
  times <- c(0:5, 8:13, 15, 16)
  x <- rep(c(-0.5, 0.5), each = 7)
  y <- rel_series(N, seed = 3)
  lag <- abs(outer(times, times, "-"))
  cases <- list(ordinary = c(2, 3), at_one = c(1, 0.05), both_ends = c(0.02, 0.02))
  for (nm in names(cases)) {
    shape <- cases[[nm]]
    set.seed(11)
    d <- native_mc_level_draws(y, lag, x, 0.7, shape, 40L)
    seed_after <- rel_seed()
    # the same stream drawn in R, in the library's order
    set.seed(11)
    draws <- t(replicate(40L, c(g = 1 / rgamma(1, shape = 0.5, scale = 2 / 0.7^2),
                                theta = rbeta(1, shape[1], shape[2]))))
    expect_identical(rel_seed(), seed_after, label = paste(nm, ": .Random.seed"))
    if (nm != "ordinary") expect_true(any(draws[, "theta"] == 1), label = paste(nm, "draws 1"))
    want <- t(apply(draws, 1, function(p)
      c(edge_mc_term(y, x, times, p[["g"]], p[["theta"]]),
        edge_mc_term(y, x, times, p[["g"]], p[["theta"]], effect = FALSE))))
    # theta within 1e-9 of 1 leaves the dense form ill-conditioned
    ok <- draws[, "theta"] == 1 | draws[, "theta"] < 1 - 1e-9
    expect_true(all(is.finite(d)), label = paste(nm, ": finite terms"))
    expect_equal(unname(d[ok, ]), unname(want[ok, ]), tolerance = 1e-8,
                 label = paste(nm, ": terms"))
  }
})

test_that("mc with priors that pin theta near 1 or 0 agrees with quadrature", {
  set.seed(21)
  y <- 1 + 0.9 * rep(0:1, each = 20) + ar1_errors(40, 0.5)
  for (shape in list(c(1, 0.05), c(1, 0.01), c(0.02, 0.02))) {
    # (the quadrature may stop short of rel_tol at such shapes, saying so:
    # its bound enters the tolerance)
    q <- edge_warnings(level_change_bf(y[1:20], y[21:40], theta_shape = shape,
                                       progress = FALSE))$value
    qt <- edge_warnings(trend_change_bf(y[1:20], y[21:40], theta_shape = shape,
                                        progress = FALSE))$value
    set.seed(8)
    m <- edge_warnings(level_change_bf(y[1:20], y[21:40], theta_shape = shape,
                                       method = "mc", iterations = 20000L, progress = FALSE))
    set.seed(8)
    mt <- edge_warnings(trend_change_bf(y[1:20], y[21:40], theta_shape = shape,
                                        method = "mc", iterations = 20000L, progress = FALSE))
    lab <- paste(shape, collapse = ", ")
    expect_true(all(is.finite(m$value$bf$log_bf10)), label = paste(lab, ": level mc finite"))
    expect_true(all(is.finite(mt$value$bf$log_bf10)), label = paste(lab, ": trend mc finite"))
    # within 4 of its errors, unless it warns that they do not hold
    if (!length(m$warnings))
      expect_lt(abs(m$value$bf$log_bf10[1] - q$bf$log_bf10[1]),
                4 * sqrt(m$value$bf$se_log_bf[1]^2 + q$bf$se_log_bf[1]^2))
    rows <- match(mt$value$bf$test, qt$bf$test)
    off <- abs(mt$value$bf$log_bf10 - qt$bf$log_bf10[rows]) /
      sqrt(mt$value$bf$se_log_bf^2 + qt$bf$se_log_bf[rows]^2)
    if (!length(mt$warnings)) expect_lt(max(off), 4, label = paste(lab, ": trend mc off by"))
    else expect_match(mt$warnings, "cannot be trusted|does not hold", all = TRUE)
  }
})
