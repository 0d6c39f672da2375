# Numerical robustness at the edges of the data and of the priors: a large
# common level, a constant series, the shortest series, autocorrelation
# proposals of exactly 0 and 1, and very small and very large prior scales.
# Where the mathematics gives a finite value the library must give it (and
# agree with a dense re-computation); where it gives none, the test states
# what the library returns.

num_gibbsChains <- function(res) res$chains

# The library through the wrappers from a fixed seed: the result and the
# series after the call (samplers).
num_run <- function(name, a, seed = 5) {
  set.seed(seed)
  res <- rel_native(name, a)
  list(res = res, y = if (is.list(res)) res$y)
}

test_that("a series at 1e8 with unit spread gives the results of the same series at 0", {
  off <- 1e8
  # Closed forms: the intercept is a flat-prior coefficient, so the level
  # drops out; both matrix forms; against the dense re-computation too.
  for (useLag in 0:1) {
    a <- rel_args("MCmargLogLikeAR_trendR", N = 15L)
    a$useLagMatrix <- useLag
    b <- a
    b$y <- a$y + off
    want <- rel_trendLogML3(b$y, a$Xflat, a$Xtested, ar1_cov(seq_len(15), a$theta), a$g1, a$g3)
    expect_equal(rel_native("MCmargLogLikeAR_trendR", b), want, tolerance = 1e-8)
    expect_equal(rel_native("MCmargLogLikeAR_trendR", b),
                 rel_native("MCmargLogLikeAR_trendR", a), tolerance = 1e-8)
    n <- rel_args("MCnullMargLogLikeAR_trend", N = 15L)
    n$useLagMatrix <- useLag
    m <- n
    m$y <- n$y + off
    want <- rel_trendLogML(m$y, n$Xflat, ar1_cov(seq_len(15), n$theta)) +
      dbeta(n$theta, n$thetaShape1, n$thetaShape2, log = TRUE)
    expect_equal(rel_native("MCnullMargLogLikeAR_trend", m), want, tolerance = 1e-8)
  }
  a <- rel_args("MCAR_trend", N = 15L, iterations = 30L)
  b <- a
  b$y <- a$y + off
  expect_equal(num_run("MCAR_trend", b)$res, num_run("MCAR_trend", a)$res, tolerance = 1e-8)

  # The samplers: the same seed gives the same chains, mu0 and beta[0]
  # shifted by the level, and the same imputed values shifted by it.
  for (miss in list(integer(0), c(2L, 9L))) {
    a <- rel_args("RgibbsTwoSampleAR", N = 15L, iterations = 40L, miss = miss)
    b <- a
    b$y <- a$y + off
    # The placeholders follow the level too: the starting values use them.
    ra <- num_run("RgibbsTwoSampleAR", a)
    rb <- num_run("RgibbsTwoSampleAR", b)
    ca <- num_gibbsChains(ra$res)
    cb <- num_gibbsChains(rb$res)
    cb[, "mu0"] <- cb[, "mu0"] - off
    expect_equal(cb, ca, tolerance = 1e-6)
    expect_equal(rb$res[[2]], ra$res[[2]], tolerance = 1e-6)
    expect_equal(rb$y - off, ra$y, tolerance = 1e-6)

    a <- rel_args("RgibbsTwoSampleAR_trend", N = 15L, iterations = 40L, miss = miss)
    b <- a
    b$y <- a$y + off
    ra <- num_run("RgibbsTwoSampleAR_trend", a)
    rb <- num_run("RgibbsTwoSampleAR_trend", b)
    chb <- rb$res$chains
    chb[, 1] <- chb[, 1] - off
    expect_equal(chb, ra$res$chains, tolerance = 1e-6)
    expect_equal(rb$res[2:3], ra$res[2:3], tolerance = 1e-6)
    expect_equal(rb$y - off, ra$y, tolerance = 1e-6)
  }

  # Monte Carlo without trend, against its dense re-computation.
  a <- rel_args("RMCTwoSampleAR", N = 15L, iterations = 20L)
  a$y <- a$y + off
  set.seed(3)
  want <- rel_notrendMC(a$y, a$x, a$lagMatrix, a$priorScale, a$thetaShape1,
                        a$thetaShape2, 20L)
  expect_equal(num_run("RMCTwoSampleAR", a, seed = 3)$res, want, tolerance = 1e-6,
               label = "RMCTwoSampleAR of a series at 1e8")
})

test_that("a constant series is rejected by both samplers before anything is drawn", {
  # Its error variance is 0: the sampler without trend would return NaN
  # chains, the trend sampler stop on a singular covariance.
  msg <- "observed values of `y` are all equal"
  cases <- list(gibbs = list("RgibbsTwoSampleAR", integer(0), rep(5, 10)),
                gibbs_missing = list("RgibbsTwoSampleAR", 3L, replace(rep(5, 10), 4, 1e3)),
                trend = list("RgibbsTwoSampleAR_trend", integer(0), rep(5, 10)),
                trend_missing = list("RgibbsTwoSampleAR_trend", c(0L, 9L), c(1, rep(5, 8), 2)))
  for (nm in names(cases)) {
    a <- rel_args(cases[[nm]][[1]], N = 10L, miss = cases[[nm]][[2]])
    a$y <- cases[[nm]][[3]]
    set.seed(5)   # the seed num_run sets
    seed <- .Random.seed
    expect_error(num_run(cases[[nm]][[1]], a), msg, fixed = TRUE, label = nm)
    expect_identical(.Random.seed, seed, label = nm)
  }
  # One observed value that differs is enough.
  a <- rel_args("RgibbsTwoSampleAR", N = 10L, iterations = 5L, y = c(rep(5, 9), 5.1))
  expect_true(all(is.finite(num_run("RgibbsTwoSampleAR", a)$res[[1]])))
})

test_that("a series on the flat-prior columns has an infinite marginal likelihood, which the library cannot give", {
  # y = 5 + 0.3 t lies in the span of Xflat = (1, t) (and a constant in the
  # span of the intercept): the residual sum of squares Q is 0, so Q^(-(N-2)/2)
  # is infinite. The library's Q is rounding noise instead of 0, and the
  # values are either not finite or absurdly large; neither is meaningful.
  absurd <- function(v) all(!is.finite(v) | v > 100)
  for (y in list(constant = rep(5, 10), line = 5 + 0.3 * (0:9))) {
    for (useLag in 0:1) {
      a <- rel_args("MCmargLogLikeAR_trendR", N = 10L, y = y)
      a$useLagMatrix <- useLag
      expect_true(absurd(rel_native("MCmargLogLikeAR_trendR", a)))
      n <- rel_args("MCnullMargLogLikeAR_trend", N = 10L, y = y)
      n$useLagMatrix <- useLag
      expect_true(absurd(rel_native("MCnullMargLogLikeAR_trend", n)))
    }
  }
  a <- rel_args("RMCTwoSampleAR", N = 10L, iterations = 10L, y = rep(5, 10))
  expect_true(absurd(num_run("RMCTwoSampleAR", a)$res))
})

test_that("the shortest series: N = 2 and N = 3 give finite results, N = 2 is rejected by the closed forms", {
  for (N in 2:3) {
    for (miss in list(integer(0), 0L)) {
      for (name in c("RgibbsTwoSampleAR", "RgibbsTwoSampleAR_trend")) {
        r <- num_run(name, rel_args(name, N = N, iterations = 30L, miss = miss))
        expect_true(all(is.finite(unlist(r$res))), label = paste(name, N, length(miss)))
        expect_true(all(is.finite(r$y)), label = paste(name, N, "y"))
      }
    }
    a <- rel_args("RMCTwoSampleAR", N = N, iterations = 20L)
    set.seed(3)
    want <- rel_notrendMC(a$y, a$x, a$lagMatrix, a$priorScale, a$thetaShape1,
                          a$thetaShape2, 20L)
    expect_equal(num_run("RMCTwoSampleAR", a, seed = 3)$res, want, tolerance = 1e-8)
  }
  a <- rel_args("MCmargLogLikeAR_trendR", N = 3L)
  expect_equal(rel_native("MCmargLogLikeAR_trendR", a),
               rel_trendLogML3(a$y, a$Xflat, a$Xtested, ar1_cov(seq_len(3), a$theta), a$g1, a$g3),
               tolerance = 1e-8)
  # Two observations leave no degree of freedom after the two flat-prior
  # coefficients.
  for (name in c("MCmargLogLikeAR_trendR", "MCnullMargLogLikeAR_trend", "MCAR_trend"))
    expect_error(rel_native(name, rel_args(name, N = 2L)), "`N` = 2, needs at least 3",
                 fixed = TRUE, label = name)
})

test_that("autocorrelation proposals of exactly 0, of nothing in range and of 1e-300 keep the chains finite", {
  # proposalSd = 0: every proposal is the current theta = 0 exactly, which
  # is evaluated (log 0 in the prior term) and accepted, as NaN accepts;
  # 1e10: no proposal lands in [0, 1]; 1e-300: proposals within 1e-297.
  rows <- list(zero_flat = list(sd = 0, shape1 = 1, max = 0),
               zero_shape2 = list(sd = 0, shape1 = 2, max = 0),
               huge = list(sd = 1e10, shape1 = 1, max = 0),
               tiny = list(sd = 1e-300, shape1 = 1, max = 1e-297))
  for (nm in names(rows)) {
    k <- rows[[nm]]
    a <- rel_args("RgibbsTwoSampleAR", N = 12L, iterations = 30L, miss = 4L)
    a$proposalSd <- k$sd
    a$thetaShape1 <- k$shape1
    ch <- num_gibbsChains(num_run("RgibbsTwoSampleAR", a)$res)
    expect_true(all(is.finite(ch)), label = nm)
    expect_true(all(ch[, "theta"] >= 0 & ch[, "theta"] <= k$max), label = nm)
    b <- rel_args("RgibbsTwoSampleAR_trend", N = 12L, iterations = 30L, miss = 4L)
    b$proposalSd <- k$sd
    b$thetaShape1 <- k$shape1
    r <- num_run("RgibbsTwoSampleAR_trend", b)$res
    expect_true(all(is.finite(unlist(r))), label = paste("trend", nm))
    expect_true(all(r$chains[, 8] >= 0 & r$chains[, 8] <= k$max), label = paste("trend", nm))
  }
})

test_that("theta = 0 in the closed forms is the independent-error model; theta = 1 its limit", {
  a <- rel_args("MCmargLogLikeAR_trendR", N = 12L)
  a$theta <- 0
  expect_equal(rel_native("MCmargLogLikeAR_trendR", a),
               rel_trendLogML3(a$y, a$Xflat, a$Xtested, diag(12), a$g1, a$g3),
               tolerance = 1e-8)
  # At theta = 1 the AR(1) error is not stationary (log(1 - theta^2) = -Inf,
  # the precision singular with the intercept in its null space), but with
  # the intercept integrated out the likelihood is continuous up to 1: the
  # closed forms give its limit, as near 1 (they were NaN).
  for (useLag in 0:1) {
    a$useLagMatrix <- useLag
    n <- rel_args("MCnullMargLogLikeAR_trend", N = 12L)
    n$useLagMatrix <- useLag
    n$thetaShape1 <- n$thetaShape2 <- 1
    at <- function(theta) {
      a$theta <- n$theta <- theta
      c(rel_native("MCmargLogLikeAR_trendR", a), rel_native("MCnullMargLogLikeAR_trend", n))
    }
    v <- at(1)
    expect_true(all(is.finite(v)), label = paste("useLagMatrix", useLag))
    expect_equal(v, at(1 - 1e-9), tolerance = 1e-6, label = paste("useLagMatrix", useLag))
  }
  # A theta prior with almost all its mass next to 1 makes rbeta return 1
  # exactly; such a draw is taken at the limit theta -> 1, so every
  # per-draw value and estimate is finite.
  m <- rel_args("MCAR_trend", N = 12L, iterations = 20L)
  m$thetaShape1 <- 1
  m$thetaShape2 <- 1e-3
  r <- num_run("MCAR_trend", m)$res
  expect_true(all(is.finite(r[[2]])))
  expect_true(all(is.finite(r[[1]])))
})

test_that("very small and very large prior scales give finite results and the right limits", {
  for (scale in c(1e-8, 1e8)) {
    a <- rel_args("RgibbsTwoSampleAR", N = 12L, iterations = 30L, miss = 4L)
    a$priorScale <- scale
    expect_true(all(is.finite(unlist(num_run("RgibbsTwoSampleAR", a)$res))), label = scale)
    b <- rel_args("RgibbsTwoSampleAR_trend", N = 12L, iterations = 30L, miss = 4L)
    b$priorScale1 <- b$priorScale3 <- scale
    expect_true(all(is.finite(unlist(num_run("RgibbsTwoSampleAR_trend", b)$res))), label = scale)
  }

  # Without trend: a scale near 0 confines the effect to 0, giving the model
  # without the effect (x = 0); the gamma draws of g take the same uniforms
  # whatever their scale, so the same seed gives the same theta draws.
  a <- rel_args("RMCTwoSampleAR", N = 12L, iterations = 30L)
  one <- num_run("RMCTwoSampleAR", a)$res
  a$priorScale <- 1e-8
  small <- num_run("RMCTwoSampleAR", a)$res
  a$priorScale <- 1e8
  large <- num_run("RMCTwoSampleAR", a)$res
  a$priorScale <- 0.707
  a$x <- rep(0, 12)
  expect_equal(small, num_run("RMCTwoSampleAR", a)$res, tolerance = 1e-6)
  expect_true(is.finite(large))
  expect_lt(large, one)   # a diffuse effect prior is penalised

  # With trend: a tiny scale removes its coefficient from the full model.
  m <- rel_args("MCAR_trend", N = 12L, iterations = 40L)
  m$priorScale3 <- 1e-12
  est <- unname(num_run("MCAR_trend", m)$res$estimates)
  expect_equal(est[1], est[2], tolerance = 1e-6)
  m$priorScale3 <- 0.5
  m$priorScale1 <- 1e-12
  est <- unname(num_run("MCAR_trend", m)$res$estimates)
  expect_equal(est[1], est[3], tolerance = 1e-6)
  m$priorScale1 <- m$priorScale3 <- 1e12
  expect_true(all(is.finite(unlist(num_run("MCAR_trend", m)$res))))

  # Closed forms at the extremes of g: finite, and g1 = g3 -> 0 is the null
  # model (the log-determinant of the 2 x 2 block must not underflow).
  c0 <- rel_args("MCmargLogLikeAR_trendR", N = 12L)
  n0 <- rel_args("MCnullMargLogLikeAR_trend", N = 12L)
  n0$thetaShape1 <- n0$thetaShape2 <- 1
  for (g in c(1e-300, 1e300)) {
    cg <- c0
    cg$g1 <- cg$g3 <- g
    expect_true(all(is.finite(rel_native("MCmargLogLikeAR_trendR", cg))), label = g)
  }
  cg$g1 <- cg$g3 <- 1e-300
  expect_equal(rel_native("MCmargLogLikeAR_trendR", cg),
               rep(rel_native("MCnullMargLogLikeAR_trend", n0), 3), tolerance = 1e-8)
  cg$g1 <- 1e-300
  cg$g3 <- 0.5
  v <- rel_native("MCmargLogLikeAR_trendR", cg)
  expect_equal(v[1], v[3], tolerance = 1e-8)
})
