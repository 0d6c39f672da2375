# The report table and sentences: numbers taken from the fits, every format.

test_that("the report table carries the fit's numbers", {
  set.seed(31)
  y0 <- rnorm(8); y1 <- rnorm(9) + 1
  fit <- level_change_bf(y0, y1, prior_scale = 0.7)
  tab <- as.data.frame(fit)
  post <- summary(fit)$posterior
  expect_identical(c(tab$n_baseline, tab$n_treatment), c(8L, 9L))
  expect_equal(tab$bf10, fit$bf$bf10[1])
  expect_equal(tab$se_log_bf, fit$bf$se_log_bf[1])
  expect_equal(c(tab$d_mean, tab$d_lower95, tab$d_upper95), unname(unlist(post["effect", c(1, 3, 4)])))
  expect_equal(tab$theta_mean, post["theta", "mean"])
  expect_equal(tab$prior_scale, 0.7)
  # the raw effect integrated, as summary() gives it
  expect_equal(tab$raw_mean, summary(fit)$effect_scales["delta", "mean"])
  g <- level_change_bf(y0, y1, method = "gibbs", iterations = 200, chains = 2, progress = FALSE)
  tg <- as.data.frame(g)
  expect_equal(tg$raw_mean, mean(as.matrix(g$chains)[, "delta"]))
  tr <- as.data.frame(trend_change_bf(y0, y1, method = "quadrature"))
  expect_identical(tr$test, c("level change", "slope change"))
})

test_that("several cases: per-case rows and the combined ones; text, markdown and csv", {
  set.seed(32)
  mk <- function(nb, n = 12) data.frame(values = rnorm(n) + rep(0:1, c(nb, n - nb)),
                                        phase = rep(c("A", "B"), c(nb, n - nb)), mt = 1:n)
  fit <- level_change_bf(list(ann = mk(5), bea = mk(7)))
  tab <- as.data.frame(fit)
  expect_identical(tab$case, c("ann", "bea", rep("combined", 5L)))
  expect_identical(tab$test[3:7], c("average effect", "heterogeneity", "common effect",
                                    "all cases", "each case"))
  expect_equal(tab$log_bf10[7], sum(tab$log_bf10[1:2]))
  expect_equal(tab$effect[5], fit$common$posterior[["mean"]])
  expect_identical(tab$n_baseline[3], 12L)
  f <- tempfile(fileext = ".csv")
  quenby_report(fit, "csv", file = f)
  back <- utils::read.csv(f, stringsAsFactors = FALSE)
  expect_equal(back$log_bf10, tab$log_bf10)
  md <- quenby_report(fit, "markdown", file = tempfile())
  expect_match(md[1], "^\\| case \\| test \\|")
  expect_length(grep("^- ", md), 8L)
  txt <- expect_output(quenby_report(fit), "BF10")
  all_text <- gsub("\\s+", " ", paste(txt, collapse = " "))
  expect_match(all_text, sprintf("Across the cases (common effect), the Bayes factor for one effect shared by all cases against no effect in any case was BF10 = %s",
                                 formatC(tab$bf10[5], digits = 3, format = "fg", flag = "#")),
               fixed = TRUE)
  # the product row never reads as an effect in every case
  expect_match(all_text, "Across the cases (each case), the Bayes factor for an effect of its own in each case against no effect in any case", fixed = TRUE)
  expect_match(all_text, "mu ~ Cauchy\\(0, 0.5\\), tau ~ half-Cauchy\\(0, 0.25\\)")
  expect_error(quenby_report(list()), "must be a result")
})
