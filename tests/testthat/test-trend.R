# The trend Gibbs sampler against a dense R re-computation with the same
# random stream, its frame (progress, zero sweeps) and the closed-form
# structure of its effect summaries.

trd_X <- trd_design(14)
trd_y <- trd_series(trd_X)

trd_cases <- list(
  no_missing = list(miss = integer(0), shapes = c(1, 1), tails = c(1L, 0L)),
  missing_ends_and_inside = list(miss = c(0L, 4L, 5L, 13L), shapes = c(2, 3),
                                 tails = c(0L, 1L)),
  one_missing_odd_bounds = list(miss = 7L, shapes = c(1, 1), tails = c(0L, 0L),
                                bounds = c(-Inf, Inf, 0.5, -0.2)),
  theta_stuck_at_zero = list(miss = 2L, shapes = c(0.5, 2), tails = c(1L, 1L)),
  one_sweep = list(miss = c(0L, 9L), shapes = c(2, 3), tails = c(1L, 0L),
                   iterations = 1L)
)

for (name in names(trd_cases)) {
  test_that(paste("sampler equals the dense re-computation:", name), {
    k <- trd_cases[[name]]
    a <- trd_args(trd_y, trd_X, miss = k$miss, shapes = k$shapes,
                  tails = k$tails,
                  bounds = if (is.null(k$bounds)) c(-0.2, 0.5, -0.3, 0.4) else k$bounds,
                  iterations = if (is.null(k$iterations)) 25L else k$iterations)
    set.seed(42)
    res <- trd_call(a)
    seedC <- .Random.seed
    set.seed(42)
    ora <- trd_oracle(a)
    seedR <- .Random.seed

    expect_equal(dim(res[[1]]), c(8L, a$iterations))
    expect_equal(dim(res[[2]]), c(1L, 5L))
    expect_equal(res[[1]], ora$chains, tolerance = 1e-10)
    expect_equal(res[[2]], ora$effectSummaries, tolerance = 1e-10)
    expect_equal(res[[3]], ora$oneSidedLogProb, tolerance = 1e-10)
    expect_equal(res$y, ora$y, tolerance = 1e-10)
    expect_identical(seedC, seedR)
    # the entry point with the sweeps' own summaries: the same draws, and
    # per sweep the oracle's values
    set.seed(42)
    each <- trd_call(a, per_sweep = TRUE)
    expect_identical(.Random.seed, seedR)
    expect_identical(each[1:4], res[1:4])
    expect_equal(dim(each$sweeps), c(a$iterations, 9L))
    expect_equal(each$sweeps, ora$sweeps, tolerance = 1e-10)
    if (length(k$miss) == 0) expect_identical(res$y, trd_y)
    else expect_false(any(res$y[k$miss + 1] == trd_y[k$miss + 1]))
    if (name == "theta_stuck_at_zero") expect_true(all(res[[1]][8, ] == 0))
    if (name == "one_missing_odd_bounds") {
      expect_equal(res[[2]][4], a$iterations)   # (-Inf, Inf): probability 1
      expect_true(res[[2]][5] < 0)               # reversed bounds
    }
  })
}

test_that("zero sweeps give empty chains and NaN summaries, RNG bracket kept", {
  a <- trd_args(trd_y, trd_X, miss = 3L, iterations = 0L)
  set.seed(5)
  before <- .Random.seed
  res <- trd_call(a)
  expect_identical(.Random.seed, before)
  expect_equal(dim(res[[1]]), c(8L, 0L))
  expect_true(all(is.nan(res[[2]])))
  expect_true(all(is.nan(res[[3]])))
  expect_identical(res$y, trd_y)
})

test_that("progress is reported before the sweeps whose number is a multiple", {
  seen <- integer(0)
  env <- environment()
  fn <- function(k) assign("seen", c(get("seen", envir = env), k), envir = env)
  a <- trd_args(trd_y + 0, trd_X, iterations = 7L, progressEvery = 3L,
                progressFn = fn, rho = env)
  set.seed(1)
  with_cb <- trd_call(a)
  expect_identical(seen, c(3L, 6L))
  a <- trd_args(trd_y + 0, trd_X, iterations = 7L, progressEvery = -3L,
                progressFn = fn, rho = env)
  seen <- integer(0)
  set.seed(1)
  expect_identical(trd_call(a), with_cb)  # the callback draws nothing
  expect_identical(seen, c(3L, 6L))       # negative acts like its absolute value
})

# With columns 1 and 3 of X non-zero only at positions two or more apart,
# X1' P X3 = 0 for the tridiagonal P of every theta, so the joint conditional
# density of (d1, d3) at (0, 0) factorises into the two single densities.
# Runs of 1..K sweeps with one seed share their first sweeps, so the
# difference of consecutive accumulated sums isolates each sweep's values.
trd_sweep_values <- function(a, K) {
  run <- function(k) {
    a$iterations <- k
    set.seed(13)
    trd_call(a)
  }
  tot <- sapply(seq_len(K), function(k) run(k)[[2]][1:3])
  vals <- tot[, 1, drop = FALSE]
  for (k in seq_len(K)[-1])
    vals <- cbind(vals, log(exp(tot[, k]) - exp(tot[, k - 1])))
  last <- run(K)[[1]]
  list(joint = vals[1, ], d3 = vals[2, ], d1 = vals[3, ], theta = last[8, ])
}

test_that("orthogonal tested columns: joint density = product of singles", {
  N <- 12
  X <- cbind(1, 0, seq_len(N) - 1, 0)
  X[c(1, 5, 9), 2] <- c(1, 1.5, 1)
  X[c(3, 7, 11), 4] <- c(1, -1, 2)
  y <- trd_series(X, beta = c(1, 0.5, 0.1, 0.3), seed = 4)
  a <- trd_args(y, X, miss = c(5L, 10L), iterations = 1L, proposalSd = 0.3)
  set.seed(13)
  es <- trd_call(a)[[2]]
  expect_equal(es[1], es[2] + es[3], tolerance = 1e-12)

  v <- trd_sweep_values(a, 4)
  expect_true(any(v$theta[1:3] > 0.05))   # later sweeps use P with theta > 0
  expect_equal(v$joint, v$d1 + v$d3, tolerance = 1e-8)

  # The usual design has X1' P X3 != 0: the identity must then fail.
  Xd <- trd_design(N)
  bad <- trd_sweep_values(trd_args(trd_series(Xd), Xd, proposalSd = 0.3), 4)
  expect_gt(max(abs(bad$joint - bad$d1 - bad$d3)), 1e-3)
})

test_that("the 4 x 4 coefficient draw is the draw of InvMatrixUpper and rmvGaussianC", {
  # Precisions and mean terms as the sampler forms them: J = X'PX / sig2
  # plus the two prior precisions, b = X'P(y - X c) / sig2, for short and
  # long designs (the long one spans seven orders of magnitude), theta near
  # 1, and a generic positive definite matrix.
  sweep <- function(N, theta, sig2, g, seed) {
    X <- trd_design(N)
    P <- ar1_precision(N, theta)
    y <- trd_series(X, seed = seed)
    J <- crossprod(X, P %*% X) / sig2
    J <- J + diag(c(0, 1 / (sig2 * g[1]), 0, 1 / (sig2 * g[2])))
    shift <- c(mean(y), 0, 0.1, 0)
    list(J = unname(J), b = drop(crossprod(X, P %*% (y - X %*% shift))) / sig2,
         shift = shift)
  }
  set.seed(11)
  cases <- list(short = sweep(14, 0.3, 0.8, c(1, 2), 1),
                n100 = sweep(100, 0.4, 1.2, c(0.5, 2), 4),
                generic = list(J = kt_spd(4, seed = 3), b = rnorm(4),
                               shift = c(5, 0, -2, 0)),
                long = sweep(2000, 0.9, 2.5, c(0.1, 30), 2),
                near_unit_theta = sweep(100, 0.999, 1, c(1, 1), 3))
  # Both routes round differently; for the last two (condition numbers 1e7
  # and 7e4) that shows at 1e-11 relative in the small components, so they
  # are compared on the scale of each component's posterior sd instead.
  for (nm in names(cases)) {
    k <- cases[[nm]]
    set.seed(5)
    got <- kt("coefDraw4", k$J, k$b, k$shift, 0L)
    seed_got <- .Random.seed
    set.seed(5)
    ref <- kt("coefDraw4", k$J, k$b, k$shift, 1L)
    expect_identical(seed_got, .Random.seed, label = nm)
    scale <- if (nm %in% c("long", "near_unit_theta")) sqrt(diag(solve(k$J))) else abs(ref)
    expect_lt(max(abs(got - ref) / scale), 1e-10, label = nm)
    if (nm %in% c("short", "n100", "generic"))
      expect_lt(max(abs(got - ref) / abs(ref)), 1e-12, label = nm)
    # Independently, from R's own solve and chol.
    set.seed(5)
    V <- solve(k$J)
    want <- drop(V %*% k$b) + k$shift + drop(t(chol(V)) %*% rnorm(4))
    expect_equal(got, want, tolerance = 1e-9, label = paste(nm, "vs R"))
  }
  # Only the lower triangle is read.
  k <- cases$short
  set.seed(5)
  a <- kt("coefDraw4", k$J, k$b, k$shift, 0L)
  set.seed(5)
  expect_identical(kt("coefDraw4", kt_garbage_upper(k$J, NaN), k$b, k$shift, 0L), a)
})

test_that("the 4 x 4 coefficient draw stops before drawing on a singular precision", {
  for (J in list(matrix(1, 4, 4), diag(c(1, 1, -1, 1)), diag(c(1, NaN, 1, 1)))) {
    set.seed(9)
    before <- .Random.seed
    expect_error(kt("coefDraw4", J, numeric(4), numeric(4), 0L),
                 "Sigma matrix is not positive-definite")
    expect_identical(.Random.seed, before)
  }
})
