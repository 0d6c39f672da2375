# Log marginal likelihoods of the trend model: closed forms against a dense R
# re-computation, limits and invariances, the Monte Carlo average over the
# priors, and argument checks.

equal_times <- 1:14
unequal_times <- c(1, 2, 4, 5, 6, 9, 10, 12, 13, 15, 18, 19, 21, 24)

closed_form_cases <- list(
  "equally spaced, theta 0"     = list(times = equal_times, useLag = 0L, theta = 0),
  "equally spaced, theta 0.45"  = list(times = equal_times, useLag = 0L, theta = 0.45),
  "equally spaced, theta 0.97"  = list(times = equal_times, useLag = 0L, theta = 0.97),
  "lag matrix, theta 0"         = list(times = unequal_times, useLag = 1L, theta = 0),
  "lag matrix, theta 0.45"      = list(times = unequal_times, useLag = 1L, theta = 0.45),
  "lag matrix, theta 0.97"      = list(times = unequal_times, useLag = 1L, theta = 0.97),
  "lag matrix, selector 3"      = list(times = unequal_times, useLag = 3L, theta = 0.6),
  "N = 3"                       = list(times = 1:3, useLag = 0L, theta = 0.3,
                                       change = 1.5)
)

test_that("the three closed forms equal the dense marginal densities", {
  for (name in names(closed_form_cases)) {
    cs <- closed_form_cases[[name]]
    d <- tml_data(cs$times, change = cs$change)
    Sigma <- ar1_cov(cs$times, cs$theta)
    for (g in list(c(0.7, 2.5), c(30, 0.04))) {
      got <- tml_marg(d, cs$theta, g[1], g[2], useLag = cs$useLag)
      want <- tml_oracle3(d$y, d$Xflat, d$Xtested, Sigma, g[1], g[2])
      expect_equal(got, want, tolerance = 1e-10,
                   label = sprintf("%s, g = (%g, %g)", name, g[1], g[2]))
    }
  }
})

test_that("the null value is the dense marginal density plus the Beta log density", {
  shapes <- c(1, 3)   # finite density at theta = 0
  for (name in names(closed_form_cases)) {
    cs <- closed_form_cases[[name]]
    d <- tml_data(cs$times, change = cs$change)
    got <- tml_null(d, cs$theta, useLag = cs$useLag, shapes = shapes)
    want <- tml_oracle(d$y, d$Xflat, ar1_cov(cs$times, cs$theta)) +
      dbeta(cs$theta, shapes[1], shapes[2], log = TRUE)
    expect_equal(got, want, tolerance = 1e-10, label = name)
  }
  d <- tml_data(equal_times)
  expect_identical(tml_null(d, -0.5, shapes = c(2, 2)), -Inf)   # outside the Beta support
})

test_that("a vanishing prior variance removes its coefficient", {
  for (cs in closed_form_cases[c("equally spaced, theta 0.45",
                                 "lag matrix, theta 0.97")]) {
    d <- tml_data(cs$times)
    null0 <- tml_null(d, cs$theta, useLag = cs$useLag, shapes = c(2, 5)) -
      dbeta(cs$theta, 2, 5, log = TRUE)
    small3 <- tml_marg(d, cs$theta, 1.3, 1e-12, useLag = cs$useLag)
    small1 <- tml_marg(d, cs$theta, 1e-12, 1.3, useLag = cs$useLag)
    expect_equal(small3[1], small3[2], tolerance = 1e-9)   # g3 -> 0: full -> beta[1] only
    expect_equal(small1[1], small1[3], tolerance = 1e-9)   # g1 -> 0: full -> beta[3] only
    expect_equal(small1[2], null0, tolerance = 1e-9)
    expect_equal(small3[3], null0, tolerance = 1e-9)
    expect_false(isTRUE(all.equal(small3[1], small1[1])))
  }
})

test_that("values do not depend on what the model leaves out", {
  d <- tml_data(unequal_times)
  base <- tml_marg(d, 0.6, 0.8, 1.7, useLag = 1L)
  base_null <- tml_null(d, 0.6, useLag = 1L, shapes = c(2, 2))

  # Xflat spans the same space with its columns swapped
  expect_equal(tml_marg(d, 0.6, 0.8, 1.7, useLag = 1L, Xflat = d$Xflat[, 2:1]),
               base, tolerance = 1e-12)
  expect_equal(tml_null(d, 0.6, useLag = 1L, shapes = c(2, 2), Xflat = d$Xflat[, 2:1]),
               base_null, tolerance = 1e-12)

  # only the strict lower triangle of the lag matrix is read
  junk <- d$lag
  set.seed(3)
  junk[upper.tri(junk, diag = TRUE)] <- sample(-50:50, sum(upper.tri(junk, diag = TRUE)),
                                               replace = TRUE)
  expect_identical(tml_marg(d, 0.6, 0.8, 1.7, useLag = 1L, lag = junk), base)
  expect_identical(tml_null(d, 0.6, useLag = 1L, shapes = c(2, 2), lag = junk), base_null)

  # the prior hyperparameters are not part of the closed form
  expect_identical(tml_marg(d, 0.6, 0.8, 1.7, useLag = 1L,
                            shapes = c(7, 0.2), scales = c(9, 1e-3)), base)

  # lags |i - j| give the tridiagonal precision of equally spaced data; with
  # useLagMatrix 0 the lag matrix is not read at all
  e <- tml_data(equal_times)
  eq <- tml_marg(e, 0.7, 0.8, 1.7, useLag = 0L)
  expect_equal(tml_marg(e, 0.7, 0.8, 1.7, useLag = 1L), eq, tolerance = 1e-10)
  # (the entry points themselves: the wrappers pass no lag matrix then)
  expect_identical(.Call("MCmargLogLikeAR_trendR", 0.7, 0L, integer(0), 0.8, 1.7,
                         e$y, e$N, 1, 1, 1, 1, e$Xflat, e$Xtested, PACKAGE = "Quenby"),
                   eq)
  eq_null <- tml_null(e, 0.7, useLag = 0L)
  expect_equal(tml_null(e, 0.7, useLag = 1L), eq_null, tolerance = 1e-10)
  expect_identical(.Call("MCnullMargLogLikeAR_trend", 0.7, 0L, integer(0), e$y, e$N,
                         1, 1, e$Xflat, PACKAGE = "Quenby"), eq_null)
})

test_that("MCAR_trend draws gamma, gamma, beta per draw and averages the exact values", {
  d <- tml_data(unequal_times)
  shapes <- c(2, 3)
  scales <- c(2, 0.5)   # r: 1/g ~ Gamma(1/2, scale 2 / r^2)
  iterations <- 6
  set.seed(20240611)
  res <- tml_mcar(d, iterations, useLag = 1L, shapes = shapes, scales = scales)
  seed_after <- .Random.seed

  set.seed(20240611)
  per_draw <- matrix(NA_real_, 3, iterations)
  for (i in seq_len(iterations)) {
    u1 <- rgamma(1, shape = 0.5, scale = 2 / scales[1]^2)
    u3 <- rgamma(1, shape = 0.5, scale = 2 / scales[2]^2)
    theta <- rbeta(1, shapes[1], shapes[2])
    per_draw[, i] <- tml_oracle3(d$y, d$Xflat, d$Xtested,
                                 ar1_cov(d$times, theta), 1 / u1, 1 / u3)
    expect_identical(unname(res[[2]][, i]), tml_marg(d, theta, 1 / u1, 1 / u3, useLag = 1L,
                                             shapes = shapes, scales = scales))
  }
  expect_identical(.Random.seed, seed_after)
  expect_equal(unname(res[[2]]), per_draw, tolerance = 1e-10)
  expect_identical(dim(res[[2]]), c(3L, as.integer(iterations)))
  expect_equal(res[[1]], apply(res[[2]], 1, r_log_mean_exp), tolerance = 1e-13)

  one <- tml_mcar(d, 1L, useLag = 1L)
  expect_identical(one[[1]], one[[2]][, 1])
})

test_that("MCAR_trend averages in log space without underflow near -1000", {
  d <- tml_data(equal_times)
  set.seed(5)
  res <- tml_mcar(d, 8L, y = d$y * 1e35)   # exp() of these values underflows to 0
  expect_true(all(res[[2]] < -950 & res[[2]] > -1050))
  expect_true(all(is.finite(res[[1]])))
  expect_equal(res[[1]], apply(res[[2]], 1, r_log_mean_exp), tolerance = 1e-13)
})

test_that("MCAR_trend reports progress before the draws, with the right counts", {
  d <- tml_data(equal_times)
  cases <- list(
    "every 0"  = list(every = 0L,  calls = integer(0)),
    "every 1"  = list(every = 1L,  calls = 1:7),
    "every 3"  = list(every = 3L,  calls = c(3L, 6L)),
    "every -3" = list(every = -3L, calls = c(3L, 6L)),
    "every 9"  = list(every = 9L,  calls = integer(0))
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    rec <- new.env()
    rec$calls <- integer(0)
    fn <- function(k) rec$calls <- c(rec$calls, k)
    set.seed(1)
    res <- tml_mcar(d, 7L, progressEvery = cs$every, progressFn = fn, rho = environment())
    expect_identical(rec$calls, cs$calls, label = name)
  }
  # with progress off the callback objects are never looked at
  expect_silent(tml_mcar(d, 2L, progressEvery = 0L, progressFn = NULL, rho = NULL))
})

test_that("MCAR_trend with no iterations brackets the generator and returns NaN", {
  d <- tml_data(equal_times)
  set.seed(9)
  before <- .Random.seed
  res <- tml_mcar(d, 0L)
  expect_identical(.Random.seed, before)
  expect_identical(unname(res[[1]]), rep(NaN, 3))
  expect_identical(dim(res[[2]]), c(3L, 0L))

  # PutRNGstate writes a seed even when none existed before the call
  saved <- .Random.seed
  rm(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  tml_mcar(d, 0L)
  expect_true(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
})

test_that("bad arguments raise clear errors", {
  d <- tml_data(1:8)
  marg_args <- list(theta = 0.3, useLagMatrix = 0L, lagMatrix = d$lag, g1 = 1,
                    g3 = 1, y = d$y, N = d$N, thetaShape1 = 1, thetaShape2 = 1,
                    priorScale1 = 1, priorScale3 = 1, Xflat = d$Xflat,
                    Xtested = d$Xtested)
  null_args <- marg_args[c("theta", "useLagMatrix", "lagMatrix", "y", "N",
                           "thetaShape1", "thetaShape2", "Xflat")]
  mcar_args <- c(marg_args[c("y", "N", "useLagMatrix", "lagMatrix",
                             "thetaShape1", "thetaShape2", "priorScale1",
                             "priorScale3", "Xflat", "Xtested")],
                 list(iterations = 3L, progressEvery = 0L, progressFn = NULL,
                      rho = NULL))
  entries <- list(MCmargLogLikeAR_trendR = marg_args,
                  MCnullMargLogLikeAR_trend = null_args,
                  MCAR_trend = mcar_args)
  run <- function(entry, change) {
    args <- entries[[entry]]
    args[names(change)] <- change
    do.call(.Call, c(list(entry), unname(args), list(PACKAGE = "Quenby")))
  }
  all3 <- names(entries)
  cases <- list(
    "negative useLagMatrix" = list(all3, list(useLagMatrix = -1L),
                                   "`useLagMatrix` = -1, needs at least 0"),
    "N below 3"             = list(all3, list(N = 2L), "`N` = 2, needs at least 3"),
    "N is NA"               = list(all3, list(N = NA_integer_), "`N` must be a whole number"),
    "y too short"           = list(all3, list(y = d$y[-1]),
                                   "`y` has 7 elements, N = 8 needs 8"),
    "y not double"          = list(all3, list(y = 1:8), "`y` must be a double vector"),
    "Xflat too short"       = list(all3, list(Xflat = d$Xflat[-1]),
                                   "`Xflat` has 15 elements, .*needs 16"),
    "Xtested too short"     = list(c("MCmargLogLikeAR_trendR", "MCAR_trend"),
                                   list(Xtested = d$Xtested[1:8]),
                                   "`Xtested` has 8 elements, .*needs 16"),
    "lagMatrix too short when read" = list(all3, list(useLagMatrix = 1L,
                                                      lagMatrix = d$lag[-64]),
                                   "`lagMatrix` has 63 elements, .*needs 64"),
    "lagMatrix not integer" = list(all3, list(lagMatrix = d$lag + 0),
                                   "`lagMatrix` must be an integer vector, not double"),
    "theta not double"      = list(c("MCmargLogLikeAR_trendR", "MCnullMargLogLikeAR_trend"),
                                   list(theta = 0L), "`theta` must be a double vector, not integer"),
    "g1 empty"              = list("MCmargLogLikeAR_trendR", list(g1 = numeric(0)),
                                   "`g1` has 0 elements"),
    "thetaShape2 logical"   = list(all3, list(thetaShape2 = TRUE),
                                   "`thetaShape2` must be a double vector, not logical"),
    "priorScale3 character" = list(c("MCmargLogLikeAR_trendR", "MCAR_trend"),
                                   list(priorScale3 = "1"),
                                   "`priorScale3` must be a double vector, not character"),
    "negative iterations"   = list("MCAR_trend", list(iterations = -1L),
                                   "`iterations` = -1, needs at least 0"),
    "progress without a function" = list("MCAR_trend", list(progressEvery = 2L),
                                   "`progressFn` must be a function"),
    "progress without an environment" = list("MCAR_trend",
                                   list(progressEvery = 2L, progressFn = identity),
                                   "`rho` must be an environment")
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    for (entry in cs[[1]])
      expect_error(run(entry, cs[[2]]), cs[[3]], label = paste(entry, name))
  }
  # the unchanged arguments are valid, so each error comes from its one change
  for (entry in all3) expect_no_error(run(entry, list()))
  expect_no_error(run("MCAR_trend", list(lagMatrix = integer(0))))
})
