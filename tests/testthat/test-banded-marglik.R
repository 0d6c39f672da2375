# The marginal likelihoods on the banded precision against the dense
# algorithm: equally spaced series (cross moments), increasing time points
# (the tridiagonal closed form from the gaps) and lag matrices that do not
# come from increasing time points (the dense fallback), each compared with
# the dense R re-computations of helper-notrend.R / helper-trendml.R and with
# the dense baseline library; theta near 0 and near 1; a large offset.

bm_tol <- 1e-9
bm_N <- 16

# Time points of every precision form. Only "equally spaced" and the two
# increasing ones take the band; the permuted and the decreasing times keep
# the dense path.
bm_times <- list(
  "equally spaced"            = 0:(bm_N - 1),
  "increasing, unequal gaps"  = bd_times(bm_N, 1),
  "increasing, long gaps"     = cumsum(c(0, 1, 40, 1, 2, 25, rep(1, bm_N - 6))),
  "permuted (dense fallback)" = { set.seed(2); sample(bd_times(bm_N, 3)) },
  "decreasing (dense fallback)" = rev(bd_times(bm_N, 4))
)

bm_x <- rep(c(-0.5, 0.5), each = bm_N / 2)

bm_mc_args <- function(y, lag, x, shapes, scale = 0.8, iterations = 25L) {
  list(y = y, N = length(y), lag = lag, x = x, scale = scale,
       s1 = shapes[1], s2 = shapes[2], iterations = iterations)
}

bm_priors <- list(flat = c(1, 1), "theta near 1" = c(60, 1),
                  "theta near 0" = c(1, 80))

test_that("the Monte Carlo likelihood without trend equals the dense algorithm", {
  for (tn in names(bm_times)) {
    times <- bm_times[[tn]]
    lag <- bd_lag(times)
    lag[upper.tri(lag)] <- -3L          # never read
    y <- 2 + 0.9 * bm_x + bd_ar1(bm_N, 0.6, nchar(tn))
    for (pn in names(bm_priors)) {
      label <- paste(tn, pn, sep = ", ")
      a <- bm_mc_args(y, lag, bm_x, bm_priors[[pn]])
      got <- bd_run("Quenby", "RMCTwoSampleAR", a, seed = 17)
      set.seed(17)
      ref <- nt_mc(y, bm_x, lag, a$scale, a$s1, a$s2, a$iterations)
      expect_equal(got$res, ref, tolerance = bm_tol, label = label)
      expect_identical(got$seed, .Random.seed, label = label)
    }
  }
  # x = 0, the model without the effect
  lag <- bd_lag(bm_times[[2]])
  a <- bm_mc_args(bd_ar1(bm_N, 0.3, 1), lag, rep(0, bm_N), c(2, 3))
  got <- bd_run("Quenby", "RMCTwoSampleAR", a, seed = 2)
  set.seed(2)
  expect_equal(got$res, nt_mc(a$y, a$x, lag, a$scale, 2, 3, a$iterations),
               tolerance = bm_tol)
})

bm_thetas <- c(0, 1e-6, 0.45, 0.999)

test_that("the closed forms and the null model equal the dense marginal densities", {
  for (tn in names(bm_times)) {
    d <- tml_data(bm_times[[tn]], seed = nchar(tn))
    useLag <- if (tn == "equally spaced") 0L else 1L
    for (theta in bm_thetas) {
      label <- sprintf("%s, theta %g", tn, theta)
      Sigma <- ar1_cov(d$times, theta)
      got <- tml_marg(d, theta, 0.7, 3.1, useLag = useLag)
      expect_equal(got, tml_oracle3(d$y, d$Xflat, d$Xtested, Sigma, 0.7, 3.1),
                   tolerance = bm_tol, label = label)
      expect_equal(tml_null(d, theta, useLag = useLag, shapes = c(1, 2)),
                   tml_oracle(d$y, d$Xflat, Sigma) + dbeta(theta, 1, 2, log = TRUE),
                   tolerance = bm_tol, label = label)
    }
  }
})

test_that("the Monte Carlo average over the priors equals the dense values draw for draw", {
  for (tn in names(bm_times)) {
    d <- tml_data(bm_times[[tn]], seed = 3 + nchar(tn))
    useLag <- if (tn == "equally spaced") 0L else 1L
    for (pn in names(bm_priors)) {
      label <- paste(tn, pn, sep = ", ")
      sh <- bm_priors[[pn]]
      set.seed(23)
      res <- tml_mcar(d, 4L, useLag = useLag, shapes = sh)
      seedC <- .Random.seed
      set.seed(23)
      want <- matrix(NA_real_, 3, 4)
      for (i in 1:4) {
        u1 <- rgamma(1, shape = 0.5, scale = 2 / 1^2)    # tml_mcar's scales
        u3 <- rgamma(1, shape = 0.5, scale = 2 / 0.5^2)
        theta <- rbeta(1, sh[1], sh[2])
        want[, i] <- tml_oracle3(d$y, d$Xflat, d$Xtested,
                                 ar1_cov(d$times, theta), 1 / u1, 1 / u3)
      }
      expect_identical(seedC, .Random.seed, label = label)
      expect_equal(unname(res[[2]]), want, tolerance = bm_tol, label = label)
    }
  }
})

test_that("every marginal likelihood equals the dense baseline library", {
  bd_dense()
  for (tn in names(bm_times)) {
    d <- tml_data(bm_times[[tn]], seed = 5 + nchar(tn))
    lag <- d$lag
    useLag <- if (tn == "equally spaced") 0L else 1L
    for (pn in names(bm_priors)) {
      label <- paste(tn, pn, sep = ", ")
      sh <- bm_priors[[pn]]
      a <- bm_mc_args(d$y, lag, as.numeric(d$Xtested[, 1]), sh, iterations = 40L)
      bd_expect_same("RMCTwoSampleAR", a, 1, bm_tol, paste("RMCTwoSampleAR:", label))
      m <- list(y = d$y, N = d$N, useLag = useLag, lag = lag, s1 = sh[1], s2 = sh[2],
                p1 = 1, p3 = 0.5, Xflat = d$Xflat, Xtested = d$Xtested,
                iterations = 40L, every = 0L, fn = NULL, rho = NULL)
      bd_expect_same("MCAR_trend", m, 2, bm_tol, paste("MCAR_trend:", label))
    }
    for (theta in bm_thetas) {
      null <- function(pkg)
        bd_on(native_null_trend, pkg)(theta, d$y, d$Xflat, if (useLag) lag, c(2, 2))
      expect_equal(null("Quenby"), null("QuenbyDense"), tolerance = bm_tol,
                   label = sprintf("null: %s, theta %g", tn, theta))
    }
  }
})

# A series at 1e6 with unit spread. The intercept is integrated out, so y - c
# (exact in floating point) has the same marginal likelihoods: computed
# densely in R from it, they are the exact answer, and the banded path must
# be at least as close to it as the dense one.
test_that("a large offset loses no more digits than in the dense algorithm", {
  offset <- 1e6
  d <- tml_data(bm_times[["increasing, unequal gaps"]], seed = 8)
  dOff <- d
  dOff$y <- d$y + offset
  d$y <- dOff$y - offset
  e <- tml_data(bm_times[["equally spaced"]], seed = 9)
  eOff <- e
  eOff$y <- e$y + offset
  e$y <- eOff$y - offset
  thetas <- c(0.3, 0.95)
  exact <- list(
    mc = { set.seed(4); nt_mc(d$y, bm_x, d$lag, 0.8, 3, 2, 30L) },
    lag = sapply(thetas, function(th)
      tml_oracle3(d$y, d$Xflat, d$Xtested, ar1_cov(d$times, th), 0.7, 3.1)),
    equal = sapply(thetas, function(th)
      tml_oracle3(e$y, e$Xflat, e$Xtested, ar1_cov(e$times, th), 0.7, 3.1)),
    null = sapply(thetas, function(th) tml_oracle(e$y, e$Xflat, ar1_cov(e$times, th))))
  errors <- function(pkg) {
    a <- bm_mc_args(dOff$y, d$lag, bm_x, c(3, 2), iterations = 30L)
    got <- list(
      mc = bd_run(pkg, "RMCTwoSampleAR", a, seed = 4)$res,
      lag = sapply(thetas, function(th)
        bd_on(native_marglik_trend, pkg)(th, 0.7, 3.1, dOff$y, d$Xflat, d$Xtested, d$lag)),
      equal = sapply(thetas, function(th)
        bd_on(native_marglik_trend, pkg)(th, 0.7, 3.1, eOff$y, e$Xflat, e$Xtested)),
      null = sapply(thetas, function(th)
        bd_on(native_null_trend, pkg)(th, eOff$y, e$Xflat, NULL, c(1, 1))))
    mapply(function(g, x) max(abs(g - x)), got, exact)
  }
  errBand <- errors("Quenby")
  expect_lt(max(errBand), 1e-9)
  bd_dense()
  errDense <- errors("QuenbyDense")
  expect_true(all(errBand <= pmax(errDense, 1e-12)),
              label = paste(names(errBand), "banded", format(errBand), "dense",
                            format(errDense), collapse = "; "))
})
