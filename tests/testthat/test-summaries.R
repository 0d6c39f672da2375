# summary() of a quadrature fit: the nodes of the posterior of the effects
# (native_effect_nodes) against a dense plain-R computation, the posterior
# table against the library's CDFs on a fine grid and against nested
# integrate(), and the summaries computed once per fit.

# The nodes in plain R: the dense AR(1) precision W at each theta, the flat
# columns projected out of [F T y]'W[F T y] by solve(), and the conditional
# normal-inverse-gamma posterior at each (theta, g), node by node.
dense_effect_nodes <- function(y, units, Fm, Tm, t, jt, u, ju, shape, scales) {
  k <- ncol(Tm)
  nf <- ncol(Fm)
  nu <- length(y) - nf
  grid <- as.matrix(expand.grid(c(list(seq_along(t)), lapply(u, seq_along))))
  out <- list(log_w = numeric(0), m = NULL, kinv = NULL, S = numeric(0),
              theta2 = numeric(0), flat = NULL)
  for (r in seq_len(nrow(grid))) {
    i <- grid[r, 1L]
    th <- plogis(t[i])
    W <- ar1_precision_times(units, th)
    Z <- cbind(Fm, Tm, y)
    G <- t(Z) %*% W %*% Z
    ff <- G[1:nf, 1:nf, drop = FALSE]
    rest <- -(1:nf)
    coef <- solve(ff, G[1:nf, rest, drop = FALSE])
    sch <- G[rest, rest, drop = FALSE] - G[rest, 1:nf, drop = FALSE] %*% coef
    g <- exp(vapply(seq_len(k), function(j) u[[j]][grid[r, j + 1L]], 0))
    A <- sch[1:k, 1:k, drop = FALSE]
    b <- sch[1:k, k + 1L]
    K <- A + diag(1 / g, k)
    m <- solve(K, b)
    S <- sch[k + 1L, k + 1L] - sum(b * m)
    lw <- shape[1] * log(th) + shape[2] * log1p(-th) + jt[i] +
      0.5 * as.numeric(determinant(W)$modulus) - 0.5 * as.numeric(determinant(ff)$modulus) -
      0.5 * as.numeric(determinant(diag(k) + diag(g, k) %*% A)$modulus) - nu / 2 * log(S)
    for (j in seq_len(k))
      lw <- lw + ju[[j]][grid[r, j + 1L]] - log(g[j]) / 2 - scales[j]^2 / (2 * g[j])
    out$log_w <- c(out$log_w, lw)
    out$m <- rbind(out$m, m)
    out$kinv <- rbind(out$kinv, diag(solve(K)))
    out$S <- c(out$S, S)
    out$theta2 <- c(out$theta2, th^2)
    out$flat <- rbind(out$flat, as.vector(coef[, k + 1L] - coef[, 1:k, drop = FALSE] %*% m))
  }
  out
}

test_that("the effect nodes are the dense normal-inverse-gamma forms at every node", {
  set.seed(5)
  cases <- list(
    list(units = 1:12, trend = FALSE),
    list(units = c(1:5, 7, 8, 11:14, 16), trend = FALSE),
    list(units = 1:14, trend = TRUE),
    list(units = c(0, 1.5, 2, 3.25, 4, 6, 7, 8, 9.5, 10, 12, 13), trend = TRUE))
  for (cs in cases) {
    n <- length(cs$units)
    ph <- rep(0:1, c(n %/% 2, n - n %/% 2))
    x <- Quenby:::contrast_of(ph)
    y <- as.numeric(scale(x + rnorm(n)))
    if (cs$trend) {
      X <- Quenby:::trend_design(ph, cs$units, mean(cs$units[n %/% 2 + 0:1]))
      Fm <- X[, c(1, 3)]; Tm <- X[, c(2, 4)]; sc <- c(0.5, 0.3)
      u <- list(c(-2, 0.5, 3), c(-1, 1.5))
    } else {
      Fm <- matrix(1, n, 1); Tm <- cbind(x); sc <- 0.7; u <- list(c(-3, -0.5, 1, 4))
    }
    t <- c(-4, -1, 0.3, 2, 6)
    jt <- cos(t); ju <- lapply(u, sin)
    got <- Quenby:::native_effect_nodes(y, cs$units, Fm, Tm, t, jt, u, ju, c(1.5, 2), sc)
    want <- dense_effect_nodes(y, cs$units, Fm, Tm, t, jt, u, ju, c(1.5, 2), sc)
    for (f in names(want))
      expect_equal(as.vector(got[[f]]), as.vector(want[[f]]),
                   tolerance = 1e-9, label = paste(f, if (cs$trend) "trend" else "level"))
  }
})

test_that("the effect nodes' arguments are checked, naming the argument", {
  y <- c(-1, 0.2, 0.5, 1.1, -0.8)
  one <- matrix(1, 5, 1)
  x <- cbind(c(-0.5, -0.5, 0.5, 0.5, 0.5))
  call <- function(...) {
    a <- list(y = y, units = 1:5, flat = one, tested = x, t = 0, jt = 0, u = list(0),
              ju = list(0), shape = c(1, 1), scales = 0.5)
    a[names(list(...))] <- list(...)
    .Call("RquadEffectNodes", as.double(a$y), as.double(a$units), a$flat, a$tested,
          as.double(a$t), as.double(a$jt), a$u, a$ju, as.double(a$shape),
          as.double(a$scales), PACKAGE = "Quenby")
  }
  expect_error(call(units = c(1, 3, 2, 4, 5)), "units")
  expect_error(call(flat = matrix(1, 4, 1)), "`flat` must be a matrix of 5 rows")
  expect_error(call(tested = matrix(0, 5, 3)), "`tested` must be a matrix")
  expect_error(call(u = list(0, 1)), "`u` must be a list of 1 vectors")
  expect_error(call(t = c(0, 1), jt = 0), "jt")
  expect_error(call(scales = -1), "scales")
  expect_error(call(y = c(y[-1], NaN)), "y")
  expect_error(call(t = numeric(0), jt = numeric(0)), "length\\(t\\)")
})

test_that("summary()'s integration checks its arguments, naming them", {
  y <- c(-1, 0.2, 0.5, 1.1, -0.8, 0.3)
  one <- matrix(1, 6, 1)
  x <- cbind(c(-0.5, -0.5, -0.5, 0.5, 0.5, 0.5))
  axes <- rbind(c(0, 1, -40, 40), c(-0.7, 2, -40, 80))
  call <- function(...) {
    a <- list(y = y, units = 1:6, flat = one, tested = x, axes = axes, shape = c(1, 1),
              scales = 0.7, tol = 1e-6, tol_q = 1e-5, theta_refine = 8, posterior = 1L)
    a[names(list(...))] <- list(...)
    .Call("RquadEffectSummaries", as.double(a$y), as.double(a$units), a$flat, a$tested, a$axes,
          as.double(a$shape), as.double(a$scales), as.double(a$tol), as.double(a$tol_q),
          as.double(a$theta_refine), a$posterior, PACKAGE = "Quenby")
  }
  expect_named(call(), c("moments", "flat", "sigma", "change", "converged", "steps", "steps_q",
                         "quantiles", "sigma_q", "theta_s", "theta_w"))
  expect_error(call(axes = axes[1, , drop = FALSE]), "`axes` must be a matrix of 2 rows")
  expect_error(call(axes = rbind(c(0, -1, -40, 40), axes[2, ])), "`axes` row 1")
  expect_error(call(axes = rbind(axes[1, ], c(0, 2, 5, 5))), "`axes` row 2")
  expect_error(call(tol = -1), "tol")
  expect_error(call(theta_refine = 0.5), "theta_refine")
  expect_error(call(y = y[1:3], units = 1:3, flat = one[1:3, , drop = FALSE],
                    tested = x[1:3, , drop = FALSE]), "N - ncol\\(flat\\)")
  expect_error(call(scales = numeric(0)), "`scales` has 0 elements")
})

test_that("summary()'s posterior table is the library's CDFs on a fine grid, to 1e-4 sd", {
  set.seed(8)
  for (trend in c(FALSE, TRUE)) for (N in c(16L, 60L, 400L)) {
    y <- 2 + as.numeric(arima.sim(list(ar = 0.5), N)) + rep(c(0, 1), each = N / 2)
    y[5] <- NA
    fit <- if (trend) trend_change_bf(y[1:(N / 2)], y[-(1:(N / 2))], progress = FALSE)
           else level_change_bf(y[1:(N / 2)], y[-(1:(N / 2))], progress = FALSE)
    post <- summary(fit)$posterior
    fine <- Quenby:::quad_posterior(fit, n = 321L)$posterior
    expect_identical(dimnames(post), dimnames(fine))
    expect_identical(post[, c("mean", "sd")], fine[, c("mean", "sd")])
    # (a spline through the library's CDF at 321 points: to about 1e-4 sd;
    # the trend model's conditional CDFs of the effects in a normal form, to
    # about 1e-2 sd, and its CDFs integrated to 1e-4 only: there a sampler's
    # long run, 6 million draws of a series of 16, put 0.02497 +- 0.00007 of
    # the mass below the nodes' lower bound of the level change, 0.02427
    # below the library's)
    tol <- if (trend) c(1e-2, 1e-2, 3e-3, 3e-3) else 1e-4
    for (p in c("lower95", "upper95"))
      expect_true(all(abs(post[[p]] - fine[[p]]) / fine$sd < tol),
                  label = sprintf("%s, trend %s, N = %d", p, trend, N))
  }
})

test_that("the summaries are integrated once per fit: a second summary() reads them", {
  set.seed(3)
  y <- as.numeric(arima.sim(list(ar = 0.4), 24)) + rep(c(0, 1), each = 12)
  for (fit in list(level_change_bf(y[1:12], y[13:24], progress = FALSE),
                   trend_change_bf(y[1:12], y[13:24], progress = FALSE))) {
    first <- capture.output(print(summary(fit)))
    calls <- 0
    quiet <- function(e) invisible(utils::capture.output(suppressMessages(e)))
    quiet(trace(Quenby:::quad_effect_scales, quote(calls <<- calls + 1), print = FALSE,
                where = asNamespace("Quenby")))
    second <- capture.output(print(summary(fit)))
    quiet(untrace(Quenby:::quad_effect_scales, where = asNamespace("Quenby")))
    expect_identical(second, first)
    expect_identical(calls, 0)
    expect_true(any(grepl("^effect", first)))
  }
})

test_that("the mixtures' quantiles are the closed forms of one component and of two", {
  q <- function(...) Quenby:::native_effect_quantiles(..., p = c(0.025, 0.5, 0.975),
                                                     start = c(0, 0.1, 0.2), step = 1,
                                                     tol = 1e-12)
  p <- c(0.025, 0.5, 0.975)
  # one normal: W = sqrt(2 x) = 3 at the rule's one point
  expect_equal(q("chi", 1, loc = 0.5, scale = 2, factor = 0.8, rule = list(x = 4.5, w = 1)),
               0.8 * (1.5 + 2 * qnorm(p)), tolerance = 1e-10)
  expect_equal(q("t", 1, loc = 1, scale = 0.5, df = 7), 1 + 0.5 * qt(p, 7), tolerance = 1e-10)
  expect_equal(q("sigma", 1, loc = 3, df = 4.5),
               1 / sqrt(qgamma(1 - p, 4.5, rate = 3)), tolerance = 1e-10)
  # far from the start (a CDF flat to rounding there, its density 0), at
  # degrees of freedom where the closed forms hold and beyond
  far <- function(...) Quenby:::native_effect_quantiles(..., p = p, start = c(0.5, 0.6, 0.7),
                                                       step = 0.1, tol = 1e-12)
  for (df in c(0.5, 1, 4.5, 49.5, 150, 250, 3.3))
    expect_equal(far("sigma", 1, loc = 3, df = df), 1 / sqrt(qgamma(1 - p, df, rate = 3)),
                 tolerance = 1e-10, label = paste("sigma, df", df))
  for (df in c(1, 2, 3, 18, 99, 401, 2.5))
    expect_equal(far("t", 1, loc = 30, scale = 0.5, df = df), 30 + 0.5 * qt(p, df),
                 tolerance = 1e-10, label = paste("t, df", df))
  # two components: the CDF at the quantiles is p
  got <- q("t", c(0.3, 0.7), loc = c(-1, 2), scale = c(1, 0.5), df = 5)
  expect_equal(0.3 * pt(got + 1, 5) + 0.7 * pt((got - 2) / 0.5, 5), p, tolerance = 1e-10)
  expect_error(Quenby:::native_effect_quantiles("t", 1, loc = 0, scale = 1, df = -1, p = 0.5,
                                                start = 0, step = 1, tol = 1e-8), "df")
  expect_error(.Call("RquadEffectQuantiles", 3L, 1, 0, 1, 1, 0, 1, 1, 0.5, 0, 1, 1e-8,
                     PACKAGE = "Quenby"), "`kind` must be 0, 1 or 2")
  expect_error(Quenby:::native_effect_quantiles("t", c(0.5, 0.5), loc = 0, scale = 1, df = 3,
                                                p = 0.5, start = 0, step = 1, tol = 1e-8),
               "`loc` has 1 element")
})
