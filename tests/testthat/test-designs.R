# Reversal and multiple-baseline designs against an independent computation:
# dense matrices and R's own nested integrate() over the common effect d,
# theta and tau = 1 / sigma.

design_fixtures <- function() {
  set.seed(11)
  ar <- ar1_errors
  list(
    # ABAB with a missing session and a gap
    abab = data.frame(session = c(1:5, 7:11, 12:16, 19:23),
                      phase = rep(c("A1", "B1", "A2", "B2"), each = 5),
                      score = ar(20, 0.3) + rep(c(0, 1, 0, 1), each = 5)),
    ab = data.frame(session = 1:12, phase = rep(c("baseline", "treatment"), c(5, 7)),
                    score = ar(12, 0.5) + rep(c(0, 0.8), c(5, 7))),
    bab = data.frame(session = c(1:4, 6:10, 11:14), phase = rep(c("B", "A", "B"), c(4, 5, 4)),
                     score = ar(13, 0.2) + rep(c(1, 0, 1), c(4, 5, 4)))
  )
}

test_that("log p(y | d) of the library matches the dense nested integral, and at d = 0 the null model", {
  fx <- design_fixtures()
  for (nm in c("abab", "bab")) {
    f <- fx[[nm]]
    s <- Quenby:::make_series(score ~ phase, data = f, time = "session", baseline = "A")
    lay <- Quenby:::quad_layout(s)
    x <- Quenby:::contrast_of(lay$phase)
    d <- c(-0.7, 0.4, 1.6)
    got <- Quenby:::native_quad_common(lay$y, lay$units, x, c(0, d), c(1.5, 2), 1e-9)
    expect_equal(got$log_p[-1] - got$log_p[1], dense_log_p(lay$y, lay$units, x, d, c(1.5, 2)),
                 tolerance = 1e-6, label = nm)
    q <- Quenby:::native_quad_level(lay$y, lay$units, x, 0.5, c(1.5, 2), c(-0.2, 0.2), 1e-9)
    expect_equal(got$log_p[1], q$log_ml[["null"]], tolerance = 1e-8, label = nm)
    expect_true(got$converged)
    expect_true(all(got$rel_error < 1e-7))
  }
})

test_that("a reversal series' Bayes factor is the dense integral over the Cauchy prior", {
  f <- design_fixtures()$abab
  fit <- level_change_bf(score ~ phase, data = f, time = "session", rel_tol = 1e-9)
  s <- fit$series
  expect_identical(s$phase, rep(c(0L, 1L, 0L, 1L), each = 5))
  expect_equal(s$boundaries, c(5, 10.5, 16.5))
  lay <- fit$layout
  x <- Quenby:::contrast_of(lay$phase)
  ref <- stats::integrate(function(d) exp(dense_log_p(lay$y, lay$units, x, d)) *
                            stats::dcauchy(d, 0, 0.5), -8, 8, rel.tol = 1e-8)$value
  expect_equal(fit$bf$log_bf10[fit$bf$test == "effect"], log(ref), tolerance = 1e-5)
  # the Monte Carlo method on the same contrast agrees within its error
  set.seed(5)
  mc <- level_change_bf(score ~ phase, data = f, time = "session", method = "mc",
                        iterations = 4000, progress = FALSE)
  expect_lt(abs(mc$bf$log_bf10 - log(ref)), 4 * mc$bf$se_log_bf + 0.02)
})

test_that("phase labels as users write them give the same series", {
  f <- design_fixtures()$abab
  base <- level_change_bf(score ~ phase, data = f, time = "session")$bf
  labels <- list(
    plain = rep(c("A", "B", "A", "B"), each = 5),
    words = rep(c("baseline", "treatment", "baseline", "treatment"), each = 5),
    coded = rep(c(0, 1, 0, 1), each = 5),
    spaced = rep(c("A 1", "B 1", "A 2", "B 2"), each = 5))
  for (nm in names(labels)) {
    g <- f
    g$phase <- labels[[nm]]
    expect_equal(level_change_bf(score ~ phase, data = g, time = "session")$bf, base,
                 label = nm)
  }
  # rows out of time order are sorted by the time column
  expect_equal(level_change_bf(score ~ phase, data = f[20:1, ], time = "session")$bf, base)
  # the baseline named: B first means the first run is treatment
  b <- design_fixtures()$bab
  s1 <- Quenby:::make_series(score ~ phase, data = b, time = "session", baseline = "A")
  expect_identical(s1$phase, rep(c(1L, 0L, 1L), c(4, 5, 4)))
  expect_identical(s1$labels, c("A", "B"))
  expect_error(Quenby:::make_series(score ~ phase, data = b, baseline = "C"),
               "`baseline` = \"C\" is none of the phases")
  three <- f
  three$phase <- rep(c("A", "B", "C", "B"), each = 5)
  expect_error(level_change_bf(score ~ phase, data = three), "exactly two values")
})

test_that("reversal designs: the trend model refuses with the reason", {
  f <- design_fixtures()$abab
  expect_error(trend_change_bf(score ~ phase, data = f),
               "phase sequence A1 B1 A2 B2 \\(a reversal design\\).*level_change_bf")
  expect_error(level_change_bf(score ~ phase, data = f[c(1:5, 6, 11:15), ]),
               "A1 \\(5\\) B1 \\(1\\) A2 \\(5\\).*a phase of 1 session inside a reversal")
  g <- f
  g$score[c(7:10, 16:20)] <- NA
  expect_error(level_change_bf(score ~ phase, data = g),
               "the B phases have fewer than 2 observed values")
})

# Two or three small cases in the list format.
mb_cases <- function() {
  fx <- design_fixtures()
  to_list <- function(f) data.frame(values = f$score, phase = f$phase, mt = f$session)
  list(ann = to_list(fx$ab), bea = to_list(fx$abab), cal = to_list(fx$bab))
}

test_that("the common effect is the dense nested integral over d, theta and tau", {
  cases <- mb_cases()[c("ann", "bea")]
  fit <- level_change_bf(cases, rel_tol = 1e-9)
  series <- lapply(fit$fits, `[[`, "series")
  lays <- lapply(series, Quenby:::quad_layout)
  memo <- new.env()
  logp1 <- function(d) {
    key <- sprintf("%.17g", d)
    if (is.null(memo[[key]]))
      memo[[key]] <- sum(vapply(lays, function(l)
        dense_log_p(l$y, l$units, Quenby:::contrast_of(l$phase), d), 0))
    memo[[key]]
  }
  logp <- function(d) vapply(d, logp1, 0)
  post <- function(d, p = 0) d^p * exp(logp(d)) * stats::dcauchy(d, 0, 0.5)
  # beyond |d| = 8 the likelihoods are below e^-30 of their peak
  m0 <- stats::integrate(post, -8, 8, rel.tol = 1e-8)$value
  m1 <- stats::integrate(post, -8, 8, p = 1, rel.tol = 1e-8)$value / m0
  m2 <- stats::integrate(post, -8, 8, p = 2, rel.tol = 1e-8)$value / m0
  row <- fit$bf[fit$bf$test == "common effect", ]
  expect_identical(row$case, "combined")
  expect_equal(row$log_bf10, log(m0), tolerance = 1e-5)
  expect_lt(row$se_log_bf, 1e-4)
  expect_equal(fit$common$posterior[["mean"]], m1, tolerance = 1e-5)
  expect_equal(fit$common$posterior[["sd"]], sqrt(m2 - m1^2), tolerance = 1e-4)
  cdf <- function(q) stats::integrate(post, -8, q, rel.tol = 1e-8)$value / m0
  expect_equal(cdf(fit$common$posterior[["lower95"]]), 0.025, tolerance = 2e-3)
  expect_equal(cdf(fit$common$posterior[["upper95"]]), 0.975, tolerance = 2e-3)
})

test_that("one case: the common effect is that case's Bayes factor and posterior", {
  one <- level_change_bf(mb_cases()["bea"], rel_tol = 1e-9)
  own <- level_change_bf(values ~ phase, data = mb_cases()$bea, time = "mt", rel_tol = 1e-9)
  expect_equal(one$bf$log_bf10[one$bf$test == "common effect"],
               own$bf$log_bf10[own$bf$test == "effect"], tolerance = 1e-6)
  expect_equal(one$common$posterior[["mean"]], own$quadrature$moments[["d"]], tolerance = 1e-6)
})

test_that("the product rule, the case column and the three input forms agree", {
  cases <- mb_cases()
  # the baseline of all cases is "A" (a tie of first phases: ann's are named
  # otherwise); cal runs B A B
  expect_warning(fit <- level_change_bf(cases), "case 'cal' starts with the other phase")
  bf <- fit$bf
  expect_identical(unique(bf$case), c("ann", "bea", "cal", "combined"))
  eff <- bf[bf$test %in% "effect", ]
  every <- bf[bf$test %in% "each case", ]
  expect_equal(every$log_bf10, sum(eff$log_bf10))
  expect_equal(every$bf10, prod(eff$bf10))
  expect_equal(every$se_log_bf, sum(eff$se_log_bf))
  # each case's rows are its own two-phase or reversal analysis
  own <- level_change_bf(values ~ phase, data = cases$ann, time = "mt")$bf
  ab <- cases$ann
  two <- level_change_bf(ab$values[ab$phase == "baseline"], ab$values[ab$phase == "treatment"],
                         time = ab$mt)$bf
  got <- bf[bf$case == "ann", names(own)]
  rownames(got) <- NULL
  expect_equal(got, own)
  expect_equal(got, two)
  # long format with a case column
  long <- do.call(rbind, Map(function(n, d) cbind(who = n, d), names(cases), cases))
  expect_warning(lf <- level_change_bf(values ~ phase, data = long[sample(nrow(long)), ],
                                       time = "mt", case = "who"),
                 "case 'cal' starts with the other phase")
  key <- function(b) { b <- b[order(b$case, b$test), ]; rownames(b) <- NULL; b }
  # (the error bounds are estimates from differences of sums, whose last
  # digits follow the order of the data)
  est <- setdiff(names(bf), "se_log_bf")
  expect_equal(key(lf$bf)[est], key(bf)[est], tolerance = 1e-6)
  expect_equal(key(lf$bf)$se_log_bf, key(bf)$se_log_bf, tolerance = 1e-3)
})

test_that("a case that cannot be analysed keeps its reason and is left out of the combined rows", {
  cases <- mb_cases()
  cases$flat <- data.frame(values = rep(2, 10), phase = rep(c("A", "B"), each = 5), mt = 1:10)
  cases$nophase <- data.frame(values = 1:10, mt = 1:10)
  # (cal, which runs B A B under the common baseline A, is warned about in
  # the test above)
  cal_ok <- function(expr) withCallingHandlers(expr, warning = function(w)
    if (grepl("case 'cal' starts", conditionMessage(w))) invokeRestart("muffleWarning"))
  expect_warning(fit <- cal_ok(level_change_bf(cases)),
                 "2 of 5 cases could not be analysed.*flat \\(the series is constant.*nophase")
  bf <- fit$bf
  expect_match(bf$note[bf$case == "flat"], "the series is constant")
  expect_match(bf$note[bf$case == "nophase"], "no column 'phase'")
  good <- cal_ok(level_change_bf(mb_cases()))$bf
  comb <- function(b) {
    b <- b[b$case == "combined", c("test", "log_bf10")]
    rownames(b) <- NULL
    b
  }
  expect_equal(comb(bf), comb(good))
})

test_that("the trend model over several cases multiplies each change's Bayes factors", {
  cases <- mb_cases()[c("ann", "bea")]
  cases$bea <- cases$bea[1:10, ]   # its AB part
  fit <- trend_change_bf(cases, method = "quadrature")
  bf <- fit$bf
  for (t in c("level change", "slope change", "level & slope")) {
    expect_equal(bf$log_bf10[bf$test == paste("each case:", t)],
                 sum(bf$log_bf10[bf$test == t]), label = t)
  }
  expect_false("common effect" %in% bf$test)
  # a reversal case in a trend analysis is named with its reason
  expect_warning(r <- trend_change_bf(mb_cases()[c("ann", "bea")], method = "quadrature"),
                 "bea \\(the trend model needs one baseline phase")
  expect_match(r$bf$note[r$bf$case == "bea"], "reversal design")
})
