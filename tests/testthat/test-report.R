# The report table and sentences: numbers taken from the fits, every format.

# The report table of a fit against the fit itself: every row of its bf
# table, the primary test first, each number from the row of its test; the
# error column named for its kind; the observed and missing counts per phase
# counted from the data; the posterior of the effect each row tests.
report_fits <- function() {
  set.seed(31)
  y0 <- rnorm(8); y1 <- rnorm(9) + 1
  y0[3] <- NA; y1[c(2, 5)] <- NA
  list(y0 = y0, y1 = y1, fits = fits_by_method(y0, y1, level = list(prior_scale = 0.7),
                                                trend = list(prior_scale_slope = 0.3)))
}

test_that("the report table has every Bayes factor, primary first, with the fit's numbers", {
  rf <- report_fits()
  for (nm in names(rf$fits)) {
    fit <- rf$fits[[nm]]
    tab <- as.data.frame(fit)
    primary <- if (grepl("trend", nm)) "level & slope" else "effect"
    expect_identical(tab$test, c(primary, setdiff(fit$bf$test, primary)), label = nm)
    err <- if (fit$settings$method == "quadrature") "error_bound" else "mcse"
    expect_true(err %in% names(tab), label = nm)
    expect_false(any(c("se_log_bf", setdiff(c("error_bound", "mcse"), err)) %in% names(tab)),
                 label = nm)
    row <- match(tab$test, fit$bf$test)
    expect_identical(tab$h1, fit$bf$h1[row], label = nm)
    expect_identical(tab$h0, fit$bf$h0[row], label = nm)
    expect_equal(tab$bf10, fit$bf$bf10[row], label = nm)
    expect_equal(tab$bf01, fit$bf$bf01[row], label = nm)
    expect_equal(tab$log_bf10, fit$bf$log_bf10[row], label = nm)
    expect_equal(tab[[err]], fit$bf$se_log_bf[row], label = nm)
    expect_identical(tab$evidence, bf_evidence(fit$bf$log_bf10[row], log = TRUE), label = nm)
    # observed values per phase, and the missing sessions beside them
    expect_identical(unique(tab$n_baseline), sum(!is.na(rf$y0)), label = nm)
    expect_identical(unique(tab$missing_baseline), sum(is.na(rf$y0)), label = nm)
    expect_identical(unique(tab$n_treatment), sum(!is.na(rf$y1)), label = nm)
    expect_identical(unique(tab$missing_treatment), sum(is.na(rf$y1)), label = nm)
    expect_identical(unique(tab$time_unit), "observation", label = nm)
    post <- summary(fit)$posterior
    if (is.null(post)) {
      expect_true(all(is.na(tab$d_mean)), label = nm)
      next
    }
    eff <- if (!grepl("trend", nm)) rep("effect", nrow(tab)) else
      ifelse(tab$test == "level & slope", NA, ifelse(grepl("^level", tab$test), "effect_level",
                                                      "effect_slope"))
    for (i in seq_len(nrow(tab))) {
      if (is.na(eff[i])) {
        expect_true(is.na(tab$d_mean[i]), label = paste(nm, tab$test[i]))
        next
      }
      expect_equal(c(tab$d_mean[i], tab$d_lower95[i], tab$d_upper95[i]),
                   unname(unlist(post[eff[i], c("mean", "lower95", "upper95")])),
                   label = paste(nm, tab$test[i]))
    }
    expect_equal(unique(tab$theta_mean), post["theta", "mean"], label = nm)
  }
  tab <- as.data.frame(rf$fits$level_quad)
  expect_equal(unique(tab$prior_scale), 0.7)
  expect_equal(tab$raw_mean[1], summary(rf$fits$level_quad)$effect_scales["delta", "mean"])
  g <- rf$fits$level_gibbs
  expect_equal(as.data.frame(g)$raw_mean[1], mean(as.matrix(g$chains)[, "delta"]))
  tr <- as.data.frame(rf$fits$trend_quad)
  expect_equal(unique(tr$prior_scale_slope), 0.3)
  expect_equal(tr$raw_mean[tr$test == "slope > 0"],
               summary(rf$fits$trend_quad)$effect_scales["slope_change", "mean"])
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
  expect_match(all_text, "theta ~ Beta(1, 1) per case. All Bayes factors were computed by deterministic integration.",
               fixed = TRUE)
  # the product row never reads as an effect in every case
  expect_match(all_text, "Across the cases (each case), the Bayes factor for an effect of its own in each case against no effect in any case", fixed = TRUE)
  expect_match(all_text, "mu ~ Cauchy\\(0, 0.5\\), tau ~ half-Cauchy\\(0, 0.25\\)")
  expect_error(quenby_report(list()), "must be a result")
})
