# The Gibbs sampler of the level model on reversal designs: the contrast of
# every observation is that of its phase run, the AR(1) runs through the
# phase changes, missing sessions of any run are imputed.

# An ABAB series (AR(1) errors, effect 1.2 in both treatment runs) with two
# missing sessions; `gaps` moves the later runs to uneven time points.
rg_abab <- function(gaps = FALSE, seed = 7) {
  set.seed(seed)
  n <- 24
  e <- ar1_errors(n, 0.3)
  d <- data.frame(session = 1:n, phase = rep(c("A1", "B1", "A2", "B2"), each = 6),
                  score = 10 + e + rep(c(0, 1.2, 0, 1.2), each = 6))
  d$score[c(4, 21)] <- NA
  if (gaps) d$session <- c(1:6, 8:13, 14:19, 23:28) + rep(c(0, 0.5), each = 12)
  d
}

test_that("on ABAB series the Gibbs Bayes factors agree with the quadrature", {
  cases <- list(equal = rg_abab(), uneven = rg_abab(gaps = TRUE))
  for (nm in names(cases)) {
    d <- cases[[nm]]
    q <- level_change_bf(score ~ phase, data = d, time = "session", rel_tol = 1e-9)
    set.seed(3)
    g <- level_change_bf(score ~ phase, data = d, time = "session", method = "gibbs",
                         iterations = 20000L, chains = 4L, progress = FALSE)
    expect_identical(g$layout$equally_spaced, nm == "equal")
    expect_identical(g$bf$test, q$bf$test)
    # every row within 3 of its errors (point, interval and one-sided)
    expect_true(all(abs(g$bf$log_bf10 - q$bf$log_bf10) < 3 * g$bf$se_log_bf + 1e-3),
                label = paste(nm, paste(format(g$bf$log_bf10 - q$bf$log_bf10), collapse = " ")))
    expect_lt(max(g$bf$se_log_bf), 0.02)
    # the posterior of d and theta too
    m <- q$quadrature$moments
    pg <- colMeans(as.matrix(g$chains))
    expect_lt(abs(pg[["effect"]] - m[["d"]]), 0.03, label = nm)
    expect_lt(abs(pg[["theta"]] - m[["theta"]]), 0.02, label = nm)
  }
})

test_that("equally spaced ABAB: the sweeps are the dense sampler's on the ABAB contrast", {
  d <- rg_abab()
  it <- 60L
  set.seed(21)
  fit <- level_change_bf(score ~ phase, data = d, method = "gibbs", iterations = it,
                         warmup = 0L, chains = 1L, progress = FALSE)
  seed_after <- .Random.seed
  # the sampler's input written out from the data, not from the layout
  y <- d$score
  obs <- y[!is.na(y)]
  z <- (y - mean(obs)) / stats::sd(obs)
  x <- rep(c(-0.5, 0.5, -0.5, 0.5), each = 6)
  miss <- which(is.na(y))
  start <- z
  start[miss] <- vapply(miss, function(i) mean(z[x == x[i]], na.rm = TRUE), 0)
  lower <- as.integer(mean(z[x > 0], na.rm = TRUE) >= mean(z[x < 0], na.rm = TRUE))
  set.seed(21)
  ref <- nt_gibbs(start, x, miss - 1L, 0.5, 1, 1, -0.2, 0.2, it, lower, 0.1)
  expect_identical(.Random.seed, seed_after)
  ch <- as.matrix(fit$chains)
  sc <- stats::sd(obs)
  expect_equal(ch[, "delta"], sc * ref$chains[, "delta"], tolerance = 1e-8)
  expect_equal(ch[, "mu0"], mean(obs) + sc * ref$chains[, "mu0"], tolerance = 1e-8)
  expect_equal(ch[, "theta"], ref$chains[, "theta"], tolerance = 1e-8)
  expect_equal(ch[, "sig2"], sc^2 * ref$chains[, "sig2"], tolerance = 1e-8)
  expect_equal(fit$imputed, mean(obs) + sc * ref$y[miss], tolerance = 1e-8)
})

test_that("uneven ABAB: the sampler at time points gets each run's contrast and time", {
  d <- rg_abab(gaps = TRUE)
  seen <- NULL
  # level_gibbs with the entry point's wrapper replaced by one that records
  # its arguments
  run <- level_gibbs
  env <- new.env(parent = environment(run))
  env$native_gibbs_level_times <- function(y, placeholders, times, x, ...) {
    seen <<- list(y = y, start = placeholders, times = times, x = x)
    list(chains = matrix(0.5, 30L, 7L), one_sided_log_prob = log(0.5), y = placeholders,
         log_side = rep(log(0.5), 30L))
  }
  environment(run) <- env
  s <- make_series(score ~ phase, data = d, time = "session")
  st <- level_settings(0.5, c(1, 1), "gibbs", 20L, 1L, c(-0.2, 0.2), "both", 0.1,
                       FALSE, warmup = 10L)
  suppressWarnings(run(s, st))
  expect_equal(seen$times, d$session - 1)
  expect_identical(seen$x, rep(c(-0.5, 0.5, -0.5, 0.5), each = 6))
  expect_identical(which(is.na(seen$y)), c(4L, 21L))
  # the starting values at the missing sessions: the mean of their phase
  z <- seen$y
  expect_equal(seen$start[4], mean(z[d$phase %in% c("A1", "A2")], na.rm = TRUE))
  expect_equal(seen$start[21], mean(z[d$phase %in% c("B1", "B2")], na.rm = TRUE))
  obs <- d$score[!is.na(d$score)]
  expect_equal(z, (d$score - mean(obs)) / stats::sd(obs))
})

test_that("several cases with ABAB ones and method = \"gibbs\": each case is its own fit", {
  ab <- rg_abab(seed = 9)[1:12, ]
  cases <- list(ann = data.frame(values = ab$score, phase = substr(ab$phase, 1, 1),
                                 mt = ab$session),
                bea = with(rg_abab(), data.frame(values = score, phase = phase, mt = session)),
                cal = with(rg_abab(gaps = TRUE, seed = 4),
                           data.frame(values = score, phase = phase, mt = session)))
  set.seed(8)
  fit <- level_change_bf(cases, method = "gibbs", iterations = 4000L, chains = 2L,
                         progress = FALSE)
  expect_true(all(is.na(fit$bf$note[fit$bf$case != "combined"])))
  set.seed(8)
  own <- lapply(cases, function(d) level_change_bf(values ~ phase, data = d, time = "mt",
                                                   method = "gibbs", iterations = 4000L,
                                                   chains = 2L, progress = FALSE)$bf)
  for (nm in names(cases)) {
    got <- fit$bf[fit$bf$case == nm, names(own[[nm]])]
    rownames(got) <- NULL
    expect_equal(got, own[[nm]], label = nm)
  }
  eff <- fit$bf[fit$bf$test %in% "effect", ]
  expect_equal(fit$bf$log_bf10[fit$bf$test == "each case"], sum(eff$log_bf10))
  # the ABAB cases' Bayes factors are the quadrature's within their errors
  quad <- level_change_bf(cases)$bf
  qe <- quad[quad$test %in% "effect", ]
  expect_true(all(abs(eff$log_bf10 - qe$log_bf10) < 3 * eff$se_log_bf + 1e-3))
})
