# The quadrature method at its edges: Beta priors of theta with shapes up to
# 1e300, the evaluation budget, and Ctrl-C during a long integration. Calls
# that could hang run in a child R process with a time bound, so that a hang
# fails the test instead of blocking the suite.

edge_series <- function() {
  set.seed(1)
  cumsum(stats::rnorm(40)) * 0.3 + rep(c(0, 1), each = 20)
}

# Runs f(...) in a child R process with the installed package; a child that
# has not returned after `limit` seconds is killed and fails the test.
in_child <- function(f, args = list(), limit = 60) {
  skip_if_not_installed("callr")
  callr::r(f, args = args, timeout = limit, libpath = .libPaths())
}

test_that("extreme Beta shapes of theta return at once, at the limit the prior pins", {
  # Shapes of 1e30 or 1e300 put theta within 1e-30 of 0 or of 1, where the
  # marginal likelihoods have reached their limits: the same Bayes factors as
  # shapes of 1e12, which already hold theta there to double precision.
  res <- in_child(function(y) {
    suppressPackageStartupMessages(library(Quenby))
    shapes <- list(c(1e12, 1), c(1e30, 1), c(1e300, 1), c(1, 1e12), c(1, 1e30), c(1, 1e300))
    one <- function(fun, sh) {
      t0 <- proc.time()[["elapsed"]]
      w <- character(0)
      r <- withCallingHandlers(fun(y[1:20], y[21:40], theta_shape = sh, progress = FALSE),
                               warning = function(e) {
                                 w <<- c(w, conditionMessage(e))
                                 invokeRestart("muffleWarning")
                               })
      list(log_bf = r$bf$log_bf10, se = r$bf$se_log_bf,
           seconds = proc.time()[["elapsed"]] - t0, warnings = w)
    }
    list(level = lapply(shapes, function(s) one(level_change_bf, s)),
         trend = lapply(shapes, function(s) one(trend_change_bf, s)))
  }, list(y = edge_series()))
  for (m in c("level", "trend")) {
    r <- res[[m]]
    for (k in seq_along(r)) {
      expect_length(r[[k]]$warnings, 0)
      expect_true(all(is.finite(r[[k]]$log_bf)), label = paste(m, k))
      expect_lt(r[[k]]$seconds, 5)
    }
    # theta towards 1 (shapes 1-3) and towards 0 (shapes 4-6)
    for (k in c(2, 3)) expect_lt(max(abs(r[[k]]$log_bf - r[[1]]$log_bf)), 1e-8)
    for (k in c(5, 6)) expect_lt(max(abs(r[[k]]$log_bf - r[[4]]$log_bf)), 1e-8)
  }
})

test_that("theta pinned at 0: the level model's Bayes factor is that of independent errors", {
  # With theta = 0 the model is the two-sample comparison with independent
  # errors: log p(y | g) = -log(1 + gA) / 2 - ((N - 1) / 2) log(C_A + B^2 /
  # (A (1 + gA))) with the contrast centred, integrated over the inverse-gamma
  # prior of g here by integrate().
  y <- edge_series()
  x <- rep(c(-0.5, 0.5), each = 20)
  N <- 40
  r <- 0.5
  A <- sum((x - mean(x))^2)
  B <- sum((x - mean(x)) * y)
  C <- sum((y - mean(y))^2) - B^2 / A
  lml <- function(g) -0.5 * log(1 + g * A) - (N - 1) / 2 * log(C + B^2 / (A * (1 + g * A)))
  f <- function(w) vapply(w, function(u)
    exp(lml(r^2 * exp(u)) - lml(0) - 0.5 * log(2 * pi) - u / 2 - exp(-u) / 2), 0)
  ref <- log(stats::integrate(f, -30, 60, rel.tol = 1e-12)$value)
  fit <- in_child(function(y, r) {
    suppressPackageStartupMessages(library(Quenby))
    level_change_bf(y[1:20], y[21:40], prior_scale = r, theta_shape = c(1, 1e300),
                    progress = FALSE)$bf
  }, list(y = y, r = r))
  expect_equal(fit$log_bf10[fit$test == "effect"], ref, tolerance = 1e-8)
})

test_that("theta pinned at 0.5: both models' Bayes factors at theta fixed by dense algebra", {
  # Beta(1e8, 1e8) holds theta within 1e-4 of 0.5: the level model's log
  # marginal likelihoods are those at theta = 0.5, integrated over g here with
  # the dense precision (helper-quadrature.R's dense_level_lml).
  y <- edge_series()
  x <- rep(c(-0.5, 0.5), each = 20)
  r <- 0.5
  lpw <- function(w) -0.5 * log(2 * pi) - w / 2 - exp(-w) / 2
  c0 <- dense_level_lml(y, 1:40, x, 0.5, 0)
  f <- function(w) vapply(w, function(u)
    exp(dense_level_lml(y, 1:40, x, 0.5, r^2 * exp(u)) - c0 + lpw(u)), 0)
  ref <- log(stats::integrate(f, -30, 60, rel.tol = 1e-12)$value)
  q <- Quenby:::native_quad_level(y, 1:40, x, r, c(1e8, 1e8), c(-0.2, 0.2))
  expect_true(q$converged)
  expect_equal(q$log_ml[["effect"]] - q$log_ml[["null"]], ref, tolerance = 1e-5)
})

test_that("a prior that pins theta more tightly than the rules can resolve is a clear error", {
  y <- edge_series()
  for (fun in list(level_change_bf, trend_change_bf))
    expect_error(fun(y[1:20], y[21:40], theta_shape = c(1e12, 1e12), progress = FALSE),
                 "theta_shape = c\\(1e\\+12, 1e\\+12\\) pins theta at 0.5")
})

test_that("several cases with extreme shapes return at once in both models", {
  res <- in_child(function() {
    suppressPackageStartupMessages(library(Quenby))
    set.seed(4)
    d <- do.call(rbind, lapply(1:3, function(k) data.frame(
      y = cumsum(stats::rnorm(24)) * 0.3 + rep(c(0, 0.8), each = 12), t = 1:24,
      phase = rep(c("A", "B"), each = 12), case = k)))
    t0 <- proc.time()[["elapsed"]]
    out <- lapply(list(c(1e30, 1), c(1, 1e300)), function(sh) lapply(
      list(level_change_bf, trend_change_bf), function(fun)
        fun(y ~ phase, time = "t", data = d, case = "case", theta_shape = sh,
            progress = FALSE)$bf))
    list(out = out, seconds = proc.time()[["elapsed"]] - t0)
  })
  expect_lt(res$seconds, 20)
  for (sh in res$out) for (bf in sh) {
    expect_true(any(bf$kind == "common"))
    expect_true(all(is.finite(bf$log_bf10)))
  }
})

test_that("an integration past its evaluation budget returns what it has and says so", {
  y <- edge_series()
  old <- options(quenby.quad_budget = 1000)
  on.exit(options(old))
  q <- Quenby:::native_quad_level(y, 1:40, rep(c(-0.5, 0.5), each = 20), 0.5, c(1, 1),
                                  c(-0.2, 0.2))
  expect_true(q$budget_reached)
  expect_false(q$converged)
  expect_true(is.finite(q$log_ml[["effect"]]))
  expect_warning(fit <- level_change_bf(y[1:20], y[21:40], progress = FALSE),
                 "stopped at its budget of 1,000 integrand evaluations")
  expect_true(all(is.finite(fit$bf$log_bf10)))
  expect_warning(trend_change_bf(y[1:20], y[21:40], progress = FALSE),
                 "stopped at its budget of 1,000 integrand evaluations")
  options(quenby.quad_budget = "many")
  expect_error(Quenby:::native_quad_level(y, 1:40, rep(c(-0.5, 0.5), each = 20), 0.5, c(1, 1),
                                          c(-0.2, 0.2)),
               "option quenby.quad_budget must be one number of at least 1")
  options(old)
  expect_false(Quenby:::native_quad_level(y, 1:40, rep(c(-0.5, 0.5), each = 20), 0.5, c(1, 1),
                                          c(-0.2, 0.2))$budget_reached)
})

test_that("Ctrl-C stops a long integration within 0.1 s with 1 GB held in the session", {
  skip_if_not_installed("callr")
  skip_if_not_installed("processx")
  started <- tempfile()
  caught <- tempfile()
  child <- callr::r_bg(function(started, caught) {
    suppressPackageStartupMessages(library(Quenby))
    held <- numeric(1.25e8)   # 1 GB, so that a garbage collection is slow
    held[] <- 1
    set.seed(3)
    N <- 1000000L
    tt <- cumsum(sample(1:3, N, TRUE))
    x <- rep(c(-0.5, 0.5), each = N / 2)
    y <- 0.3 * x + as.numeric(stats::arima.sim(list(ar = 0.5), N))
    writeLines("go", started)
    # 2,000 prior scales on the same nodes: long although each integrand
    # evaluation costs O(1) at these time points
    scales <- exp(seq(-3, 3, length.out = 2000L))
    tryCatch(Quenby:::native_quad_level_scales(y, tt, x, scales, c(1, 1), rel_tol = 1e-10),
             interrupt = function(e) writeLines(format(as.numeric(Sys.time()), digits = 17),
                                                caught))
    sum(held)
  }, args = list(started = started, caught = caught), libpath = .libPaths())
  on.exit(child$kill())
  deadline <- Sys.time() + 60
  while (!file.exists(started) && Sys.time() < deadline && child$is_alive()) Sys.sleep(0.05)
  expect_true(file.exists(started))
  Sys.sleep(1)   # well into the integration (about 6 s in all)
  expect_true(child$is_alive())
  sent <- as.numeric(Sys.time())
  child$interrupt()
  child$wait(30000)
  expect_true(file.exists(caught))
  latency <- if (file.exists(caught)) as.numeric(readLines(caught)) - sent else Inf
  expect_lt(latency, 0.1)
})
