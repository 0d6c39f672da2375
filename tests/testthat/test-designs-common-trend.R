# The trend model's common level and slope changes over several cases
# against an independent computation: dense AR(1) precisions, the flat
# coefficients eliminated by dense generalised least squares, and R's own
# nested integrate() over tau = 1 / sigma, theta and the two common effects.

# The dense forms at theta with the intercept and the pre-phase slope (flat)
# integrated out: R = W - W Xf (Xf'W Xf)^-1 Xf'W, S = Xt'R Xt, s = Xt'R y,
# C = y'R y, and the log of det(W)^(1/2) det(Xf'W Xf)^(-1/2) times the Beta
# prior density of theta.
dense_trend_forms <- function(y, times, X, theta, shape) {
  W <- ar1_precision_times(times, theta)
  Xf <- X[, c(1, 3)]
  Xt <- X[, c(2, 4)]
  M <- crossprod(Xf, W %*% Xf)
  R <- W - W %*% Xf %*% solve(M, crossprod(Xf, W))
  list(S = crossprod(Xt, R %*% Xt), s = drop(crossprod(Xt, R %*% y)),
       C = drop(crossprod(y, R %*% y)),
       base = 0.5 * as.numeric(determinant(W)$modulus) -
         0.5 * as.numeric(determinant(M)$modulus) +
         stats::dbeta(theta, shape[1], shape[2], log = TRUE))
}

# log p(y | d) - log p(y | 0) for d = (d_level, d_slope): in tau the
# integrand is tau^(N - 3) exp(-(tau^2 C - 2 tau d's + d'Sd) / 2) (the
# Gaussian likelihood with beta = d sigma, the flat coefficients integrated
# out, the prior 1 / sigma). The theta forms are kept by theta: integrate()
# asks for the same nodes at every d.
dense_trend_case <- function(y, times, X, shape = c(1, 1)) {
  nu <- length(y) - 2
  memo <- new.env()
  forms <- function(t) {
    key <- sprintf("%.17g", t)
    if (is.null(memo[[key]])) memo[[key]] <- dense_trend_forms(y, times, X, t, shape)
    memo[[key]]
  }
  at_theta <- function(d, t) {
    f <- forms(t)
    L <- sum(d * f$s)
    Q <- drop(d %*% f$S %*% d)
    lt <- function(tau) f$base + (nu - 1) * log(tau) - (tau^2 * f$C - 2 * tau * L + Q) / 2
    lambda <- L / sqrt(f$C)
    peak <- (lambda + sqrt(lambda^2 + 4 * (nu - 1))) / 2 / sqrt(f$C)
    ref <- lt(peak)
    if (!is.finite(ref)) return(-Inf)
    ref + log(stats::integrate(function(tau) exp(lt(tau) - ref), 0, Inf,
                               rel.tol = 1e-11)$value)
  }
  one <- function(d) {
    ref <- at_theta(d, 0.3)
    if (!is.finite(ref)) return(-Inf)   # far out, where nothing is left
    ref + log(stats::integrate(function(th) vapply(th, function(t)
      exp(at_theta(d, t) - ref), 0), 0, 1, rel.tol = 1e-10)$value)
  }
  zero <- one(c(0, 0))
  function(d) one(d) - zero
}

# Two small AB cases with trends, one with a gap in its sessions.
trend_cases <- function() {
  set.seed(21)
  mk <- function(t, nA, b1, b3, th) {
    ph <- rep(0:1, c(nA, length(t) - nA))
    bd <- (t[nA] + t[nA + 1]) / 2
    e <- ar1_errors_times(t, th)
    data.frame(values = 0.3 * (t - bd) / 4 + b1 * ph + b3 * ph * (t - bd) + e,
               phase = ifelse(ph == 0, "A", "B"), mt = t)
  }
  list(ann = mk(1:9, 4, 1.2, 0.3, 0.4), bob = mk(c(1:4, 6:10), 5, 0.6, 0.25, 0.2))
}

case_layout <- function(d) {
  s <- Quenby:::make_series(values ~ phase, data = d, time = "mt", model = "trend")
  l <- Quenby:::quad_layout(s)
  l$X <- Quenby:::trend_design(l$phase, l$units, s$boundary)
  l
}

test_that("the error-scale integral's recurrence matches integrate() over tau", {
  ref <- function(nu, C, L, Q) {
    lam <- L / sqrt(C)
    pk <- max((lam + sqrt(lam^2 + 4 * (nu - 1))) / 2 / sqrt(C), 1e-3)
    lf <- function(t) (nu - 1) * log(t) - (C * t^2 - 2 * L * t + Q) / 2
    g <- function(t) exp(lf(t) - lf(pk))
    w <- 1 / sqrt(C + (nu - 1) / pk^2)
    lf(pk) + log(stats::integrate(g, 0, pk, rel.tol = 1e-13)$value +
                   stats::integrate(g, pk, pk + 10 * w, rel.tol = 1e-13)$value +
                   stats::integrate(g, pk + 10 * w, Inf, rel.tol = 1e-13)$value) -
      lgamma(nu / 2) - (nu / 2 - 1) * log(2)
  }
  # whole nu (both directions of the recurrence) and fractional nu (the
  # quadrature), lambda = L / sqrt(C) from far negative to far positive
  lam <- c(-40, -6, -2.3, -0.4, 0, 0.3, 2, 8, 60)
  for (nu in c(1, 3, 8, 18, 120, 6.5)) {
    C <- 2.5
    L <- lam * sqrt(C)
    Q <- L^2 / C + rep(c(0, 0.7), length.out = length(L))
    got <- Quenby:::native_log_scale_integral(nu, C, L, Q)
    want <- mapply(function(l, q) ref(nu, C, l, q), L, Q)
    expect_equal(got, want, tolerance = 1e-11, label = paste("nu =", nu))
  }
})

test_that("a case's log p(y | d_level, d_slope) is the dense nested integral, at 0 the null model", {
  for (l in lapply(trend_cases(), case_layout)) {
    d <- rbind(c(0, 0), c(0.8, 0.1), c(-0.5, 0.4), c(2, -0.3), c(0, 1.2))
    got <- Quenby:::native_quad_common_trend_case(l$y, l$units, l$X, d, c(1.5, 2), 1e-9)
    ref <- dense_trend_case(l$y, l$units, l$X, c(1.5, 2))
    want <- apply(d[-1, ], 1, ref)
    expect_equal(got$log_p[-1] - got$log_p[1], want, tolerance = 1e-7)
    q <- Quenby:::native_quad_trend(l$y, l$units, l$X, c(0.5, 0.5), c(1.5, 2),
                                    c(-0.2, 0.2), c(-0.2, 0.2), 1e-9)
    expect_equal(got$log_p[1], q$log_ml[["null"]], tolerance = 1e-9)
    expect_true(got$converged)
    expect_true(all(got$rel_error < 1e-7))
  }
})

# The integrals over the common effects by R's integrate() over the whole
# line (nested for the two effects). The two-dimensional ones take each
# case's log p(y | d) from the library's own route (checked against the
# dense integral above), the one-dimensional ones from the dense route.
test_that("the common level and slope changes are nested integrals over the effects", {
  cases <- trend_cases()
  fit <- trend_change_bf(cases, method = "quadrature", rel_tol = 1e-9,
                         prior_scale = 0.5, prior_scale_slope = 0.3, progress = FALSE)
  lays <- lapply(cases, case_layout)
  at0 <- vapply(lays, function(l) Quenby:::native_quad_common_trend_case(
    l$y, l$units, l$X, c(0, 0), c(1, 1), 1e-9)$log_p, 0)
  # sum_k log p(y_k | d) - log p(y_k | 0) at the pairs (d1, d3), kept by
  # pair (the integrals below share most of their nodes)
  memo <- new.env()
  logp <- function(d1, d3) {
    key <- sprintf("%.17g %.17g", d1, d3)
    new <- !vapply(key, exists, NA, envir = memo, inherits = FALSE)
    if (any(new)) {
      tot <- 0
      for (k in seq_along(lays)) {
        l <- lays[[k]]
        tot <- tot + Quenby:::native_quad_common_trend_case(
          l$y, l$units, l$X, cbind(d1[new], d3[new]), c(1, 1), 1e-9)$log_p - at0[k]
      }
      for (i in seq_along(tot)) assign(key[new][i], tot[i], envir = memo)
    }
    vapply(key, get, 0, envir = memo, USE.NAMES = FALSE)
  }
  dens <- function(d1, d3) exp(logp(d1, d3)) * stats::dcauchy(d1, 0, 0.5) *
    stats::dcauchy(d3, 0, 0.3)
  # beyond |d_level| = 16 and |d_slope| = 5 the integrand is below e^-40 of
  # its peak (checked below)
  inner <- function(d1, fn) stats::integrate(function(d3) fn(rep(d1, length(d3)), d3),
                                             -5, 5, rel.tol = 1e-8)$value
  joint <- function(fn, upper = 16) stats::integrate(function(d1)
    vapply(d1, inner, 0, fn = fn), -16, upper, rel.tol = 1e-8)$value
  z <- joint(dens)
  m1 <- joint(function(a, b) a * dens(a, b)) / z
  m3 <- joint(function(a, b) b * dens(a, b)) / z
  v1 <- joint(function(a, b) a^2 * dens(a, b)) / z - m1^2
  # the one-effect models from the dense route
  refs <- lapply(lays, function(l) dense_trend_case(l$y, l$units, l$X))
  expect_lt(logp(16, 0), -40)
  expect_lt(logp(-16, 0), -40)
  expect_lt(logp(0, 5), -40)
  expect_lt(logp(0, -5), -40)
  dense_one <- function(which, r, lim) stats::integrate(function(x) vapply(x, function(v) {
    d <- if (which == 1) c(v, 0) else c(0, v)
    exp(sum(vapply(refs, function(f) f(d), 0))) * stats::dcauchy(v, 0, r)
  }, 0), -lim, lim, rel.tol = 1e-9)$value
  z_level <- dense_one(1, 0.5, 16)
  z_slope <- dense_one(3, 0.3, 5)
  expect_equal(fit$common$log_ml[c("level_only", "slope_only")],
               c(level_only = log(z_level), slope_only = log(z_slope)), tolerance = 1e-6)
  bf <- fit$bf[fit$bf$case == "combined" & fit$bf$kind == "common", ]
  expect_identical(bf$test, c("common level change", "common slope change",
                              "common level & slope"))
  expect_equal(bf$log_bf10, c(log(z) - log(z_slope), log(z) - log(z_level), log(z)),
               tolerance = 1e-6)
  expect_true(all(bf$se_log_bf < 1e-6))
  post <- fit$common$posterior
  expect_equal(unname(post[, "mean"]), c(m1, m3), tolerance = 1e-6)
  expect_equal(post["d_level", "sd"], sqrt(v1), tolerance = 1e-5)
  # the interval's lower end: the marginal CDF of d_level there
  expect_equal(joint(dens, post["d_level", "lower95"]) / z, 0.025, tolerance = 1e-3)
})

test_that("one case: the common changes are that case's own trend Bayes factors and posterior", {
  d <- trend_cases()["bob"]
  one <- trend_change_bf(d, method = "quadrature", rel_tol = 1e-9, progress = FALSE)
  own <- trend_change_bf(values ~ phase, data = d$bob, time = "mt", method = "quadrature",
                         rel_tol = 1e-9, progress = FALSE)
  pick <- function(b, t) b$log_bf10[b$test == t]
  for (t in c("level change", "slope change", "level & slope"))
    expect_equal(pick(one$bf, paste("common", t)), pick(own$bf, t), tolerance = 1e-6,
                 label = t)
  mom <- own$quadrature$moments
  expect_equal(unname(one$common$posterior[, "mean"]),
               unname(mom[c("d_level", "d_slope")]), tolerance = 1e-6)
  expect_equal(unname(one$common$posterior[, "sd"]),
               unname(sqrt(mom[c("d_level2", "d_slope2")] - mom[c("d_level", "d_slope")]^2)),
               tolerance = 1e-5)
})

test_that("the common-effect entry points refuse bad input with the argument's name", {
  l <- case_layout(trend_cases()$ann)
  call <- function(ys = list(l$y), times = list(l$units), Xs = list(l$X), r = c(0.5, 0.5),
                   tol = 1e-6)
    Quenby:::native_quad_common_trend(ys, times, Xs, r, c(1, 1), tol)
  expect_error(.Call("RquadCommonEffectAR_trend", l$y, list(l$units), list(l$X),
                     c(0.5, 0.5), 1, 1, 1e-6, PACKAGE = "Quenby"), "must be lists")
  expect_error(call(times = list(l$units, l$units)), "one element per case \\(1, 2 and 1\\)")
  expect_error(call(ys = list()), "`ys` has no case")
  expect_error(call(r = 0.5), "`priorScale` has 1")
  expect_error(call(r = c(0.5, -1)), "priorScale\\[2\\]")
  expect_error(call(tol = 0.5), "`relTol` = 0.5 must be between")
  expect_error(call(ys = list(l$y, l$y[-1]), times = list(l$units, l$units),
                    Xs = list(l$X, l$X)), "case 2: `times` has 9 values and `X` 36: length\\(y\\) = 8")
  expect_error(call(ys = list(l$y[1:4]), times = list(l$units[1:4]), Xs = list(l$X[1:4, ])),
               "length\\(y\\)` = 4, needs at least 5")
  bad <- l$X
  bad[, 4] <- bad[, 2]
  expect_error(call(Xs = list(bad)), "case 1: the level and slope columns of `X` are collinear")
  flat <- l$X
  flat[1, 1] <- 2
  expect_error(call(Xs = list(flat)), "column 1 of `X` must be all ones")
  expect_error(call(ys = list(drop(l$X %*% c(1, 0.5, 0.2, 0.1)))),
               "lies on the straight lines")
  expect_error(.Call("RquadCommonLikelihoodAR_trend", l$y, l$units, as.double(l$X),
                     c(1, 2, 3), 1, 1, 1e-6, PACKAGE = "Quenby"), "needs pairs")
})
