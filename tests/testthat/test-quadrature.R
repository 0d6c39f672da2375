# The quadrature method against an independent reference: dense matrices and
# R's own nested integrate() over theta and the prior variance.

test_that("level model: log BF, marginal likelihoods and P(d > 0) match the dense reference", {
  for (nm in names(level_cases())) {
    cs <- level_cases()[[nm]]
    ref <- quadrature_reference(paste0("level_", nm), cs, function()
      reference_level(cs$y, cs$times, cs$x, cs$r, cs$shape))
    q <- Quenby:::native_quad_level(cs$y, cs$times, cs$x, cs$r, cs$shape, c(-0.2, 0.2))
    expect_true(q$converged, label = nm)
    expect_lt(abs((q$log_ml[["effect"]] - q$log_ml[["null"]]) -
                  (ref[["effect"]] - ref[["null"]])), 1e-6, label = nm)
    expect_lt(max(abs(q$log_ml - ref[1:2])), 1e-6, label = nm)
    expect_lt(abs(exp(q$log_prob[["greater"]]) - ref[["p_greater"]]), 1e-6, label = nm)
    # the reported bounds cover the distance to the reference
    expect_lt(abs(q$log_ml[["effect"]] - ref[["effect"]]), q$rel_error[["effect"]] + 1e-9)
  }
})

test_that("level model at 300 real-valued time points: the model without effect matches the dense reference", {
  # gaps from U(0.5, 1.5): every gap distinct, the precision interpolated
  # over pieces of gaps and over groups of them, summed gap by gap where
  # neither holds (theta near 0)
  set.seed(17)
  times <- cumsum(c(0, runif(299, 0.5, 1.5)))
  x <- rep(c(-0.5, 0.5), each = 150)
  y <- 0.3 * x + ar1_errors_times(times, 0.6)
  for (shape in list(c(1, 1), c(1, 8))) {
    ref <- quadrature_reference(sprintf("level_null_real300_%g_%g", shape[1], shape[2]),
                                list(y = y, times = times, x = x, shape = shape),
                                function() reference_level_null(y, times, x, shape))
    q <- Quenby:::native_quad_level(y, times, x, 0.5, shape, c(-0.2, 0.2))
    expect_true(q$converged)
    expect_lt(abs(q$log_ml[["null"]] - ref), 1e-6, label = paste(shape, collapse = ", "))
    expect_lt(abs(q$log_ml[["null"]] - ref), q$rel_error[["null"]] + 1e-9)
  }
})

test_that("a tighter tolerance moves the answer by less than the reported bound", {
  for (cs in level_cases()[c("strong_ar", "uneven", "large_effect")]) {
    loose <- Quenby:::native_quad_level(cs$y, cs$times, cs$x, cs$r, cs$shape, c(-0.2, 0.2),
                                        rel_tol = 1e-4)
    tight <- Quenby:::native_quad_level(cs$y, cs$times, cs$x, cs$r, cs$shape, c(-0.2, 0.2),
                                        rel_tol = 1e-10)
    expect_true(all(abs(loose$log_ml - tight$log_ml) <= loose$rel_error + 1e-12))
    expect_true(all(abs(loose$log_prob - tight$log_prob) <= loose$prob_rel_error + 1e-12))
  }
})

test_that("two peaks in w (small prior scale, clear effect): the answer within the tolerance and its bound", {
  # The rule over w has a peak at the prior's mode and one where the
  # likelihood wants the effect; with the inner rules as coarse as the outer
  # one this case was off by 4.9e-6 (a bound of 5.6e-7, rel_tol 1e-6).
  set.seed(28)
  x <- rep(c(-0.5, 0.5), each = 10)
  y <- 4 * x + as.numeric(stats::arima.sim(list(ar = 0.5), 20))
  q <- Quenby:::native_quad_level(y, 1:20, x, 0.01, c(1, 1), c(-0.2, 0.2))
  tight <- Quenby:::native_quad_level(y, 1:20, x, 0.01, c(1, 1), c(-0.2, 0.2), rel_tol = 1e-11)
  err <- abs(q$log_ml - tight$log_ml)
  expect_true(all(err < 1e-6))
  expect_true(all(err <= q$rel_error + 1e-12))
})

test_that("a rule over theta that stops after two halvings keeps its bound", {
  # The model without effect is one rule over theta; here its second halving
  # gained 1.3 digits after a first of 4, and a bound of 1e-2 of the last
  # change (9.6e-9) fell short of the error (1.8e-8).
  y <- c(-4.6109405, -3.7238557, -5.1892582, -4.4530913, -4.4722579, -5.1306122,
         3.107189, 3.9725767, 5.0180271, 4.7426816, 3.6465493, 4.2048954)
  x <- rep(c(-0.5, 0.5), each = 6)
  q <- Quenby:::native_quad_level(y, 1:12, x, 0.069, c(1, 1), c(-0.2, 0.2))
  tight <- Quenby:::native_quad_level(y, 1:12, x, 0.069, c(1, 1), c(-0.2, 0.2), rel_tol = 1e-11)
  expect_lte(abs(q$log_ml[["null"]] - tight$log_ml[["null"]]), q$rel_error[["null"]])
})

test_that("a second halving that gains under two digits keeps its bound", {
  # White noise, N = 40: the rules over theta gained three to four digits at
  # their first halving and under two at their second, so a bound of 1e-2 of
  # the last change fell up to 10 times short (effect or null model).
  x <- rep(c(-0.5, 0.5), each = 20)
  for (seed in c(46, 173, 198)) {
    set.seed(seed)
    y <- stats::rnorm(40)
    q <- Quenby:::native_quad_level(y, 1:40, x, 0.5, c(1, 1), c(-0.2, 0.2))
    tight <- Quenby:::native_quad_level(y, 1:40, x, 0.5, c(1, 1), c(-0.2, 0.2), rel_tol = 1e-11)
    expect_true(all(abs(q$log_ml - tight$log_ml) <= q$rel_error), label = paste("seed", seed))
  }
  # Trend model, N = 12, level prior scale 0.0013 and a clear level change:
  # the full model's rule over w1 (two peaks, the prior's and the
  # likelihood's) was 1.1e-6 off with a bound of 1.2e-7.
  y <- c(-2.0971921111140137, -4.9541518348913502, -1.7910138102483877, -2.5439417798067736,
         -2.7572218283567511, -3.509089851559239, 1.2935835429961544, 2.1726370820534622,
         3.0108559344669201, 2.9926309582789208, 3.1377821105694403, 3.4416544180602635)
  tt <- 1:12
  x <- rep(c(-0.5, 0.5), each = 6)
  X <- cbind(1, x, tt - 6.5, (tt - 6.5) * (x > 0))
  r <- c(0.0013124680241726203, 0.13256711773678537)
  q <- Quenby:::native_quad_trend(y, tt, X, r, c(1, 1), c(-0.2, 0.2), c(-0.2, 0.2),
                                  probabilities = FALSE)
  tight <- Quenby:::native_quad_trend(y, tt, X, r, c(1, 1), c(-0.2, 0.2), c(-0.2, 0.2),
                                      rel_tol = 1e-11, probabilities = FALSE)
  err <- abs(q$log_ml - tight$log_ml)
  expect_true(all(err < 1e-6))
  expect_true(all(err <= q$rel_error))
})

# log P(d < 0 | y) by nested integrate() in log space (the conditional
# probability is a central t tail).
reference_log_less <- function(y, times, x, r, shape) {
  N <- length(y)
  c0 <- dense_level_lml(y, times, x, 0.5, r^2)
  lpw <- function(w) -0.5 * log(2 * pi) - w / 2 - exp(-w) / 2
  lp_neg <- function(theta, g)
    stats::pt(-level_effect_t(y, times, x, theta, g), N - 1, log.p = TRUE)
  # the less-tail integrand scaled by e^40 so that integrate() sees order-1 values
  inner <- function(theta, with_p) stats::integrate(function(w) vapply(w, function(u) {
    g <- r^2 * exp(u)
    l <- dense_level_lml(y, times, x, theta, g) - c0 + lpw(u)
    exp(if (with_p) l + lp_neg(theta, g) + 40 else l)
  }, 0), -9, 70, rel.tol = 1e-10, subdivisions = 1000L)$value
  outer <- function(f) stats::integrate(function(th) vapply(th, function(t)
    f(t) * stats::dbeta(t, shape[1], shape[2]), 0), 0, 1, rel.tol = 1e-10,
    subdivisions = 1000L)$value
  log(outer(function(t) inner(t, TRUE))) - 40 - log(outer(function(t) inner(t, FALSE)))
}

test_that("a piece whose mass sits in the prior's spike, narrow against the likelihood, keeps its bound", {
  # Five observations at uneven times, a standardised effect of about 460
  # with a posterior sd of about 160 and a prior scale of 1.5: the mass of
  # d < -0.2 lies within the prior's spike next to 0, a sliver of the panel
  # that holds it. A rule along d that stopped on an absolute floor took the
  # first estimate (e^-36 against e^-17.5) and P(d < 0) came out 2.8e-4 off
  # with a bound of 5.7e-6.
  y <- c(-3.9132473237611367, -3.9397463714074594, -3.91457041793615, 3.911306288323773,
         3.8943673337665095)
  times <- c(3, 4, 6, 10, 12)
  x <- c(-0.5, -0.5, -0.5, 0.5, 0.5)
  r <- 1.5123939398029593
  q <- Quenby:::native_quad_level(y, times, x, r, c(5, 1), c(-0.2, 0.2))
  ref <- reference_log_less(y, times, x, r, c(5, 1))
  expect_lte(abs(q$log_prob[["less"]] - ref), q$prob_rel_error[["less"]])
})

test_that("a piece in the prior's 1 / d^2 tail, where the likelihood is flat across it, keeps its bound", {
  # Four observations (nu = 3) made with theta 0.99, an effect of about 100
  # sds: the likelihood's scale along d is about 40, the prior's 0.165, and
  # P(d < 0) = e^-3.22 lies in the prior's tail on the negative side. With
  # panels about the spike out to 16 r the rule along d came out 7e-6 short
  # with a bound of 6e-6.
  y <- c(-0.6508929, -0.6748958, 0.6722505, 0.6944143)
  times <- c(2, 5, 8, 12)
  x <- c(-0.5, -0.5, 0.5, 0.5)
  q <- Quenby:::native_quad_level(y, times, x, 0.165, c(1, 5), c(-0.011, 0.011))
  ref <- reference_log_less(y, times, x, 0.165, c(1, 5))
  expect_lte(abs(q$log_prob[["less"]] - ref), q$prob_rel_error[["less"]])
})

test_that("a probability whose mass lies far from the marginal likelihood's is integrated on its own nodes", {
  # (data made with R's own simulator: the seeds were picked for these tails)
  # P(d < 0) about e^-18: at the mode its conditional value is far smaller
  set.seed(5)
  N <- 24
  x <- rep(c(-0.5, 0.5), each = N / 2)
  y <- 7 * x + as.numeric(stats::arima.sim(list(ar = 0.3), N))
  q <- Quenby:::native_quad_level(y, 1:N, x, 0.5, c(1, 1), c(-0.2, 0.2))
  ref <- reference_log_less(y, 1:N, x, 0.5, c(1, 1))
  expect_lt(q$log_prob[["less"]], -15)
  expect_lt(abs(q$log_prob[["less"]] - ref), q$prob_rel_error[["less"]])
  expect_lt(abs(q$log_prob[["less"]] - ref), 1e-5)
  # a long series with an interval probability of e^-370 and a one-sided one
  # of e^-1000: converged, finite, and stable under a tighter tolerance
  set.seed(2)
  N <- 20000
  x <- ifelse(seq_len(N) > N / 2, 0.5, -0.5)
  y <- 0.5 * (x + 0.5) + as.numeric(stats::arima.sim(list(ar = 0.4), N))
  loose <- Quenby:::native_quad_level(y, seq_len(N), x, 0.5, c(1, 1), c(-0.2, 0.2))
  tight <- Quenby:::native_quad_level(y, seq_len(N), x, 0.5, c(1, 1), c(-0.2, 0.2),
                                      rel_tol = 1e-9)
  expect_true(loose$converged && tight$converged)
  expect_lt(loose$log_prob[["inside"]], -50)
  expect_true(all(is.finite(loose$log_prob)))
  expect_true(all(abs(loose$log_prob - tight$log_prob) <= loose$prob_rel_error + 1e-12))
})

test_that("the probabilities are complementary and the one-sided BFs finite in the far tails", {
  set.seed(1)
  N <- 200
  x <- rep(c(-0.5, 0.5), each = N / 2)
  y <- 4 * x + rnorm(N)
  fit <- level_change_bf(y[x < 0], y[x > 0], progress = FALSE)
  expect_true(all(is.finite(fit$bf$log_bf10)))
  q <- fit$quadrature
  expect_equal(exp(q$log_prob[["inside"]]) + exp(q$log_prob[["outside"]]), 1, tolerance = 1e-8)
  expect_equal(exp(q$log_prob[["greater"]]) + exp(q$log_prob[["less"]]), 1, tolerance = 1e-8)
  lb <- stats::setNames(fit$bf$log_bf10, fit$bf$test)
  expect_lt(lb[["effect < 0"]], lb[["effect"]] - 50)
  expect_equal(lb[["effect > 0"]], lb[["effect"]] + log(2), tolerance = 1e-10)
  # The Monte Carlo method cannot certify a Bayes factor this far out (its
  # weights collapse): it must say so and give no error, not a small one.
  set.seed(2)
  expect_warning(mc <- level_change_bf(y[x < 0], y[x > 0], method = "mc", iterations = 4000,
                                       progress = FALSE), "effective sample size")
  expect_true(is.na(mc$bf$se_log_bf[1]))
})

test_that("trend model: the four marginal likelihoods match nested integrate() over the closed forms", {
  d <- tq_series12()
  ref <- quadrature_reference("trend_series12", d, function() reference_trend_mls(d))
  q <- Quenby:::native_quad_trend(d$y, d$times, d$X, d$r, c(1, 1), c(-0.2, 0.2), c(-0.2, 0.2))
  expect_true(q$converged)
  expect_lt(max(abs(q$log_ml - ref)), 1e-6)
  expect_equal(unname(exp(q$log_prob[["inside_level"]]) + exp(q$log_prob[["outside_level"]])), 1,
               tolerance = 1e-8)
})

test_that("trend model: the probabilities match nested integrate() over dense conditional posteriors", {
  # At each theta the generalised least-squares forms from dense matrices
  # (the flat coefficients integrated out); at (theta, g1, g3) the posterior
  # of the tested coefficients, b | sigma ~ N(m, sigma^2 W), sigma^2 ~
  # IG(nu / 2, Q / 2), so that P(d1 > 0) is a central t probability and
  # P(lo < d3 < hi) a difference of noncentral t ones: P(Z + lambda S <= c) =
  # P(t_{nu, ncp = c} >= lambda) for S = chi_nu / sqrt(nu).
  d <- tq_series12()
  iv <- c(-0.2, 0.2)
  nu <- length(d$y) - 2
  at_theta <- function(th) tq_dense_forms(d$y, d$times, d$X, th)
  # p(y, w1, w3 | theta) (on the scale e^c0, integrate()'s absolute
  # tolerance being 1e-8 too) times the conditional probability, over a
  # vector of u3
  c0 <- 0
  cond <- function(f, u1, u3, what) {
    z <- tq_conditional(f, u1, u3, d$r, nu)
    lam3 <- z$m3 * sqrt(nu / z$Q) / sqrt(z$w3)
    p <- switch(what, ml = 1,
                greater_level = pt(z$m1 / sqrt(z$Q * z$w1 / nu), nu),
                inside_slope = pt(lam3, nu, ncp = iv[2] / sqrt(z$w3), lower.tail = FALSE) -
                  pt(lam3, nu, ncp = iv[1] / sqrt(z$w3), lower.tail = FALSE))
    exp(z$ll - c0) * p
  }
  c0 <- log(cond(at_theta(0.5), 0, 0, "ml"))
  vec <- function(f) function(v) vapply(v, f, 0)
  nested <- function(what) stats::integrate(vec(function(th) {
    f <- at_theta(th)
    stats::integrate(vec(function(u1) stats::integrate(function(u3) cond(f, u1, u3, what),
                                                       -9, 60, rel.tol = 1e-8)$value),
                     -9, 60, rel.tol = 1e-8)$value
  }), 0, 1, rel.tol = 1e-8)$value
  den <- nested("ml")
  ref <- log(c(greater_level = nested("greater_level"), inside_slope = nested("inside_slope")) / den)
  q <- Quenby:::native_quad_trend(d$y, d$times, d$X, d$r, c(1, 1), iv, iv)
  expect_true(q$converged)
  got <- q$log_prob[names(ref)]
  expect_true(all(abs(got - ref) <= q$prob_rel_error[names(ref)] + 1e-7))
})

test_that("trend model: a slope probability whose mass lies at other theta gets its own pass", {
  # 500 sessions: |d_slope| > 0.2 per session is about e^-68, its mass at
  # theta nearer 1 than the mode; without its own pass the rule chased it to
  # its last level and gave up (not converged, e^-180 with an error bound of
  # 0.9)
  set.seed(3)
  N <- 500
  y <- ar1_errors(N, 0.5) + 0.5 * rep(0:1, each = N / 2)
  X <- ar1_trend_design(seq_len(N), N / 2 + 0.5)
  run <- function(tol) Quenby:::native_quad_trend(y, seq_len(N), X, c(0.5, 0.5), c(1, 1),
                                                  c(-0.2, 0.2), c(-0.2, 0.2), rel_tol = tol)
  loose <- run(1e-6)
  tight <- run(1e-8)
  expect_true(loose$converged && tight$converged)
  expect_lt(loose$log_prob[["outside_slope"]], -50)
  expect_true(all(is.finite(loose$log_prob)))
  expect_lt(max(loose$prob_rel_error), 1e-4)
  expect_probabilities_within_bounds(loose, tight)
})

test_that("a remote probability whose pieces lie far out on d's line keeps its mass", {
  # theta held near 0.05 by its prior: the slope change's posterior sd is
  # about 0.015, so |d_slope| > 0.2 lies more than 12 sds out, past where
  # the line along d used to end. Against P(|d_slope| > 0.2 | theta = 0.05)
  # from the dense forms (tq_outside_slope). The prior's sd of theta, 7e-4,
  # moves the answer by about 0.01.
  d <- tq_series100(8)
  th <- 0.05
  iv <- c(-0.2, 0.2)
  r <- c(0.5, 0.5)
  q <- Quenby:::native_quad_trend(d$y, d$times, d$X, r, c(th, 1 - th) * 1e5, iv, iv)
  expect_true(q$converged)
  ref <- tq_outside_slope(d$y, d$times, d$X, th, r, iv)[["p"]]
  expect_lt(ref, -80)
  expect_lt(abs(q$log_prob[["outside_slope"]] - ref), 0.05)
})

# log P(lower < d < upper | y) of the level model for an equally spaced
# series, for each row of `parts`, by nested integrate() in log space: over
# s = logit(theta), then d (Cauchy prior), with tau = 1 / sigma on a grid in
# log tau about its peak and mu0 integrated out; the AR(1) quadratic forms
# from the innovations, (1 - theta^2) u_1 v_1 + sum (u_t - theta u_(t-1))
# (v_t - theta v_(t-1)), and log det = log(1 - theta^2).
ql_log_probs <- function(y, x, r, shape, parts) {
  N <- length(y)
  n <- N - 2
  one <- rep(1, N)
  bil <- function(u, v, th)
    (1 - th^2) * u[1] * v[1] + sum((u[-1] - th * u[-N]) * (v[-1] - th * v[-N]))
  forms <- function(th) {
    w11 <- bil(one, one, th)
    wx <- bil(one, x, th)
    wy <- bil(one, y, th)
    list(A = bil(x, x, th) - wx^2 / w11, B = bil(x, y, th) - wx * wy / w11,
         C = bil(y, y, th) - wy^2 / w11, base = 0.5 * log(1 - th^2) - 0.5 * log(w11))
  }
  step <- 2e-3
  grid <- seq(-0.2, 0.2, by = step)   # log tau about its peak: 9 sds at N = 1000
  log_d <- function(d, f) vapply(d, function(dd) {
    lam <- dd * f$B / sqrt(f$C)
    s <- log((lam + sqrt(lam^2 + 4 * n)) / 2 / sqrt(f$C)) + grid
    lt <- (n + 1) * s - (f$C * exp(2 * s) - 2 * dd * f$B * exp(s)) / 2
    m <- max(lt)
    m + log(sum(exp(lt - m)) * step) - dd^2 * f$A / 2
  }, 0) + stats::dcauchy(d, 0, r, log = TRUE)
  log_theta <- function(th, lo, hi) {
    f <- forms(th)
    top <- max(log_d(seq(max(lo, -30), min(hi, 30), length.out = 101), f))
    top + f$base + log(stats::integrate(function(d) exp(log_d(d, f) - top), lo, hi,
                                        rel.tol = 1e-9, subdivisions = 2000L)$value)
  }
  over_s <- function(lo, hi) {
    l <- function(s) vapply(s, function(ss) {
      th <- stats::plogis(ss)
      log_theta(th, lo, hi) + stats::dbeta(th, shape[1], shape[2], log = TRUE) +
        stats::plogis(ss, log.p = TRUE) + stats::plogis(-ss, log.p = TRUE)
    }, 0)
    top <- max(l(seq(-80, 8, by = 1)))
    top + log(stats::integrate(function(s) exp(l(s) - top), -80, 8, rel.tol = 1e-8,
                               subdivisions = 2000L)$value)
  }
  total <- over_s(-Inf, Inf)
  vapply(parts, function(p) over_s(p[1], p[2]) - total, 0)
}

test_that("a remote probability whose mass reaches far towards theta = 0 is integrated there", {
  # N = 1000 independent errors and a clear effect: d <= 0.2 is e^-344 at
  # the posterior mode, larger towards theta = 0, where the Beta(0.3, 1)
  # prior falls like theta^-0.7 and the likelihood stays up: the mass over
  # s = logit(theta) reaches 38 units to the left of its peak and 2 to the
  # right, and the rule over s takes the exponential map turned round.
  # Against nested integrate() in log space (ql_log_probs).
  set.seed(8)
  N <- 1000
  x <- rep(c(-0.5, 0.5), each = N / 2)
  y <- 5 * x + rnorm(N)
  q <- Quenby:::native_quad_level(y, seq_len(N), x, 0.5, c(0.3, 1), c(-0.2, 0.2))
  expect_true(q$converged)
  ref <- ql_log_probs(y, x, 0.5, c(0.3, 1), list(less = c(-Inf, 0), inside = c(-0.2, 0.2)))
  expect_lt(ref[["inside"]], -300)
  for (k in names(ref)) {
    expect_lt(abs(q$log_prob[[k]] - ref[[k]]), q$prob_rel_error[[k]])
    expect_lt(q$prob_rel_error[[k]], 1e-4)
  }
})

test_that("a remote probability keeps its mass at a loose tolerance", {
  # rel_tol 1e-3: every piece is wanted to 1e-3 at least, which had counted
  # as coarse, so the pieces of |d_slope| > 0.15 (about e^-276, theta held
  # near 0.2) lost their mass past the interval's ends: -1659.4, reported
  # converged with a bound of 1.1e-4.
  set.seed(1)
  N <- 200
  X <- ar1_trend_design(seq_len(N), N / 2 + 0.5)
  y <- as.numeric(0.5 * X[, 2] + ar1_errors(N, 0.2))
  run <- function(tol) Quenby:::native_quad_trend(y, seq_len(N), X, c(0.37, 0.99),
                                                  c(0.2, 0.8) * 1740, c(-0.08, 0.08),
                                                  c(-0.15, 0.15), rel_tol = tol)
  loose <- run(1e-3)
  tight <- run(1e-6)
  expect_true(loose$converged && tight$converged)
  expect_lt(tight$log_prob[["outside_slope"]], -250)
  expect_probabilities_within_bounds(loose, tight)
})

test_that("a remote probability keeps its mass where a piece's end lies near the end of d's line", {
  # theta held at 0.2 by its prior (sd 1.3e-4): |d_slope| > 0.2 is about
  # e^-70, 12 posterior sds out, where the line along d ends. At some nodes
  # the end -0.2 lay just inside the line's reach, and once the rule over w
  # had finished with the other piece (d > 0.2, whose end lay beyond and
  # took the line on past it) the line ended within a few of the piece's
  # own decay lengths of -0.2: -70.27935 with a bound of 1.2e-7, 4.6e-3 off.
  # Against the dense forms' P(|d_slope| > 0.2 | theta) (tq_outside_slope)
  # averaged over theta by three-point Gauss-Hermite on its prior (normal to
  # 1e-4 of its sd), weighted by the dense marginal likelihood at each node.
  d <- tq_series100(7)
  r <- c(0.5, 0.5)
  iv <- c(-0.2, 0.2)
  a <- 2e6
  b <- 8e6
  q <- Quenby:::native_quad_trend(d$y, d$times, d$X, r, c(a, b), iv, iv)
  expect_true(q$converged)
  m <- a / (a + b)
  s <- sqrt(a * b / ((a + b)^2 * (a + b + 1)))
  v <- vapply(m + s * sqrt(3) * c(-1, 0, 1),
              function(th) tq_outside_slope(d$y, d$times, d$X, th, r, iv), c(ml = 0, p = 0))
  lse <- function(x) max(x) + log(sum(exp(x - max(x))))
  w <- log(c(1, 4, 1) / 6)
  ref <- lse(w + v["ml", ] + v["p", ]) - lse(w + v["ml", ])
  expect_lt(ref, -60)
  expect_lt(abs(q$log_prob[["outside_slope"]] - ref), 1e-6)
})

test_that("a piece whose two first sums over w agree by chance is not taken as settled", {
  # A narrow slope interval (|d_slope| < 0.0091): the rule over w's pieces
  # 0 < d < 0.0091 and -0.0091 < d < 0 have the same shape up to a factor;
  # at one theta node (of the series unrounded) the first two sums of the
  # first were 2.5e-6 apart and both 1.4e-4 off (the other piece's had moved
  # by 1.9e-4, the bulk's by 2.7e-3), and inside_slope came out 3.8e-6 off
  # with a bound of 1.5e-6.
  y <- c(0.4963828, 0.4297325, -1.135212, -2.402125, -2.914715, -1.504559, 1.214066,
         0.8205451, -1.099248, -1.445717, 1.321836, 1.286762, 2.62134, 3.291696, 2.657008,
         2.915381, 4.22698, 3.793012, 3.581591, 3.179904)
  X <- ar1_trend_design(1:20, 10.5)
  run <- function(tol) Quenby:::native_quad_trend(y, 1:20, X, c(0.38, 0.48), c(182, 182),
                                                  c(-0.36, 0.36), c(-0.0091, 0.0091),
                                                  rel_tol = tol)
  loose <- run(1e-6)
  tight <- run(1e-9)
  expect_true(loose$converged && tight$converged)
  expect_true(all(abs(loose$log_prob - tight$log_prob) <= loose$prob_rel_error))
})

test_that("the trend model's robustness curve by quadrature equals one analysis per scale", {
  set.seed(6)
  y <- ar1_errors(24, 0.5) + rep(c(0, 1), each = 12) + 0.05 * c(rep(0, 12), 1:12)
  fit <- trend_change_bf(y[1:12], y[13:24], progress = FALSE)
  rob <- bf_robustness(fit, scales = c(0.2, 1))
  expect_identical(unique(rob$test), c("level change", "slope change", "level & slope"))
  for (r in c(0.2, 1)) {
    one <- trend_change_bf(y[1:12], y[13:24], prior_scale = r, prior_scale_slope = r,
                           progress = FALSE)$bf
    one <- one[one$kind == "point", ]
    got <- rob[rob$scale == r, ]
    # the curve's runs leave out the posterior probabilities, so their nodes
    # over theta may differ: equal within both bounds
    expect_true(all(abs(got$log_bf10 - one$log_bf10) <= got$se_log_bf + one$se_log_bf))
    expect_true(all(got$se_log_bf < 1e-5))
  }
})

test_that("Bayes factors do not change when the series is scaled by 1e300 or 1e-300", {
  y <- quenby_example$score
  base <- level_change_bf(y[1:20], y[21:40], progress = FALSE)$bf$log_bf10
  for (k in c(1e300, 1e-300))
    expect_equal(level_change_bf(y[1:20] * k, y[21:40] * k, progress = FALSE)$bf$log_bf10,
                 base, tolerance = 1e-8)
})

test_that("bad input to the quadrature entry points is an R error", {
  y <- c(1, 2, 3, 2, 5, 6)
  x <- rep(c(-0.5, 0.5), each = 3)
  call <- function(...) {
    a <- modifyList(list(y = y, times = as.double(1:6), x = x, prior_scale = 0.5,
                         theta_shape = c(1, 1), interval = c(-0.2, 0.2)), list(...))
    do.call(Quenby:::native_quad_level, a)
  }
  expect_error(call(times = c(1, 2, 2, 3, 4, 5)), "strictly increasing")
  expect_error(call(times = 1:5), "`times` has 5 elements")
  expect_error(call(prior_scale = -1), "`priorScale` must be a positive")
  expect_error(call(theta_shape = c(0, 1)), "`thetaShape1` must be a positive")
  expect_error(call(rel_tol = 0), "`relTol`")
  expect_error(call(y = c(1, 2, NA, 2, 5, 6)), "`y` must be finite")
  expect_error(call(x = rep(1, 6)), "`x` is constant")
  expect_error(call(y = c(1, 1, 1, 2, 2, 2)), "no variation around the phase means")
  expect_error(.Call("RquadTwoSampleAR", 1:6, as.double(1:6), x, 0.5, 1, 1, c(-0.2, 0.2), 1e-6,
                     numeric(0), numeric(0), numeric(0), PACKAGE = "Quenby"), "`y`")
})

test_that("the robustness curve by quadrature equals one analysis per scale", {
  set.seed(3)
  y <- ar1_errors(30, 0.6) + rep(c(0, 0.8), each = 15)
  fit <- level_change_bf(y[1:15], y[16:30], progress = FALSE)
  scales <- c(0.05, 0.5, 3)
  shapes <- rbind(c(1, 1), c(2, 5))
  rob <- bf_robustness(fit, scales = scales, theta_shapes = shapes)
  expect_equal(nrow(rob), 6L)
  for (i in seq_len(nrow(rob))) {
    one <- level_change_bf(y[1:15], y[16:30], prior_scale = rob$scale[i],
                           theta_shape = c(rob$theta_shape1[i], rob$theta_shape2[i]),
                           progress = FALSE)
    # the curve's scales share their nodes: it agrees with one analysis
    # within both bounds, and with a far tighter one within its own
    expect_lt(abs(rob$log_bf10[i] - one$bf$log_bf10[1]),
              rob$se_log_bf[i] + one$bf$se_log_bf[1])
    tight <- level_change_bf(y[1:15], y[16:30], prior_scale = rob$scale[i],
                             theta_shape = c(rob$theta_shape1[i], rob$theta_shape2[i]),
                             rel_tol = 1e-10, progress = FALSE)
    expect_lt(abs(rob$log_bf10[i] - tight$bf$log_bf10[1]), rob$se_log_bf[i])
    expect_lt(rob$se_log_bf[i], 1e-5)
  }
  expect_output(print(rob), "error bound")
  expect_error(Quenby:::native_quad_level_scales(y, 1:30, rep(c(-0.5, 0.5), each = 15),
                                                 c(0.5, -1), c(1, 1)), "priorScales")
})

test_that("scales that settle early on the curve keep values within their bounds", {
  # scales from 1e-3 to 20 settle at different halvings over theta; each
  # keeps the value of the halving at which it met its tolerance
  cases <- list(list(seed = 4, N = 20, theta = 0.9, shape = c(0.5, 0.5)),
                list(seed = 11, N = 60, theta = 0.3, shape = c(2, 5)),
                list(seed = 12, N = 150, theta = 0.7, shape = c(1, 1)))
  for (cs in cases) {
    set.seed(cs$seed)
    x <- rep(c(-0.5, 0.5), each = cs$N / 2)
    y <- ar1_errors(cs$N, cs$theta) + 0.7 * x
    scales <- exp(seq(log(1e-3), log(20), length.out = 50L))
    run <- function(tol) Quenby:::native_quad_level_scales(y, seq_len(cs$N), x, scales,
                                                          cs$shape, tol)
    loose <- run(1e-6)
    tight <- run(1e-11)
    expect_true(loose$converged)
    expect_true(all(abs(loose$log_ml - tight$log_ml) <= loose$rel_error))
    expect_true(all(loose$rel_error < 1e-6))
  }
})

test_that("the scales come back in the caller's order, and none leaves the null model alone", {
  set.seed(9)
  x <- rep(c(-0.5, 0.5), c(12, 13))
  y <- rnorm(25) + x
  tt <- c(1:10, 13:27)
  scales <- c(1, 0.1, 2, 0.5)
  many <- Quenby:::native_quad_level_scales(y, tt, x, scales, c(2, 3), 1e-8)
  for (i in seq_along(scales)) {
    one <- Quenby:::native_quad_level(y, tt, x, scales[i], c(2, 3), c(-0.2, 0.2), 1e-8)
    expect_lt(abs(many$log_ml[i] - one$log_ml[["effect"]]),
              many$rel_error[i] + one$rel_error[["effect"]])
    expect_lt(abs(many$log_ml_null - one$log_ml[["null"]]),
              many$rel_error_null + one$rel_error[["null"]])
  }
  none <- Quenby:::native_quad_level_scales(y, tt, x, numeric(0), c(2, 3), 1e-8)
  expect_identical(none$log_ml, numeric(0))
  expect_identical(none$log_ml_null, many$log_ml_null)
  expect_true(none$converged)
})
