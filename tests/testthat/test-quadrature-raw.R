# The quadrature's posterior of the effects in raw units and by the marginal
# sd against nested integrate() in the model's own parameters: theta, the
# standardised effect d (Cauchy prior, no prior variance g) or the effect
# delta = d sigma on the layout's scale, and tau = 1 / sigma, with the level
# mu0 (flat) integrated out densely.

qr_fixture <- function() {
  set.seed(12)
  e <- ar1_errors_times(c(1:4, 6:11), 0.5)
  y <- 50 + 6 * (e + rep(c(0, 1), c(4, 6)))
  y[8] <- NA
  list(before = y[1:4], after = y[5:10], time = c(1:4, 6:11))
}

test_that("the quadrature's raw and marginal-sd effects are the dense nested integrals", {
  fx <- qr_fixture()
  fit <- level_change_bf(fx$before, fx$after, time = fx$time, prior_scale = 0.7,
                         theta_shape = c(2, 1.5), rel_tol = 1e-9)
  es <- quad_effect_scales(fit)
  lay <- fit$layout
  sc <- lay$scale
  I <- function(...) qr_integral(lay, 0.7, c(2, 1.5), ...)
  z <- I("delta")
  expect_equal(I("d"), z, tolerance = 1e-8)   # the two forms of the oracle agree
  m1 <- I("delta", function(v, th) v) / z
  m2 <- I("delta", function(v, th) v^2) / z
  k1 <- I("d", function(v, th) v * sqrt(1 - th^2)) / z
  k2 <- I("d", function(v, th) v^2 * (1 - th^2)) / z
  expect_equal(es["delta", "mean"], sc * m1, tolerance = 1e-6)
  expect_equal(es["delta", "sd"], sc * sqrt(m2 - m1^2), tolerance = 1e-6)
  expect_equal(es["effect_marginal", "mean"], k1, tolerance = 1e-6)
  expect_equal(es["effect_marginal", "sd"], sqrt(k2 - k1^2), tolerance = 1e-6)
  # the posterior probability below each reported bound
  for (p in c("lower95", "upper95")) {
    want <- c(lower95 = 0.025, upper95 = 0.975)[[p]]
    q <- es["delta", p] / sc
    expect_lt(abs(I("delta", upper = function(th) q) / z - want), 2e-5, label = p)
    qm <- es["effect_marginal", p]
    expect_lt(abs(I("d", upper = function(th) qm / sqrt(1 - th^2)) / z - want), 2e-5,
              label = p)
  }
  # the standardised effect on the same grid is the library's
  mom <- fit$quadrature$moments
  expect_equal(attr(es, "check")[[1, "d_mean"]], mom[["d"]], tolerance = 1e-7)
})

test_that("summary()'s 95% intervals of the effect and of theta hold 2.5% of the posterior beyond each end, to 1e-6", {
  fx <- qr_fixture()
  fit <- level_change_bf(fx$before, fx$after, time = fx$time, prior_scale = 0.7,
                         theta_shape = c(2, 1.5), progress = FALSE)
  post <- summary(fit)$posterior
  I <- function(...) qr_integral(fit$layout, 0.7, c(2, 1.5), rel = 1e-10, ...)
  z <- I("d")
  for (p in c("lower95", "upper95")) {
    want <- c(lower95 = 0.025, upper95 = 0.975)[[p]]
    q <- post["effect", p]
    expect_lt(abs(I("d", upper = function(th) q) / z - want), 1e-6, label = p)
    expect_lt(abs(I("d", theta_upper = post["theta", p]) / z - want), 1e-6, label = p)
  }
})

test_that("the trend model's raw changes: the library's standardised moments on the same grid, the sampler's raw ones", {
  set.seed(4)
  tt <- c(1:8, 10:21)
  y <- 5 + 0.1 * tt + rep(c(0, 1), c(8, 12)) + ar1_errors_times(tt, 0.4)
  y[5] <- NA
  q <- trend_change_bf(y[1:8], y[9:20], time = tt, method = "quadrature",
                       prior_scale_slope = 0.3)
  es <- quad_effect_scales(q)
  expect_identical(rownames(es), c("level_change", "slope_change", "effect_level_marginal",
                                   "effect_slope_marginal"))
  mom <- q$quadrature$moments
  chk <- attr(es, "check")
  expect_equal(chk[, "d_mean"], c(mom[["d_level"]], mom[["d_slope"]]), tolerance = 1e-6)
  expect_equal(chk[, "d_sd"], sqrt(c(mom[["d_level2"]] - mom[["d_level"]]^2,
                                     mom[["d_slope2"]] - mom[["d_slope"]]^2)), tolerance = 1e-6)
  set.seed(9)
  g <- trend_change_bf(y[1:8], y[9:20], time = tt, method = "gibbs", prior_scale_slope = 0.3,
                       iterations = 40000L, chains = 4L, progress = FALSE)
  m <- as.matrix(g$chains)
  marg <- sqrt(1 - m[, "theta"]^2)
  draws <- cbind(m[, "beta1"], m[, "beta3"], m[, "effect_level"] * marg,
                 m[, "effect_slope"] * marg)
  mcse <- apply(draws, 2, sd) / sqrt(coda::effectiveSize(coda::mcmc(draws)))
  expect_true(all(abs(colMeans(draws) - es$mean) < 4 * mcse),
              label = paste(format((colMeans(draws) - es$mean) / mcse), collapse = " "))
  expect_true(all(abs(apply(draws, 2, sd) - es$sd) < 0.03 * es$sd))
})

test_that("the report table and its sentences carry the raw effects of every fit", {
  fx <- qr_fixture()
  fit <- level_change_bf(fx$before, fx$after, time = fx$time)
  es <- quad_effect_scales(fit)
  expect_identical(rownames(es), c("delta", "effect_marginal"))
  # through summary()'s effect_scales
  tab <- as.data.frame(fit)
  expect_equal(c(tab$raw_mean[1], tab$raw_lower95[1], tab$raw_upper95[1]),
               unname(unlist(es["delta", c("mean", "lower95", "upper95")])))
  expect_identical(rownames(tab), as.character(seq_len(nrow(fit$bf))))
  txt <- gsub("\\s+", " ", paste(capture.output(quenby_report(fit)), collapse = " "))
  expect_match(txt, sprintf("change in level had posterior mean [^)]*\\), in the outcome's units %s",
                            fmt_report(es["delta", "mean"], 3)))
  # raw effects scale with the data, the marginal-sd effect does not
  ten <- quad_effect_scales(level_change_bf(3 + 10 * fx$before, 3 + 10 * fx$after,
                                            time = fx$time))
  expect_equal(unlist(ten["delta", ]), 10 * unlist(es["delta", ]), tolerance = 1e-6)
  expect_equal(unlist(ten["effect_marginal", ]), unlist(es["effect_marginal", ]), tolerance = 1e-6)
  # the trend model's rows: the level and the slope change in raw units
  set.seed(2)
  tr <- trend_change_bf(fx$before, fx$after, time = fx$time, method = "gibbs",
                        iterations = 300L, chains = 2L, progress = FALSE)
  ttab <- as.data.frame(tr)
  m <- as.matrix(tr$chains)
  expect_equal(ttab$raw_mean[match(c("level change", "slope change"), ttab$test)],
               unname(colMeans(m[, c("beta1", "beta3")])))
  txt <- gsub("\\s+", " ", paste(capture.output(quenby_report(tr)), collapse = " "))
  expect_match(txt, sprintf("slope change per unit of `time` had posterior mean [^)]*\\), in the outcome's units %s",
                            fmt_report(mean(m[, "beta3"]), 3)))
  # the report of one fit (a table without case column)
  md <- quenby_report(tr, "markdown", file = tempfile())
  expect_length(grep("^- The Bayes factor for a level change whatever the slope change", md), 1L)
})
