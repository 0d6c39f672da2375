# The several-case rows of the level model: the random-effects model
# against an independent dense computation (fixtures/random-effects.R), its
# limits, the closed form of "all cases", the common baseline, and every
# tool on a several-case fit.

# |a - b| < tol elementwise (absolute: log Bayes factors near 0)
expect_close <- function(a, b, tol, label = NULL)
  expect_lt(max(abs(a - b)), tol, label = label)

re_rows <- function(fit) {
  b <- fit$bf[fit$bf$case == "combined", ]
  stats::setNames(b$log_bf10, b$test)
}

test_that("the random-effects rows are the dense nested integrals, with missing values and uneven times", {
  sets <- readRDS(test_path("fixtures", "random-effects.rds"))
  expect_true(any(is.na(sets$three$cases$gap$values)))
  expect_false(all(diff(sets$three$cases$uneven$mt) == 1))
  for (nm in names(sets)) {
    s <- sets[[nm]]
    st <- s$settings
    fit <- level_change_bf(s$cases, prior_scale = st$prior_scale,
                           heterogeneity_scale = st$heterogeneity_scale,
                           theta_shape = st$theta_shape)
    got <- re_rows(fit)[c("average effect", "heterogeneity", "common effect")]
    expect_close(unname(got), unname(s$log_bf10), 2e-5, label = nm)
    se <- fit$bf$se_log_bf[fit$bf$case == "combined"][1:3]
    expect_true(all(abs(got - s$log_bf10) <= se), label = nm)
    expect_true(all(se < 1e-4), label = nm)
  }
})

test_that("the error column of the random-effects rows covers their error at loose tolerances", {
  # the outer rules stop early at a loose rel_tol: the error they leave is
  # then far above the dense computation's own, and the column must cover it
  sets <- readRDS(test_path("fixtures", "random-effects.rds"))
  for (rt in c(1e-2, 1e-3, 1e-4)) for (nm in names(sets)) {
    s <- sets[[nm]]
    st <- s$settings
    fit <- level_change_bf(s$cases, prior_scale = st$prior_scale,
                           heterogeneity_scale = st$heterogeneity_scale,
                           theta_shape = st$theta_shape, rel_tol = rt)
    comb <- fit$bf[fit$bf$case == "combined", ]
    got <- stats::setNames(comb$log_bf10, comb$test)[c("average effect", "heterogeneity",
                                                        "common effect")]
    se <- comb$se_log_bf[1:3]
    lab <- sprintf("%s at rel_tol %g", nm, rt)
    expect_true(all(abs(got - s$log_bf10) <= se), label = lab)
    # and it says how far the rules got: within the tolerance asked for
    expect_true(all(se <= 10 * rt), label = lab)
  }
})

test_that("limits: one case as heterogeneity_scale -> 0 is its own Bayes factor; several the common effect", {
  set.seed(41)
  mk <- function(n0, n1, eff) data.frame(values = rnorm(n0 + n1) + rep(c(0, eff), c(n0, n1)),
                                         phase = rep(c("A", "B"), c(n0, n1)), mt = 1:(n0 + n1))
  one <- level_change_bf(list(solo = mk(8, 10, 1)), heterogeneity_scale = 1e-7)
  r <- re_rows(one)
  own <- one$bf$log_bf10[one$bf$case == "solo" & one$bf$test == "effect"]
  expect_close(r[["average effect"]], own, 1e-6)
  expect_close(r[["common effect"]], own, 1e-6)
  expect_close(r[["all cases"]], own, 1e-12)
  expect_close(r[["heterogeneity"]], 0, 1e-6)
  several <- level_change_bf(list(a = mk(6, 8, 1.5), b = mk(8, 6, 0), c = mk(7, 7, 0.5)),
                             heterogeneity_scale = 1e-7)
  r <- re_rows(several)
  expect_close(r[["average effect"]], r[["common effect"]], 1e-6)
  expect_close(r[["heterogeneity"]], 0, 1e-6)
  # with tau pinned at 0 each case's shrunken effect is the common one
  p <- several$random$random$cases
  expect_equal(unname(p[, "mean"]), rep(several$random$posterior[["mean"]], 3L),
               tolerance = 1e-4)
})

test_that("'all cases' is its closed form from the cases' own Bayes factors; 'each case' their product", {
  set.seed(5)
  mk <- function(eff) data.frame(values = rnorm(14) + rep(c(0, eff), each = 7),
                                 phase = rep(c("A", "B"), each = 7), mt = 1:14)
  # true effects of 4, 0 and 0 sds: one clear case carries the product
  fit <- level_change_bf(list(p1 = mk(4), p2 = mk(0), p3 = mk(0)))
  b <- fit$bf
  B <- b$bf10[b$test %in% "effect"]
  k <- length(B)
  closed <- log((2^k - 1) * prod(B) / (prod(1 + B) - prod(B)))
  r <- re_rows(fit)
  expect_close(r[["all cases"]], closed, 1e-12)
  expect_close(r[["each case"]], sum(log(B)), 1e-12)
  expect_gt(r[["each case"]], log(10))
  expect_lt(r[["all cases"]], r[["each case"]])
  # the report never reads the product as an effect in every case
  txt <- paste(capture.output(quenby_report(fit)), collapse = " ")
  txt <- gsub("\\s+", " ", txt)
  expect_match(txt, "\\(each case\\), the Bayes factor for an effect of its own in each case against no effect in any case")
  expect_no_match(txt, "\\(each case\\)[^.]*every case")
})

test_that("one baseline for all cases: a case that starts in the other phase is named and keeps the sign", {
  set.seed(8)
  ab <- function(n0, n1, eff) data.frame(values = rnorm(n0 + n1) + rep(c(0, eff), c(n0, n1)),
                                         phase = rep(c("A", "B"), c(n0, n1)), mt = 1:(n0 + n1))
  cases <- list(ann = ab(6, 8, 2), bob = ab(8, 6, 2), cy = ab(7, 7, 2))
  # cy's rows run B then A: treatment first, then the baseline
  cy <- cases$cy
  cases$cy <- data.frame(values = c(cy$values[8:14], cy$values[1:7]),
                         phase = rep(c("B", "A"), each = 7), mt = 1:14)
  expect_warning(fit <- level_change_bf(cases), "case 'cy' starts with the other phase")
  expect_identical(fit$baseline, "A")
  explicit <- suppressWarnings(level_change_bf(cases, baseline = "A"))
  expect_equal(fit$bf$log_bf10, explicit$bf$log_bf10)
  s <- fit$fits$cy$series
  expect_identical(s$labels, c("A", "B"))
  expect_identical(s$phase, rep(c(1L, 0L), each = 7))
  # the effect keeps its sign: B is higher in every case
  expect_true(all(fit$random$random$cases[, "mean"] > 0))
  # cases with the same first phase give no warning
  expect_silent(level_change_bf(cases[1:2]))
})

test_that("a several-case fit goes through print, summary, plot, robustness and report", {
  set.seed(12)
  one <- function(n0, eff, N = 16) data.frame(values = rnorm(N) + rep(c(0, eff), c(n0, N - n0)),
                                              phase = rep(c("A", "B"), c(n0, N - n0)), mt = 1:N)
  cases <- list(ann = one(4, 1.5), bob = one(7, 0.5), cy = one(10, 1),
                dee = data.frame(values = rnorm(10), phase = "A", mt = 1:10))
  cases$bob$values[c(3, 12)] <- NA
  expect_warning(fit <- level_change_bf(cases), "1 of 4 cases could not be analysed")
  out <- capture.output(print(fit))
  expect_match(out[1], "Level change between phases, AR(1) errors, 4 cases", fixed = TRUE)
  expect_true(any(grepl("^average effect \\*", out)))
  expect_true(any(grepl("* Primary test: BF10 = ", out, fixed = TRUE)))
  expect_true(any(grepl("tau ~ half-Cauchy(0, 0.25)", out, fixed = TRUE)))
  # the counts of bob: 6 of 7 baseline and 8 of 9 treatment values observed
  expect_true(any(grepl("^bob +6/8 +1/1 ", out)))
  expect_output(print(summary(fit)), "bob: effect > 0")
  tab <- as.data.frame(fit)
  expect_identical(names(tab), c("case", "test", "n_baseline", "missing_baseline",
                                 "n_treatment", "missing_treatment", "effect", "lower95",
                                 "upper95", "bf10", "log_bf10", "se_log_bf", "evidence"))
  bob <- tab[tab$case == "bob", ]
  expect_identical(c(bob$n_baseline, bob$missing_baseline, bob$n_treatment,
                     bob$missing_treatment), c(6L, 1L, 8L, 1L))
  comb <- tab[tab$case == "combined", ]
  expect_identical(comb$test, c("average effect", "heterogeneity", "common effect",
                                "all cases", "each case"))
  expect_identical(comb$n_treatment[1], 12L + 8L + 6L)
  expect_equal(comb$effect[1], fit$random$random$mu[["mean"]])
  expect_equal(comb$effect[2], fit$random$random$tau[["mean"]])
  expect_identical(tab$evidence[tab$case == "combined"][1],
                   bf_evidence(comb$log_bf10[1], log = TRUE))
  expect_true(is.na(tab$test[tab$case == "dee"]))
  md <- capture.output(quenby_report(fit, "markdown"))
  expect_length(strsplit(md[1], "|", fixed = TRUE)[[1]], 14L)  # 13 columns
  expect_match(paste(md, collapse = " "), "Case dee could not be analysed")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit))
  expect_silent(plot(fit, free_y = TRUE, legend = FALSE))
  expect_silent(plot(fit, type = "prior"))
  expect_silent(plot(fit, type = "prior", case = "ann"))
  expect_error(plot(fit, type = "trace"), "trace plots need chains")
  expect_error(plot(fit, type = "prior", case = "dee"), "must name a case that was analysed")
  rob <- bf_robustness(fit, scales = c(0.25, 1))
  expect_identical(unique(rob$test), comb$test)
  at_own <- bf_robustness(fit, scales = 0.5)
  expect_equal(at_own$log_bf10, comb$log_bf10, tolerance = 1e-9)
  het <- bf_robustness(fit, scales = c(0.1, 0.25), which = "heterogeneity")
  expect_equal(het$log_bf10[het$scale == 0.25], comb$log_bf10, tolerance = 1e-9)
  # the common effect, all cases and each case do not involve tau's prior
  expect_equal(het$log_bf10[het$scale == 0.1 & het$test == "common effect"],
               comb$log_bf10[3], tolerance = 1e-9)
  expect_silent(plot(rob))
  expect_error(bf_robustness(fit$fits$ann, which = "heterogeneity"), "several cases")
})

test_that("the Gibbs method's several-case fit draws its traces; the trend fit tabulates", {
  set.seed(3)
  one <- function(n0, N = 14) data.frame(values = rnorm(N) + rep(c(0, 1), c(n0, N - n0)),
                                         phase = rep(c("A", "B"), c(n0, N - n0)), mt = 1:N)
  cases <- list(ann = one(5), bob = one(7))
  g <- suppressWarnings(level_change_bf(cases, method = "gibbs", iterations = 200,
                                        chains = 2, progress = FALSE))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(g, type = "trace"))
  expect_silent(plot(g, type = "trace", case = "bob"))
  expect_output(print(g), "the combined rows by deterministic integration")
  tr <- trend_change_bf(cases, method = "quadrature")
  tab <- as.data.frame(tr)
  expect_identical(tab$test[tab$case == "ann"], c("level change", "slope change",
                                                  "level & slope"))
  expect_equal(tab$effect[tab$test == "common level change"],
               tr$common$posterior["d_level", "mean"])
  expect_output(quenby_report(tr), "Across the cases \\(common level & slope\\)")
  expect_output(print(tr), "common level & slope \\*")
  expect_silent(plot(tr))
  expect_error(plot(tr, type = "prior"), "for the level model")
  rob <- bf_robustness(tr, scales = c(0.5, 1))
  expect_true(all(c("each case: level change", "common level & slope") %in% rob$test))
})

test_that("the multiple-baseline figure: tiers, common y range and the staircase's steps", {
  set.seed(6)
  one <- function(n0, N = 12) data.frame(values = rnorm(N) + rep(c(0, 2), c(n0, N - n0)),
                                         phase = rep(c("A", "B"), c(n0, N - n0)),
                                         mt = seq(2, 2 * N, by = 2))
  cases <- list(ann = one(3), bob = one(5), cy = one(8),
                still = data.frame(values = rnorm(6), phase = "A", mt = 1:6))
  fit <- suppressWarnings(level_change_bf(cases))
  fig <- Quenby:::cases_figure(fit)
  expect_identical(vapply(fig$tiers, `[[`, "", "name"), c("ann", "bob", "cy", "still"))
  # phase changes midway between the last baseline and the first treatment session
  expect_equal(vapply(fig$tiers, `[[`, 0, "change"), c(7, 11, 17, NA))
  expect_equal(fig$staircase$x, c(7, 7, 11, 11, 17, 17))
  # the staircase goes down each tier and steps in the gaps between them
  bands <- t(vapply(fig$tiers, `[[`, numeric(2), "band"))
  expect_true(all(diff(bands[, 1]) < 0))  # the first case on top
  expect_equal(fig$staircase$y[1:2], c(bands[1, 2], bands[1, 1] - 0.125))
  expect_equal(fig$staircase$y[3:4], c(bands[2, 2] + 0.125, bands[2, 1] - 0.125))
  # one y range for all tiers by default, each its own with free_y
  yl <- t(vapply(fig$tiers, `[[`, numeric(2), "ylim"))
  all_y <- unlist(lapply(cases, `[[`, "values"))
  expect_equal(yl, matrix(range(all_y), 4L, 2L, byrow = TRUE))
  free <- Quenby:::cases_figure(fit, free_y = TRUE)
  expect_equal(free$tiers[[2]]$ylim, range(cases$bob$values))
  # the case that could not be analysed is drawn with its reason
  expect_match(fig$tiers[[4]]$reason, "exactly two values")
  expect_equal(fig$tiers[[4]]$y, cases$still$values)
  # the phase labels above the top tier sit over its phases
  expect_identical(fig$tiers[[1]]$run_labels, c("A", "B"))
  expect_equal(fig$tiers[[1]]$run_x, c(4, 16))
})

test_that("the inner integral over d_i is integrate() over the case's likelihood, smooth as tau -> 0", {
  set.seed(19)
  d <- data.frame(values = ar1_errors(16, 0.4) + rep(c(0, 1), each = 8),
                  phase = rep(c("A", "B"), each = 8), mt = 1:16)
  s <- Quenby:::make_series(values ~ phase, data = d, time = "mt")
  st <- list(theta_shape = c(1, 1), rel_tol = 1e-8)
  tab <- Quenby:::case_tables(list(s), st)
  lay <- Quenby:::quad_layout(s)
  x <- Quenby:::contrast_of(lay$phase)
  l <- function(dd) {
    q <- Quenby:::native_quad_common(lay$y, lay$units, x, c(0, dd), c(1, 1), 1e-10)$log_p
    q[-1L] - q[1L]
  }
  nodes <- rbind(c(0.5, 0.4), c(1.2, 1), c(-0.5, 0.05), c(0.8, 3))
  want <- apply(nodes, 1L, function(p) {
    ref <- l(p[1]) + stats::dnorm(p[1], p[1], p[2], log = TRUE)
    log(stats::integrate(function(dd) exp(l(dd) + stats::dnorm(dd, p[1], p[2], log = TRUE) - ref),
                         p[1] - 12 * p[2], p[1] + 12 * p[2], rel.tol = 1e-10)$value) + ref
  })
  got <- Quenby:::native_random_inner(tab, nodes[, 1], nodes[, 2], 0.25, 3.5)
  expect_close(got, want, 1e-6)
  # tau -> 0: exp(l(mu)), reached smoothly
  small <- Quenby:::native_random_inner(tab, rep(0.7, 4), c(0, 1e-12, 1e-6, 1e-3), 0.25, 3.5)
  expect_close(small[1:3], rep(l(0.7), 3L), 1e-7)
  expect_lt(abs(small[4] - small[1]), 1e-5)
  mo <- Quenby:::native_random_inner(tab, 0.7, 0, 0.25, 3.5, moments = TRUE)
  expect_close(mo$mean[1, 1], 0.7, 1e-12)
  # arguments are checked with their names
  expect_error(Quenby:::native_random_inner(tab, c(0, 1), 0.5, 0.25, 3.5), "`tau`")
  expect_error(Quenby:::native_random_inner(tab, 0, -1, 0.25, 3.5), "at least 0")
  expect_error(Quenby:::native_random_inner(tab, 0, 1, 0, 3.5), "step")
  bad <- tab
  bad$values <- bad$values[1:3, , drop = FALSE]
  expect_error(Quenby:::native_random_inner(bad, 0, 1, 0.25, 3.5), "nrow\\(values\\)")
})

test_that("the posterior density of mu drawn by plot(type = 'prior') meets the Savage-Dickey ratio", {
  sets <- readRDS(test_path("fixtures", "random-effects.rds"))
  s <- sets$three
  fit <- level_change_bf(s$cases, prior_scale = s$settings$prior_scale,
                         heterogeneity_scale = s$settings$heterogeneity_scale,
                         theta_shape = s$settings$theta_shape)
  d <- fit$random$density_mu
  ok <- d$density > 0
  f <- stats::splinefun(d$x[ok], log(d$density[ok]), method = "natural")
  # mu's prior is independent of tau's: p(mu = 0 | y) / p(mu = 0) = BF01
  lb <- fit$bf$log_bf10[fit$bf$test %in% "average effect"]
  expect_equal(exp(f(0)), stats::dcauchy(0, 0, s$settings$prior_scale) * exp(-lb),
               tolerance = 1e-3)
  expect_equal(stats::integrate(function(x) exp(f(x)), min(d$x[ok]), max(d$x[ok]))$value, 1,
               tolerance = 1e-3)
})
