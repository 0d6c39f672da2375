# Every entry point checks the values it reads: a table of invalid values,
# one argument at a time, each of which must stop with an error naming that
# argument. Before, 805 of 8,904 fuzzed calls with such values returned a
# result (a NaN or NULL theta shape turned the theta chain into a random
# walk, a negative or NaN proposal sd gave NaN chains, a negative prior scale
# was taken as positive, the marginal likelihoods read NaN in y, X, theta
# and g). The table runs in a child process, so that a crash fails this
# test instead of ending the suite.

# Valid arguments of every entry point that samples, averages over the
# priors or gives a marginal likelihood, in .Call order.
chk_valid_args <- function() {
  N <- 8L
  lvl <- rel_args("RgibbsTwoSampleAR", N = N, miss = 2L)
  trd <- rel_args("RgibbsTwoSampleAR_trend", N = N, miss = 2L)
  mc <- rel_args("RMCTwoSampleAR", N = N)
  times <- c(0, 1, 2, 4, 5, 7, 8, 9)
  with_times <- function(a) c(a[1:2], list(times = times), a[-(1:2)])
  lagged <- function(a) { a$useLagMatrix <- 1L; a }
  y <- rel_series(N)
  X <- rel_design(N)
  list(
    RquadTwoSampleAR = list(y = y, times = times, x = X[, 2] - 0.5, priorScale = 0.5,
                            thetaShape1 = 1, thetaShape2 = 1, interval = c(-0.2, 0.2),
                            relTol = 1e-4, effectPoints = c(0, 1), sigmaPoints = c(0.5, 1),
                            thetaPoints = c(0.2, 0.5)),
    RquadTwoSampleAR_trend = list(y = y, times = times, X = X, priorScale = c(0.5, 0.5),
                                  thetaShape1 = 1, thetaShape2 = 1, interval = c(-0.2, 0.2),
                                  intervalSlope = c(-0.2, 0.2), relTol = 1e-4,
                                  effectPoints = 0, slopePoints = 0, sigmaPoints = 1,
                                  thetaPoints = 0.5, probabilities = 1L),
    RgibbsTwoSampleAR = lvl,
    RgibbsTwoSampleAR_sweeps = lvl,
    RgibbsTwoSampleAR_times = with_times(lvl),
    RgibbsTwoSampleAR_times_sweeps = with_times(lvl),
    RgibbsTwoSampleAR_trend = trd,
    RgibbsTwoSampleAR_trend_sweeps = trd,
    RgibbsTwoSampleAR_trend_times = with_times(trd),
    RgibbsTwoSampleAR_trend_times_sweeps = with_times(trd),
    RMCTwoSampleAR = mc,
    RMCTwoSampleAR_draws = c(mc, list(progressEvery = 0L, progressFn = NULL,
                                      rho = globalenv())),
    MCmargLogLikeAR_trendR = lagged(rel_args("MCmargLogLikeAR_trendR", N = N)),
    MCAR_trend = lagged(rel_args("MCAR_trend", N = N)),
    MCnullMargLogLikeAR_trend = lagged(rel_args("MCnullMargLogLikeAR_trend", N = N)),
    RLogMeanExpLogs = rel_args("RLogMeanExpLogs", N = N),
    RsweepLogAverages = list(values = list(seq(-3, 0, length.out = 10)), warmup = 0L,
                             iterations = 10L, batches = 2L),
    RgibbsLevelSummaries = list(runs = list(c(rnorm(50), rep(0.5, 20))), warmup = 0L,
                                iterations = 10L, centre = 0, scale = 1, scale2 = 1,
                                batches = 2L))
}

# Invalid values by the argument they replace (an element of an array
# argument: `at` names the position).
chk_bad <- list(
  priorScale = list(-1, 0, NaN, Inf, NA_real_, "a", NULL),
  priorScale1 = list(-1, 0, NaN, Inf),
  priorScale3 = list(-0.5, NaN, -Inf),
  thetaShape1 = list(0, -1, NaN, Inf, NULL, "a"),
  thetaShape2 = list(0, -2, NaN, Inf),
  proposalSd = list(-0.1, NaN, Inf, NA_real_),
  theta = list(-1, 1.5, NaN, -Inf),
  g1 = list(-1, 0, NaN, Inf),
  g3 = list(-1, NaN),
  intervalLo = list(NaN),
  intervalHi = list(NaN),
  intervalLo1 = list(NaN),
  intervalHi3 = list(NaN),
  lowerTail = list(2L, -1L),
  lowerTail1 = list(2L),
  lowerTail3 = list(-3L),
  centre = list(NaN, Inf),
  scale = list(-1, 0, NaN),
  scale2 = list(-1, NaN))
chk_bad_element <- list(
  x = list(NaN, Inf),
  X = list(NaN, -Inf),
  Xflat = list(NaN, Inf),
  Xtested = list(NaN),
  y = list(NaN, Inf),
  values = list(NaN, NA_real_),
  sigmaPoints = list(NaN),
  thetaPoints = list(NaN, NA_real_),
  priorScale = list(NaN, -1))

chk_cases <- function() {
  valid <- chk_valid_args()
  cases <- list()
  for (entry in names(valid)) {
    a <- valid[[entry]]
    for (arg in intersect(names(chk_bad), names(a)))
      for (v in chk_bad[[arg]]) {
        b <- a
        b[arg] <- list(v)
        cases[[length(cases) + 1L]] <- list(entry = entry, arg = arg,
                                            what = paste(deparse(v), collapse = ""), args = b)
      }
    for (arg in intersect(names(chk_bad_element), names(a)))
      for (v in if (is.double(a[[arg]])) chk_bad_element[[arg]]) {
        b <- a
        at <- min(3L, length(a[[arg]]))
        b[[arg]][at] <- v
        cases[[length(cases) + 1L]] <- list(entry = entry, arg = arg,
                                            what = paste("element", at, "=", v), args = b)
      }
    if ("lagMatrix" %in% names(a))
      for (v in c(-2L, 0L, NA_integer_)) {
        b <- a
        b$lagMatrix[5, 2] <- v
        cases[[length(cases) + 1L]] <- list(entry = entry, arg = "lagMatrix",
                                            what = paste("[5, 2] =", v), args = b)
      }
  }
  cases
}

test_that("every sampling, Monte Carlo and marginal-likelihood entry refuses invalid values by name", {
  cases <- chk_cases()
  valid <- chk_valid_args()
  out <- callr::r(function(cases, valid) {
    suppressPackageStartupMessages(library(Quenby))
    run <- function(entry, args) tryCatch({
      suppressWarnings(do.call(.Call, c(list(entry), unname(args), list(PACKAGE = "Quenby")),
                               quote = TRUE))
      "ACCEPTED"
    }, error = conditionMessage)
    list(valid = vapply(names(valid), function(e) run(e, valid[[e]]), ""),
         bad = vapply(cases, function(k) run(k$entry, k$args), ""))
  }, args = list(cases = cases, valid = valid), libpath = .libPaths())
  # the valid calls are accepted
  expect_identical(unname(out$valid), rep("ACCEPTED", length(valid)))
  # every invalid one stops with an error naming its argument (or its
  # element: `priorScale[2]`)
  named <- vapply(seq_along(cases), function(i)
    grepl(paste0("`", cases[[i]]$arg, "(`|\\[)"), out$bad[[i]]), TRUE)
  label <- vapply(which(!named), function(i)
    sprintf("%s, %s = %s: %s", cases[[i]]$entry, cases[[i]]$arg, cases[[i]]$what,
            out$bad[[i]]), "")
  expect(all(named), paste(c("not refused by name:", head(label, 15)), collapse = "\n"))
})
