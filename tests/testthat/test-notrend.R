# The model without trend: Gibbs sampler and Monte Carlo marginal likelihood.

d12 <- nt_data(N = 12)

gibbsCases <- list(
  none_flat_lower    = list(miss = integer(0), shapes = c(1, 1), lowerTail = 1L),
  first_nonflat_upper = list(miss = 0L, shapes = c(2, 5), lowerTail = 0L),
  last_flat_lower    = list(miss = 11L, shapes = c(1, 1), lowerTail = 1L),
  adjacent_upper     = list(miss = 4:6, shapes = c(2, 5), lowerTail = 0L),
  single_mid         = list(miss = 7L, shapes = c(3, 1.5), lowerTail = 1L),
  shape1_below_one   = list(miss = c(0L, 11L), shapes = c(0.5, 2), lowerTail = 1L),
  proposal_sd_zero   = list(miss = 2L, shapes = c(2, 2), lowerTail = 1L, sd = 0),
  reversed_interval  = list(miss = integer(0), shapes = c(1, 3), lowerTail = 0L,
                            lo = 0.3, hi = -0.3)
)

test_that("the sampler reproduces the dense re-computation draw for draw", {
  iterations <- 30L
  for (name in names(gibbsCases)) {
    cs <- gibbsCases[[name]]
    sd <- if (is.null(cs[["sd"]])) 0.25 else cs[["sd"]]
    lo <- if (is.null(cs[["lo"]])) -0.4 else cs[["lo"]]
    hi <- if (is.null(cs[["hi"]])) 0.6 else cs[["hi"]]
    yIn <- d12$y
    yIn[cs$miss + 1L] <- 1e3   # placeholders: never read by the imputation
    set.seed(20 + nchar(name))
    res <- nt_gibbsCall(yIn, d12$x, cs$miss, priorScale = 0.9,
                        shape1 = cs$shapes[1], shape2 = cs$shapes[2],
                        lo = lo, hi = hi, iterations = iterations,
                        lowerTail = cs$lowerTail, proposalSd = sd)
    seedC <- nt_seed()
    set.seed(20 + nchar(name))
    ref <- nt_gibbs(yIn, d12$x, cs$miss, 0.9, cs$shapes[1], cs$shapes[2], lo, hi,
                    iterations, cs$lowerTail, sd)
    expect_identical(dim(res$chains), c(iterations, 7L), label = name)
    got <- nt_chains(res)
    for (q in nt_chainNames)
      expect_equal(got[, q], ref$chains[, q], tolerance = 1e-10,
                   label = paste(name, q))
    expect_equal(res$one_sided_log_prob, ref$oneSidedLogProb, tolerance = 1e-10,
                 label = name)
    expect_equal(res$y, ref$y, tolerance = 1e-10, label = paste(name, "y"))
    expect_identical(seedC, nt_seed(), label = paste(name, ".Random.seed"))
    # the entry point that also returns each sweep's log one-sided
    # probability: the same draws, and per sweep the oracle's value
    set.seed(20 + nchar(name))
    each <- nt_gibbsCall(yIn, d12$x, cs$miss, priorScale = 0.9,
                         shape1 = cs$shapes[1], shape2 = cs$shapes[2],
                         lo = lo, hi = hi, iterations = iterations,
                         lowerTail = cs$lowerTail, proposalSd = sd, per_sweep = TRUE)
    expect_identical(seedC, nt_seed(), label = paste(name, ".Random.seed, per sweep"))
    expect_identical(each[c("chains", "one_sided_log_prob", "y")], res[c("chains", "one_sided_log_prob", "y")])
    expect_equal(each$log_side, ref$logOneSided, tolerance = 1e-10, label = name)
    if (cs$shapes[1] < 1 || sd == 0)
      expect_true(all(got[, "theta"] == 0), label = name)
    else
      expect_gt(length(unique(got[, "theta"])), 3)
    if (lo > hi) expect_true(all(got[, "intervalProb"] < 0), label = name)
  }
})

test_that("the two tails of the one-sided probability add up to one", {
  run <- function(tail) {
    set.seed(5)
    nt_gibbsCall(d12$y, d12$x, 3L, iterations = 15L, lowerTail = tail)$one_sided_log_prob
  }
  expect_equal(exp(run(1L)) + exp(run(0L)), 1, tolerance = 1e-12)
})

test_that("progress is reported before the sweeps 3 and 6 and leaves the draws alone", {
  seen <- integer(0)
  fn <- function(k) seen <<- c(seen, k)
  set.seed(8)
  a <- nt_gibbsCall(d12$y, d12$x, iterations = 7L,
                    progress = list(every = function(n) 3L, fn = fn, env = environment()))
  set.seed(8)
  b <- nt_gibbsCall(d12$y, d12$x, iterations = 7L)
  expect_identical(seen, c(3L, 6L))
  expect_identical(a, b)
})

test_that("zero iterations bracket the generator, give empty chains and NaN", {
  set.seed(9)
  before <- nt_seed()
  res <- nt_gibbsCall(d12$y, d12$x, c(1L, 5L), iterations = 0L)
  expect_identical(dim(res$chains), c(0L, 7L))
  expect_true(is.nan(res$one_sided_log_prob))
  expect_identical(res$y, d12$y)
  expect_identical(nt_seed(), before)
  expect_true(is.nan(nt_mcCall(d12$y, d12$x, abs(outer(1:12, 1:12, "-")),
                               iterations = 0L)))
  expect_identical(nt_seed(), before)
})

# Unequally spaced time points; the upper triangle of the lag matrix holds
# garbage, since only the strict lower triangle is read.
times <- c(0, 1, 2, 4, 5, 8, 9, 10, 13, 14, 15, 19)
lagUneven <- abs(outer(times, times, "-"))
lagUneven[upper.tri(lagUneven)] <- -7
storage.mode(lagUneven) <- "integer"

mcCases <- list(
  flat_prior    = list(x = d12$x, shapes = c(1, 1), scale = 0.707),
  nonflat_prior = list(x = d12$x, shapes = c(2, 6), scale = 1.5),
  no_effect     = list(x = rep(0, 12), shapes = c(3, 2), scale = 1)
)

test_that("the Monte Carlo estimate reproduces the dense re-computation", {
  for (name in names(mcCases)) {
    cs <- mcCases[[name]]
    set.seed(31)
    got <- nt_mcCall(d12$y, cs$x, lagUneven, cs$scale, cs$shapes[1],
                     cs$shapes[2], iterations = 40L)
    seedC <- nt_seed()
    set.seed(31)
    ref <- nt_mc(d12$y, cs$x, lagUneven, cs$scale, cs$shapes[1], cs$shapes[2], 40L)
    expect_equal(got, ref, tolerance = 1e-10, label = name)
    expect_identical(seedC, nt_seed(), label = paste(name, ".Random.seed"))
  }
})

# Log of a mean of exponentials over batches of equal size, with its standard
# error on the log scale (delta method).
batchLogMean <- function(logValues) {
  m <- max(logValues)
  w <- exp(logValues - m)
  c(est = m + log(mean(w)), se = sd(w) / mean(w) / sqrt(length(w)))
}

test_that("with theta held at 0 the Monte Carlo Bayes factor is the JZS factor", {
  d <- nt_data(N = 14, effect = 1.5, seed = 5)
  lag <- abs(outer(1:14, 1:14, "-"))
  storage.mode(lag) <- "integer"
  set.seed(41)
  # theta ~ Beta(1, 1e6): of the order of 1e-6
  ml1 <- batchLogMean(replicate(20, nt_mcCall(d$y, d$x, lag, 0.707, 1, 1e6,
                                              iterations = 2000L)))
  ml0 <- nt_mcCall(d$y, rep(0, 14), lag, 0.707, 1, 1e6, iterations = 200L)
  jzs <- nt_jzsLogBF(d$y, d$x, 0.707)
  expect_gt(abs(jzs), 0.5)   # the data are informative about the effect
  expect_lt(abs((ml1[["est"]] - ml0) - jzs), 4 * ml1[["se"]] + 1e-4)
})

test_that("the Savage-Dickey ratio of the sampler matches the Monte Carlo Bayes factor", {
  d <- nt_data(N = 16, effect = 1.4, theta = 0.3, seed = 6)
  y <- 3 * d$y   # sig2 far from 1, so that a misplaced sig2 shows
  lag <- abs(outer(1:16, 1:16, "-"))
  storage.mode(lag) <- "integer"
  shapes <- c(2, 3)
  scale <- 0.8
  set.seed(51)
  res <- nt_gibbsCall(y, d$x, priorScale = scale, shape1 = shapes[1],
                      shape2 = shapes[2], iterations = 20000L, proposalSd = 0.3)
  ld <- nt_chains(res)[-(1:1000), "logDensAtZero"]
  # batch means absorb the autocorrelation of the chain
  post0 <- batchLogMean(sapply(split(ld, rep(1:25, each = length(ld) / 25)),
                               r_log_mean_exp))
  logBF01sd <- post0[["est"]] - dcauchy(0, 0, scale, log = TRUE)

  ml1 <- batchLogMean(replicate(10, nt_mcCall(y, d$x, lag, scale, shapes[1],
                                              shapes[2], iterations = 2000L)))
  ml0 <- batchLogMean(replicate(10, nt_mcCall(y, rep(0, 16), lag, scale,
                                              shapes[1], shapes[2],
                                              iterations = 2000L)))
  se <- sqrt(post0[["se"]]^2 + ml1[["se"]]^2 + ml0[["se"]]^2)
  expect_lt(abs(logBF01sd - (ml0[["est"]] - ml1[["est"]])), 4 * se)
})

test_that("bad arguments raise a clear error before anything is drawn", {
  d <- d12
  lag <- abs(outer(1:12, 1:12, "-"))
  storage.mode(lag) <- "integer"
  gibbsBad <- list(
    N_one            = list(list(N = 1L), "`N` = 1, needs at least 2"),
    y_short          = list(list(y = d$y[1:5]), "`y` has 5 elements, N = 12 needs 12"),
    x_short          = list(list(x = d$x[1:11]), "`x` has 11 elements, N = 12 needs 12"),
    missIdx_short    = list(list(missIdx = 3L, nMiss = 2L),
                            "`missIdx` has 1 elements, nMiss = 2 needs 2"),
    missIdx_unsorted = list(list(missIdx = c(5L, 2L)), "`missIdx`.*strictly ascending"),
    missIdx_repeated = list(list(missIdx = c(2L, 2L)), "`missIdx`.*strictly ascending"),
    missIdx_above    = list(list(missIdx = 12L), "`missIdx`.*outside .*0..11"),
    missIdx_negative = list(list(missIdx = -1L), "`missIdx`.*outside"),
    missIdx_double   = list(list(missIdx = 2), "`missIdx` must be an integer vector"),
    all_missing      = list(list(missIdx = 0:11), "at least one must be observed"),
    nMiss_negative   = list(list(nMiss = -1L), "`nMiss` = -1, needs at least 0"),
    y_na_observed    = list(list(y = replace(d$y, 4, NA)), "`y` must be finite, element 4"),
    y_na_placeholder = list(list(y = replace(d$y, 3, NA), missIdx = 2L),
                            "`y` must be finite, element 3"),
    y_infinite       = list(list(y = replace(d$y, 1, Inf)), "`y` must be finite"),
    intervalLo_empty = list(list(lo = numeric(0)), "`intervalLo` has 0 elements"),
    intervalHi_empty = list(list(hi = numeric(0)), "`intervalHi` has 0 elements"),
    iterations_neg   = list(list(iterations = -1L), "`iterations` = -1, needs at least 0"),
    iterations_na    = list(list(iterations = NA), "`iterations` must be a whole number"),
    progress_no_fn   = list(list(progressEvery = 2L), "`progressFn` must be a function")
  )
  for (name in names(gibbsBad)) {
    cs <- gibbsBad[[name]]
    args <- modifyList(list(y = d$y + 0, x = d$x, N = 12L), cs[[1]])
    y <- args$y
    yBefore <- y + 0
    args$y <- y
    set.seed(1)
    before <- nt_seed()
    expect_error(do.call(nt_gibbsRaw, args), cs[[2]], label = name)
    expect_identical(nt_seed(), before, label = name)
    expect_identical(y, yBefore, label = name)
  }

  mcBad <- list(
    N_one         = list(list(N = 1L), "`N` = 1, needs at least 2"),
    y_short       = list(list(y = d$y[1:5]), "`y` has 5 elements, N = 12 needs 12"),
    x_short       = list(list(x = d$x[-1]), "`x` has 11 elements, N = 12 needs 12"),
    lag_short     = list(list(lag = lag[-1]), "`lagMatrix` has 143 elements, N = 12 needs 144"),
    lag_double    = list(list(lag = lag + 0), "`lagMatrix` must be an integer vector"),
    y_nan         = list(list(y = replace(d$y, 2, NaN)), "`y` must be finite, element 2"),
    iterations_neg = list(list(iterations = -3L), "`iterations` = -3, needs at least 0")
  )
  for (name in names(mcBad)) {
    args <- modifyList(list(y = d$y, x = d$x, lag = lag, N = 12L), mcBad[[name]][[1]])
    set.seed(1)
    before <- nt_seed()
    expect_error(do.call(nt_mcRaw, args), mcBad[[name]][[2]], label = name)
    expect_identical(nt_seed(), before, label = name)
  }
})
