# The library's pass over the level sampler's chains (RgibbsLevelSummaries)
# against the R the front end used to run on the same chains: every number
# must be the same double, since the Bayes factors of method = "gibbs" are
# built from them.

gs_lme <- function(v) {
  m <- max(v)
  if (!is.finite(m)) return(m)
  m + log(mean(exp(v - m)))
}

# The summaries in plain R, from the runs (sweeps x 7 each) of the sampler.
gs_reference <- function(runs, wu, it, centre, sc, batches = 10L) {
  kept <- wu + seq_len(it)
  K <- length(runs)
  ld <- p_in <- matrix(NA_real_, it, K)
  accept <- numeric(K)
  draws <- vector("list", K)
  for (k in seq_len(K)) {
    ch <- matrix(runs[[k]], ncol = 7L)
    ld[, k] <- ch[kept, 3L]
    p_in[, k] <- ch[kept, 7L]
    accept[k] <- mean((diff(c(0, ch[, 6L])) != 0)[kept])
    ch <- ch[kept, , drop = FALSE]
    draws[[k]] <- coda::mcmc(matrix(
      c(centre + sc * ch[, 1L], sc * ch[, 2L], sc^2 * ch[, 4L], ch[, 5L], ch[, 6L],
        ch[, 2L] / sqrt(ch[, 4L])), ncol = 6L,
      dimnames = list(NULL, c("mu0", "delta", "sig2", "g", "theta", "effect"))))
  }
  b <- min(batches, it)
  id <- ceiling(seq_len(it) * b / it)
  cnt <- tabulate(id, b)
  top <- apply(ld, 2L, max)
  lb <- log(rowsum(exp(ld - rep(top, each = it)), id, reorder = FALSE) / cnt) +
    rep(top, each = b)
  for (j in which(!is.finite(lb)))
    lb[j] <- gs_lme(ld[id == (j - 1L) %% b + 1L, (j - 1L) %/% b + 1L])
  w <- exp(as.vector(ld) - max(ld))
  list(chains = coda::mcmc.list(draws), accept = accept, log_batch = as.vector(lb),
       log_chain = apply(ld, 2L, gs_lme), log_mean = gs_lme(as.vector(ld)),
       share = max(w) / sum(w),
       p_in_batch = as.vector(rowsum(p_in, id, reorder = FALSE) / cnt),
       p_in_mean = mean(p_in), p_in_chain = colMeans(p_in), p_in_range = range(p_in),
       sweeps = it * K)
}

# Runs of the sampler on one series (sweeps x 7 each).
gs_runs <- function(N, K, sweeps, seed, miss = integer(0)) {
  set.seed(seed)
  y <- 3 + 0.6 * (seq_len(N) > N / 2) + ar1_errors(N, 0.5)
  x <- ifelse(seq_len(N) > N / 2, 0.5, -0.5)
  yNA <- replace(y, miss, NA)
  lapply(seq_len(K), function(k)
    native_gibbs_level(yNA, y, x, 0.5, c(1, 1), c(-0.2, 0.2), sweeps, 1L, 0.3)$chains)
}

# Runs whose log densities put one batch of each chain far below the
# chain's largest value (exp underflows there), and one chain whose theta
# never moves.
gs_underflow <- function() {
  runs <- gs_runs(30, 3, 60, seed = 4)
  for (k in 1:3) {
    m <- runs[[k]]
    m[21:25, 3L] <- m[21:25, 3L] - 900 - k   # kept sweeps 11 to 15: batch 3
    runs[[k]] <- m
  }
  runs[[2]][, 6L] <- 0.25
  runs
}

test_that("the library's chain summaries are the R formulas' numbers, bit for bit", {
  cases <- list(
    default = list(runs = gs_runs(60, 4, 250, seed = 1), wu = 50L, it = 200L),
    one_chain_no_warmup = list(runs = gs_runs(25, 1, 123, seed = 2), wu = 0L, it = 123L),
    uneven_batches = list(runs = gs_runs(40, 3, 137, seed = 3, miss = c(1L, 17L, 18L)),
                          wu = 20L, it = 117L),
    fewer_sweeps_than_batches = list(runs = gs_runs(20, 2, 9, seed = 5), wu = 2L, it = 7L),
    underflowing_batch = list(runs = gs_underflow(), wu = 10L, it = 50L))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    centre <- 12.5
    sc <- 3.7
    got <- native_gibbs_level_summaries(k$runs, k$wu, k$it, centre, sc)
    want <- gs_reference(k$runs, k$wu, k$it, centre, sc)
    expect_identical(got, want[names(got)], label = nm)
  }
  # the underflow case takes its far batches alone: finite, far below the rest
  u <- native_gibbs_level_summaries(gs_underflow(), 10L, 50L, 0, 1)
  expect_true(all(is.finite(u$log_batch)))
  expect_lt(max(u$log_batch[c(3, 13, 23)]), min(u$log_batch[-c(3, 13, 23)]) - 800)
  expect_identical(u$accept[2], 0)
})

test_that("the chain summaries refuse runs of the wrong shape before reading them", {
  runs <- gs_runs(20, 2, 30, seed = 6)
  call <- function(r, wu = 10L, it = 20L)
    native_gibbs_level_summaries(r, wu, it, 0, 1)
  expect_error(call(runs, wu = 11L), "runs\\[\\[1\\]\\]` must be a double vector of 7 x 31")
  expect_error(call(list(runs[[1]], runs[[2]][-1])), "runs\\[\\[2\\]\\]")
  expect_error(call(list()), "list of at least one chain")
  expect_error(call(lapply(runs, as.integer)), "runs\\[\\[1\\]\\]")
  expect_error(call(runs, it = 0L, wu = 30L), "`iterations` = 0, needs at least 1")
  expect_error(call(runs, wu = -1L, it = 31L), "`warmup` = -1")
})

test_that("the per-sweep log averages are the R formulas' numbers", {
  lme <- function(v) { m <- max(v); if (is.finite(m)) m + log(mean(exp(v - m))) else m }
  set.seed(4)
  cases <- list(
    default = list(v = lapply(1:4, function(k) rnorm(250, -3, 2)), wu = 50L, it = 200L),
    one_chain = list(v = list(rnorm(30)), wu = 0L, it = 30L),
    fewer_sweeps_than_batches = list(v = lapply(1:2, function(k) rnorm(9)), wu = 2L, it = 7L),
    # a batch 800 below the rest and values of 0 (log -Inf)
    underflow_and_zeros = list(v = lapply(1:3, function(k) {
      v <- rnorm(60); v[31:35] <- v[31:35] - 800; v[c(12, 50)] <- -Inf; v }), wu = 10L, it = 50L),
    all_zero = list(v = list(rep(-Inf, 12), rep(-Inf, 12)), wu = 2L, it = 10L))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    got <- native_sweep_log_averages(k$v, k$wu, k$it)
    kept <- lapply(k$v, function(v) v[k$wu + seq_len(k$it)])
    b <- min(10L, k$it)
    id <- ceiling(seq_len(k$it) * b / k$it)
    all <- unlist(kept)
    w <- exp(all - max(all))
    want <- list(log_batch = unlist(lapply(kept, function(v) tapply(v, id, lme)), use.names = FALSE),
                 log_chain = vapply(kept, lme, 0), log_mean = lme(all),
                 share = if (is.finite(max(all))) max(w) / sum(w) else 0,
                 sweeps = k$it * length(k$v))
    expect_equal(got, want, tolerance = 1e-14, label = nm)
  }
  expect_error(native_sweep_log_averages(list(1:5 + 0, 1:4 + 0), 0L, 5L),
               "`values\\[\\[2\\]\\]` must be a double vector of 5 values")
  expect_error(native_sweep_log_averages(list(), 0L, 5L), "at least one chain")
  expect_error(native_sweep_log_averages(list(1:5 + 0), 0L, 0L), "`iterations` = 0")
})

test_that("a default gibbs fit reads its Bayes factors off these summaries", {
  # The whole front end against the reference on the chains it ran: the
  # Savage-Dickey BF10 and the interval BF from the same numbers.
  set.seed(8)
  y <- 2 + 0.7 * rep(0:1, each = 20) + ar1_errors(40, 0.3)
  set.seed(9)
  fit <- level_change_bf(y[1:20], y[21:40], method = "gibbs", iterations = 400,
                         chains = 3, progress = FALSE)
  lay <- fit$layout
  set.seed(9)
  x <- ifelse(lay$phase == 0L, -0.5, 0.5)
  lower <- as.integer(mean(lay$y[lay$phase == 1L]) >= mean(lay$y[lay$phase == 0L]))
  full <- lapply(1:3, function(k)
    native_gibbs_level(lay$y, lay$y, x, 0.5, c(1, 1), c(-0.2, 0.2), 500L, lower, 0.1,
                       per_sweep = TRUE))
  runs <- lapply(full, `[[`, "chains")
  want <- gs_reference(runs, 100L, 400L, lay$centre, lay$scale)
  # the one-sided rows: the tail probability over the kept sweeps only
  side <- mean(exp(unlist(lapply(full, function(f) f$log_side[101:500]))))
  p_less <- if (lower == 1L) side else 1 - side
  expect_equal(fit$bf$log_bf10[4], fit$bf$log_bf10[1] + log(2 * p_less), tolerance = 1e-12)
  expect_identical(fit$chains, want$chains)
  expect_identical(fit$acceptance, want$accept)
  expect_identical(fit$bf$log_bf10[1], dcauchy(0, 0, 0.5, log = TRUE) - want$log_mean)
  pin <- want$p_in_mean
  q <- pcauchy(-0.2, 0, 0.5) + pcauchy(0.2, 0, 0.5, lower.tail = FALSE)
  expect_equal(fit$bf$log_bf10[2], log1p(-pin) - log(pin) - (log(q) - log1p(-q)),
               tolerance = 1e-14)
})
