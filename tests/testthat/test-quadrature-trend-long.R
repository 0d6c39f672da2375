# The trend model's quadrature on a long series, where its passes over theta
# end at their second halving, a probability small at the mode stays in the
# main pass when its mass lies about the mode, and a tail probability whose
# mass lies towards theta = 1 gets its own pass on the exponential map:
# against nested integrate() over O(N) forms (helper-trend-long.R; the
# reference in fixtures/trend-long-reference.rds).

trend_long_reference <- function() {
  fx <- readRDS(testthat::test_path("fixtures", "trend-long-reference.rds"))
  if (!isTRUE(all.equal(fx$inputs, trend_long_series(), tolerance = 0)))
    stop("the series of trend-long-reference.rds changed: ",
         "run tests/testthat/fixtures/make-trend-long-reference.R")
  fx$value
}

test_that("the reference's O(N) forms are the dense matrices' forms", {
  set.seed(8)
  X <- ar1_trend_design(1:15, 8)
  y <- as.numeric(0.4 * X[, 2] + ar1_errors(15, 0.6))
  for (th in c(0.05, 0.5, 0.97)) {
    a <- innovation_forms(y, X, th)
    b <- tq_dense_forms(y, 1:15, X, th)
    expect_equal(a$ld, b$ld, tolerance = 1e-10)
    expect_equal(unname(a$A), unname(b$A), tolerance = 1e-10)
    expect_equal(unname(a$b), unname(b$b), tolerance = 1e-10)
    expect_equal(a$yy, b$yy, tolerance = 1e-10)
  }
})

test_that("trend model, 5,000 sessions: probabilities and Bayes factor within their bounds of nested integrate()", {
  d <- trend_long_series()
  ref <- trend_long_reference()
  N <- length(d$y)
  q <- Quenby:::native_quad_trend(d$y, seq_len(N), d$X, d$r, c(1, 1), d$iv, d$iv)
  expect_true(q$converged)
  probs <- c("greater_level", "less_level", "inside_level", "inside_slope")
  got <- c(q$log_prob[probs], bf_full_null = q$log_ml[["full"]] - q$log_ml[["null"]])
  bound <- c(q$prob_rel_error[probs], q$rel_error[["full"]] + q$rel_error[["null"]])
  # (the reference's own error: integrate()'s 1e-9 at three depths)
  expect_true(all(abs(got - ref[names(got)]) <= bound + 1e-8),
              label = paste(names(got), signif(got - ref[names(got)], 2), collapse = ", "))
  # P(d_level < 0), about e^-22, to its own relative accuracy
  expect_lt(q$log_prob[["less_level"]], -20)
  # and the bounds at what rel_tol = 1e-6 asks of them, not loosened
  expect_lt(max(q$prob_rel_error), 2e-5)
  expect_lt(q$rel_error[["full"]], 1e-6)
})

test_that("trend model, 5,000 sessions: the table's rows are the reference's", {
  d <- trend_long_series()
  ref <- trend_long_reference()
  N <- length(d$y)
  fit <- trend_change_bf(d$y[seq_len(N / 2)], d$y[N / 2 + seq_len(N / 2)], progress = FALSE)
  bf <- fit$bf
  row <- function(test) bf[bf$test == test, ]
  both <- row("level & slope")
  expect_lt(abs(both$log_bf10 - ref[["bf_full_null"]]), both$se_log_bf + 1e-8)
  # the interval row: posterior odds of |d_level| > 0.2 over the prior's
  lp_in <- ref[["inside_level"]]
  prior_in <- stats::pcauchy(0.2, 0, 0.5) - stats::pcauchy(-0.2, 0, 0.5)
  want <- (log(-expm1(lp_in)) - lp_in) - (log1p(-prior_in) - log(prior_in))
  iv <- row("level interval")
  expect_lt(abs(iv$log_bf10 - want), iv$se_log_bf + 1e-8)
  # the one-sided rows: BF10 of the level change times 2 P(side)
  lv <- row("level change")
  for (side in c("greater", "less")) {
    r <- row(paste("level", if (side == "greater") "> 0" else "< 0"))
    want <- lv$log_bf10 + log(2) + ref[[paste0(side, "_level")]]
    expect_lt(abs(r$log_bf10 - want), r$se_log_bf, label = side)
  }
})

test_that("trend model, 5,000 sessions: the slope's tail probability, its mass towards theta = 1, within the bounds of a tight run", {
  # P(|d_slope| > 0.2) is about e^-928, its mass at theta near 0.9999 (the
  # likelihood holds a slope up there) and falling like the prior's e^-s
  # beyond: its own pass, on the exponential map
  d <- trend_long_series()
  N <- length(d$y)
  run <- function(tol) Quenby:::native_quad_trend(d$y, seq_len(N), d$X, d$r, c(1, 1), d$iv, d$iv,
                                                  rel_tol = tol)
  loose <- run(1e-6)
  tight <- run(1e-9)
  expect_true(loose$converged && tight$converged)
  expect_lt(loose$log_prob[["outside_slope"]], -900)
  expect_probabilities_within_bounds(loose, tight)
  expect_true(all(abs(loose$log_ml - tight$log_ml) <= loose$rel_error + tight$rel_error))
})
