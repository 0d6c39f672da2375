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

# ---------------------------------------------------------------------------
# Time spans of any size
# ---------------------------------------------------------------------------

test_that("trend gibbs across a gap of 1e6 to 1e12 time units agrees with quadrature", {
  set.seed(5)
  y <- 2 + 0.8 * rep(0:1, each = 20) + ar1_errors(40, 0.4)
  for (G in c(1e6, 1e12)) {
    tm <- c(1:20, G + 1:20)
    q <- trend_change_bf(y[1:20], y[21:40], time = tm, progress = FALSE)
    set.seed(1)
    g <- trend_change_bf(y[1:20], y[21:40], time = tm, method = "gibbs",
                         iterations = 4000L, progress = FALSE)
    rows <- c("level change", "slope change", "level & slope")
    gb <- g$bf[match(rows, g$bf$test), ]
    qb <- q$bf[match(rows, q$bf$test), ]
    # (a slope log BF of 87 with an error of 1.7e5 at G = 1e6 before; the
    # Cholesky of the coefficients' precision failed at G = 1e12)
    expect_lt(max(abs(gb$log_bf10 - qb$log_bf10) / gb$se_log_bf), 4,
              label = sprintf("gap %g: gibbs off by (in errors)", G))
    expect_lt(max(gb$se_log_bf), 0.05, label = sprintf("gap %g: gibbs errors", G))
  }
})

test_that("trend gibbs runs over spans of 1e12 time units", {
  set.seed(5)
  y <- 2 + 0.8 * rep(0:1, each = 20) + ar1_errors(40, 0.4)
  tm <- (1:40) * 2.5e10
  set.seed(2)
  g <- edge_warnings(trend_change_bf(y[1:20], y[21:40], time = tm, method = "gibbs",
                                     iterations = 500L, progress = FALSE))$value
  expect_true(all(is.finite(g$bf$log_bf10[1:3])))
  ch <- as.matrix(g$chains[[1]])
  expect_true(all(is.finite(ch)))
})

test_that("the sampling methods warn where wide gaps put theta's posterior next to 1", {
  # Evenly spaced 100 units apart the level log BF is -0.05 by quadrature;
  # gibbs gave 0.42 +- 0.07 and no warning (its steps on theta do not reach
  # within 1/100 of 1, where the posterior holds its mass).
  set.seed(5)
  y <- 2 + 0.8 * rep(0:1, each = 20) + ar1_errors(40, 0.4)
  for (spacing in c(1, 100)) {
    tm <- (1:40) * spacing
    for (m in c("gibbs", "mc")) {
      set.seed(3)
      r <- edge_warnings(level_change_bf(y[1:20], y[21:40], time = tm, method = m,
                                         iterations = 1000L, progress = FALSE))
      said <- any(grepl("lie a median 100 units of time apart", r$warnings, fixed = TRUE))
      expect_identical(said, spacing == 100, label = sprintf("%s at spacing %g", m, spacing))
      if (spacing == 100)
        expect_true(any(grepl("lie a median 100 units", r$value$caution, fixed = TRUE)))
    }
  }
})

test_that("mc says plainly when the time distances exceed its integer lag matrix", {
  y <- rel_series(40, seed = 2)
  tm <- c(1:20, 3e9 + 1:20)
  for (fun in list(level_change_bf, trend_change_bf))
    expect_error(fun(y[1:20], y[21:40], time = tm, method = "mc", progress = FALSE),
                 "method = \"mc\" takes time distances of up to 2,147,483,647 units")
  # one unit less than the limit is accepted
  tm <- c(1:20, .Machine$integer.max - 40 + 1:20)
  set.seed(1)
  expect_true(is.finite(level_change_bf(y[1:20], y[21:40], time = tm, method = "mc",
                                        iterations = 200L, progress = FALSE)$bf$log_bf10[1]))
})

# ---------------------------------------------------------------------------
# Sampling errors that say when they cannot be estimated
# ---------------------------------------------------------------------------

# A clear level effect (exact log BF10 of "effect < 0": -1.389), whose far
# tail the chains seldom visit.
edge_clear_effect <- function() {
  set.seed(99)
  x <- rep(c(-0.5, 0.5), each = 50)
  e <- numeric(100)
  e[1] <- rnorm(1, 0, 1 / sqrt(0.91))
  for (t in 2:100) e[t] <- 0.3 * e[t - 1] + rnorm(1)
  2 * x + e
}

# The cells of the row `test` of a printed Bayes-factor table, by the
# columns of its header line.
edge_printed_cell <- function(fit, test, column) {
  out <- utils::capture.output(print(fit))
  head_at <- grep("log BF10", out, fixed = TRUE)[1L]
  header <- out[head_at]
  row <- grep(paste0("^", gsub("([<>*&])", "\\\\\\1", test), "[ *]"), out, value = TRUE)[1L]
  start <- regexpr(column, header, fixed = TRUE)
  cell <- substr(row, start, nchar(row))
  sub(" .*$", "", cell)
}

test_that("gibbs errors hold over seeds where given, and are NA for a tail the chains seldom visit", {
  y <- edge_clear_effect()
  runs <- lapply(1:100, function(s) {
    set.seed(s)
    edge_warnings(level_change_bf(y[1:50], y[51:100], prior_scale = 0.707,
                                  method = "gibbs", progress = FALSE))
  })
  bf <- lapply(runs, function(r) r$value$bf)
  est <- sapply(bf, `[[`, "log_bf10")
  se <- sapply(bf, `[[`, "se_log_bf")
  tests <- bf[[1]]$test
  for (k in seq_along(tests)) {
    given <- !is.na(se[k, ])
    if (sum(given) < 20) next
    # the spread over seeds against the errors the runs report
    expect_lt(sd(est[k, given]), 1.25 * mean(se[k, given]), label = paste(tests[k], "spread"))
  }
  # the far tail: about 40 effective sweeps of 8000 in every run; its batch
  # error was half the spread (0.078 against 0.141), now NA with the reason
  far <- which(tests == "effect < 0")
  expect_true(all(is.na(se[far, ])))
  expect_true(all(vapply(runs, function(r)
    any(grepl("\"effect < 0\" rests on about [0-9]+ effective sweeps of 8000", r$warnings)),
    TRUE)))
  expect_true(all(is.finite(est[far, ])))
  # and the printed table says NA under its header
  expect_identical(edge_printed_cell(runs[[1]]$value, "effect < 0", "MCSE"), "NA")
  expect_match(edge_printed_cell(runs[[1]]$value, "interval", "MCSE"), "^[0-9.]+$")
})

test_that("mc shows no error where its weights collapse onto one draw", {
  y <- datasets::beaver2$temp
  b <- datasets::beaver2$activ == 0
  set.seed(16007)
  m <- edge_warnings(level_change_bf(y[b], y[!b], prior_scale = 0.5, theta_shape = c(2, 20),
                                     method = "mc", progress = FALSE))
  # it printed MCSE 0.000 for log BF10 49.26 (exact 22.07)
  expect_true(is.na(m$value$bf$se_log_bf[1]))
  expect_match(m$warnings, "effective sample size 1.0 of 10000 draws", all = FALSE)
  expect_identical(edge_printed_cell(m$value, "effect", "MCSE"), "NA")
  # a well-behaved run keeps its error
  z <- rel_series(40, seed = 2)
  set.seed(1)
  ok <- level_change_bf(z[1:20], z[21:40], method = "mc", iterations = 2000L,
                        progress = FALSE)
  expect_true(is.finite(ok$bf$se_log_bf[1]))
})

test_that("trend gibbs gives no error for a slope row whose tail the chains seldom visit", {
  # a clear slope change: "slope < 0" is -2.67 by quadrature
  set.seed(7)
  y <- c(rnorm(30), rnorm(30) + 0.3 * (1:30))
  set.seed(1)
  g <- edge_warnings(trend_change_bf(y[1:30], y[31:60], method = "gibbs", progress = FALSE))
  bf <- g$value$bf
  expect_true(is.na(bf$se_log_bf[bf$test == "slope < 0"]))
  expect_true(any(grepl("\"slope < 0\" rests on about [0-9]+ effective sweeps", g$warnings)))
  expect_identical(edge_printed_cell(g$value, "slope < 0", "MCSE"), "NA")
  # the level rows, far from any such tail, keep theirs
  expect_true(all(is.finite(bf$se_log_bf[startsWith(bf$test, "level") &
                                          bf$test != "level & slope"])))
})
