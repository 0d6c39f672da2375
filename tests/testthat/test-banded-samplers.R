# The two Gibbs samplers on the banded precision against the dense algorithm:
# the dense R re-computations of helper-notrend.R / helper-trend.R and the
# dense baseline library (helper-banded.R), draw for draw from one seed, on
# randomised series with missing values at both ends and in runs, theta
# proposals near 0 and near 1, and a series with a large offset.

bs_tol <- 1e-9

# .Call argument lists of the two samplers.
bs_args_nt <- function(y, x, miss, shapes, sd, iterations = 30L, scale = 0.9,
                       lo = -0.4, hi = 0.6, tail = 1L) {
  list(y = y, N = length(y), x = x, priorScale = scale, shape1 = shapes[1],
       shape2 = shapes[2], lo = lo, hi = hi, iterations = iterations,
       lowerTail = tail, proposalSd = sd, missIdx = as.integer(miss),
       nMiss = length(miss), progressEvery = 0L, progressFn = NULL, rho = NULL)
}

bs_oracle_nt <- function(a) {
  nt_gibbs(a$y, a$x, a$missIdx, a$priorScale, a$shape1, a$shape2, a$lo, a$hi,
           a$iterations, a$lowerTail, a$proposalSd)
}

# Hand-picked extremes, then rows drawn at random (size, autocorrelation,
# prior, proposal, missing pattern).
bs_cases <- list(
  "white noise, theta proposals near 0" =
    list(N = 24, theta = 0, shapes = c(1, 40), sd = 0.05, miss = c(0L, 1L, 23L)),
  "strong autocorrelation, theta proposals near 1" =
    list(N = 30, theta = 0.95, shapes = c(30, 1.5), sd = 0.3,
         miss = c(4:7, 15L, 16L, 29L)),
  "no missing values" =
    list(N = 12, theta = 0.6, shapes = c(2, 2), sd = 0.25, miss = integer(0)),
  "one observed value between runs" =
    list(N = 14, theta = 0.7, shapes = c(2, 1), sd = 0.25,
         miss = c(0:5, 7:12)),
  "runs at both ends and two adjacent inside" =
    list(N = 20, theta = 0.5, shapes = c(1.5, 1.5), sd = 0.3,
         miss = c(0:2, 9L, 10L, 17:19))
)
set.seed(2024)
for (k in 1:4) {
  N <- sample(12:40, 1)
  bs_cases[[paste("random", k)]] <-
    list(N = N, theta = runif(1, 0, 0.9), shapes = c(runif(1, 1, 4), runif(1, 1, 4)),
         sd = runif(1, 0.1, 0.5), miss = bd_missing(N, k))
}

bs_series <- function(cs, seed) {
  x <- rep(c(-0.5, 0.5), c(cs$N %/% 2, cs$N - cs$N %/% 2))
  y <- 2 + 0.8 * x + bd_ar1(cs$N, cs$theta, seed)
  y[cs$miss + 1L] <- 1e3   # placeholders: enter the starting values only
  list(y = y, x = x)
}

test_that("the sampler without trend equals the dense algorithm draw for draw", {
  for (name in names(bs_cases)) {
    cs <- bs_cases[[name]]
    d <- bs_series(cs, seed = cs$N)
    a <- bs_args_nt(d$y, d$x, cs$miss, cs$shapes, cs$sd)
    got <- bd_run("Quenby", "RgibbsTwoSampleAR", a, seed = 7)
    set.seed(7)
    ref <- bs_oracle_nt(a)
    ch <- nt_chains(got$res)
    expect_equal(ch, ref$chains, tolerance = bs_tol, label = name)
    expect_equal(got$res[[2]], ref$oneSidedLogProb, tolerance = bs_tol, label = name)
    expect_equal(got$y, ref$y, tolerance = bs_tol, label = paste(name, "y"))
    expect_identical(got$seed, .Random.seed, label = paste(name, ".Random.seed"))
    if (grepl("near 1", name)) expect_gt(max(ch[, "theta"]), 0.9)
    if (grepl("near 0", name)) expect_lt(min(ch[ch[, "theta"] > 0, "theta"]), 0.05)
  }
})

test_that("the trend sampler equals the dense algorithm draw for draw", {
  for (name in names(bs_cases)) {
    cs <- bs_cases[[name]]
    X <- trd_design(cs$N)
    y <- drop(X %*% c(1, 0.8, 0.1, 0.2)) + bd_ar1(cs$N, cs$theta, cs$N + 1)
    y[cs$miss + 1L] <- 1e3
    a <- trd_args(y, X, miss = cs$miss, shapes = cs$shapes, iterations = 25L,
                  proposalSd = cs$sd)
    got <- bd_run("Quenby", "RgibbsTwoSampleAR_trend", a, seed = 11)
    set.seed(11)
    ref <- trd_oracle(a)
    expect_equal(got$res[[1]], ref$chains, tolerance = bs_tol, label = name)
    expect_equal(got$res[[2]], ref$effectSummaries, tolerance = bs_tol, label = name)
    expect_equal(got$res[[3]], ref$oneSidedLogProb, tolerance = bs_tol, label = name)
    expect_equal(got$y, ref$y, tolerance = bs_tol, label = paste(name, "y"))
    expect_identical(got$seed, .Random.seed, label = paste(name, ".Random.seed"))
    if (grepl("near 1", name)) expect_gt(max(got$res[[1]][8, ]), 0.9)
  }
})

test_that("both samplers equal the dense baseline library, y and seed included", {
  bd_dense()
  for (name in names(bs_cases)) {
    cs <- bs_cases[[name]]
    d <- bs_series(cs, seed = cs$N)
    a <- bs_args_nt(d$y, d$x, cs$miss, cs$shapes, cs$sd, iterations = 60L)
    bd_expect_same("RgibbsTwoSampleAR", a, 3, bs_tol, paste("no trend:", name))

    X <- trd_design(cs$N)
    yt <- drop(X %*% c(1, 0.8, 0.1, 0.2)) + bd_ar1(cs$N, cs$theta, cs$N + 2)
    at <- trd_args(yt, X, miss = cs$miss, shapes = cs$shapes, iterations = 60L,
                   proposalSd = cs$sd)
    bd_expect_same("RgibbsTwoSampleAR_trend", at, 4, bs_tol, paste("trend:", name))
  }
})

# A series at 1e6 with unit spread. Shifting y by c shifts mu0 (beta[0]) and
# the imputed values by c and leaves every other draw unchanged, so the chain
# of y - c (exact in floating point), shifted back, is the exact answer; the
# banded path must be at least as close to it as the dense one.
bs_offset <- 1e6

# Relative errors against the exact answer: chains (the level row or column
# shifted back first), the other outputs, and the imputed values.
bs_offset_error <- function(chains, rest, y, ref, level) {
  chains[level] <- chains[level] - bs_offset
  c(chains = bd_relerr(chains, ref$chains), rest = bd_relerr(rest, ref$rest),
    y = bd_relerr(y - bs_offset, ref$y))
}

test_that("a large offset loses no more digits than in the dense algorithm", {
  iterations <- 40L
  cs <- bs_cases[["strong autocorrelation, theta proposals near 1"]]
  d <- bs_series(cs, seed = 5)
  yOff <- d$y + bs_offset
  a <- bs_args_nt(yOff, d$x, cs$miss, cs$shapes, cs$sd, iterations = iterations)
  a0 <- a
  a0$y <- yOff - bs_offset
  set.seed(9)
  exact <- bs_oracle_nt(a0)
  exact$rest <- exact$oneSidedLogProb
  muCol <- cbind(seq_len(iterations), 1)
  errNt <- function(pkg) {
    run <- bd_run(pkg, "RgibbsTwoSampleAR", a, seed = 9)
    bs_offset_error(nt_chains(run$res), run$res[[2]], run$y, exact, muCol)
  }
  errBand <- errNt("Quenby")
  expect_lt(max(errBand), 1e-9)

  X <- trd_design(cs$N)
  yt <- drop(X %*% c(1, 0.8, 0.1, 0.2)) + bd_ar1(cs$N, cs$theta, 6) + bs_offset
  at <- trd_args(yt, X, miss = cs$miss, shapes = cs$shapes,
                 iterations = iterations, proposalSd = cs$sd)
  at0 <- at
  at0$y <- yt - bs_offset
  set.seed(10)
  exactT <- trd_oracle(at0)
  exactT$rest <- c(exactT$effectSummaries, exactT$oneSidedLogProb)
  betaRow <- cbind(1, seq_len(iterations))
  errTrend <- function(pkg) {
    run <- bd_run(pkg, "RgibbsTwoSampleAR_trend", at, seed = 10)
    bs_offset_error(run$res[[1]], c(run$res[[2]], run$res[[3]]), run$y, exactT,
                    betaRow)
  }
  errBandT <- errTrend("Quenby")
  expect_lt(max(errBandT), 1e-9)

  bd_dense()
  errDense <- errNt("QuenbyDense")
  errDenseT <- errTrend("QuenbyDense")
  expect_true(all(errBand <= pmax(errDense, 1e-12)),
              label = paste("no trend, banded", format(errBand), "dense",
                            format(errDense), collapse = "; "))
  expect_true(all(errBandT <= pmax(errDenseT, 1e-12)),
              label = paste("trend, banded", format(errBandT), "dense",
                            format(errDenseT), collapse = "; "))
})

test_that("a conditional covariance that is not positive definite stops before any draw", {
  # An overflowing starting variance makes sig2 infinite in the first
  # imputation; the dense path's Cholesky factorisation fails there too.
  y <- c(1e200, rnorm(11))
  x <- rep(c(-0.5, 0.5), each = 6)
  a <- bs_args_nt(y, x, miss = c(3L, 4L), shapes = c(1, 1), sd = 0.2)
  yC <- y + 0
  a$y <- yC
  set.seed(1)
  before <- .Random.seed
  msg <- "^Nonzero info from dpotrf: Sigma matrix is not positive-definite$"
  expect_error(do.call(.Call, c(list("RgibbsTwoSampleAR"), unname(a),
                                list(PACKAGE = "Quenby"))), msg)
  expect_identical(.Random.seed, before)
  expect_identical(yC, y)
  X <- trd_design(12)
  at <- trd_args(y + 0, X, miss = c(3L, 4L))
  expect_error(trd_call(at), msg)
  expect_identical(.Random.seed, before)
})
