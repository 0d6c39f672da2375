# The trend model's common effects over several cases from the cases'
# likelihood tables against the compiled integration over all cases at once
# (common_trend_effects(), nested double-exponential rules), and with one
# case against the case's own trend Bayes factors.

# Cases of the trend model: (sessions, baseline length, level change, slope
# change, theta, missing sessions); one set with a gap in the sessions, one
# with irregular real-valued times.
tables_cases <- function(k, seed, times = "whole") {
  set.seed(seed)
  lapply(seq_len(k), function(i) {
    n <- 24L + 4L * i
    t <- switch(times, whole = seq_len(n), gap = c(1:4, 7:(n + 2L)),
                irregular = cumsum(stats::runif(n, 0.5, 1.5)))
    nA <- n %/% 2L
    ph <- rep(0:1, c(nA, n - nA))
    bd <- (t[nA] + t[nA + 1L]) / 2
    y <- 0.2 * (t - bd) + (0.5 + 0.3 * i) * ph + 0.1 * ph * (t - bd) +
      ar1_errors_times(t, 0.3)
    if (i == 2L) y[c(3L, n - 1L)] <- NA
    data.frame(values = y, phase = ifelse(ph == 0L, "A", "B"), mt = t)
  })
}

# |got - want| <= tol everywhere (absolute: log Bayes factors and effects).
expect_close <- function(got, want, tolerance, label = NULL) {
  got <- unname(as.matrix(got))
  want <- unname(as.matrix(want))
  expect_true(max(abs(got - want)) <= tolerance,
              label = sprintf("%s: largest difference %.3g > %.3g", paste(label, collapse = ""),
                              max(abs(got - want)), tolerance))
}

tables_series <- function(d) {
  lapply(d, function(x) Quenby:::make_series(values ~ phase, data = x, time = "mt",
                                             model = "trend"))
}

trend_settings <- function() {
  fit <- trend_change_bf(values ~ phase, data = tables_cases(1, 1)[[1]], time = "mt",
                         progress = FALSE)
  fit$settings
}

test_that("the tables' common rows agree with the compiled integration on 3 to 5 cases", {
  st <- trend_settings()
  # sets whose posteriors lie within the tables' regions (with fewer cases
  # or shorter series the compiled integration takes over; see below)
  sets <- list(list(k = 3, seed = 2, times = "whole"), list(k = 4, seed = 2, times = "gap"),
               list(k = 4, seed = 1, times = "irregular"),
               list(k = 5, seed = 2, times = "whole"))
  for (s in sets) {
    srs <- tables_series(tables_cases(s$k, s$seed, s$times))
    new <- Quenby:::common_trend_tables(srs, st)
    old <- Quenby:::common_trend_effects(srs, st)
    lab <- sprintf("%d cases, %s times", s$k, s$times)
    expect_false(is.null(new), label = lab)
    # within the two error bounds, and to 1e-5
    expect_true(all(abs(new$log_bf10 - old$log_bf10) <= new$se_log_bf + old$se_log_bf + 1e-12),
                label = lab)
    expect_close(new$log_bf10, old$log_bf10, tolerance = 1e-5, label = lab)
    expect_true(all(new$se_log_bf < 1e-4), label = lab)
    expect_close(new$posterior[, c("mean", "sd")], old$posterior[, c("mean", "sd")],
                 tolerance = 1e-6, label = lab)
    expect_close(new$posterior[, c("lower95", "upper95")],
                 old$posterior[, c("lower95", "upper95")], tolerance = 1e-4,
                 label = lab)
    expect_close(new$correlation, old$correlation, tolerance = 1e-5, label = lab)
  }
})

# With one or two short cases the posterior's tails can reach beyond the
# regions the tables carry to the tolerance (the Cauchy priors dominate),
# and the rows then come from the compiled integration: the fit says which.
test_that("with one case the common rows are the case's own trend Bayes factors", {
  for (tm in c("whole", "irregular")) {
    d <- tables_cases(1, 8, tm)[[1]]
    own <- trend_change_bf(values ~ phase, data = d, time = "mt", progress = FALSE)
    fit <- trend_change_bf(list(only = d), progress = FALSE)
    rows <- fit$bf[fit$bf$case == "combined" & fit$bf$kind == "common", ]
    want <- own$bf$log_bf10[match(c("level change", "slope change", "level & slope"),
                                  own$bf$test)]
    expect_close(rows$log_bf10, want, tolerance = 1e-5, label = tm)
    expect_true(fit$common$method %in% c("tables", "compiled"))
  }
})

test_that("two cases: the rows agree with the compiled integration by whichever route", {
  d <- tables_cases(2, 3, "whole")
  fit <- trend_change_bf(d, progress = FALSE)
  old <- Quenby:::common_trend_effects(lapply(fit$fits, `[[`, "series"), fit$settings)
  rows <- fit$bf[fit$bf$case == "combined" & fit$bf$kind == "common", ]
  expect_close(rows$log_bf10, old$log_bf10, tolerance = 1e-5)
})

test_that("a several-case trend fit's common rows come from the tables and print", {
  d <- tables_cases(4, 2, "irregular")
  names(d) <- c("ann", "bob", "cy", "dee")
  fit <- trend_change_bf(d, progress = FALSE)
  comb <- fit$bf[fit$bf$case == "combined", ]
  rows <- comb[comb$kind == "common", ]
  expect_equal(rows$test, c("common level change", "common slope change",
                            "common level & slope"))
  old <- Quenby:::common_trend_effects(lapply(fit$fits, `[[`, "series"), fit$settings)
  expect_close(rows$log_bf10, unname(old$log_bf10), tolerance = 1e-5)
  expect_identical(fit$common$method, "tables")
  expect_equal(rownames(fit$common$posterior), c("d_level", "d_slope"))
  out <- capture.output(print(fit))
  expect_true(any(grepl("common level & slope", out, fixed = TRUE)))
})

# The common rows of a few short cases by nested integrate() in R over
# (d_level, d_slope) of the Cauchy priors times the product of the cases'
# likelihoods, each from the library's one-case entry
# (native_quad_common_trend_case): independent of both routes, which
# integrate the cases' tables or all cases at once.
nested_common_trend <- function(srs, st) {
  ns <- asNamespace("Quenby")
  cases <- lapply(srs, function(s) {
    l <- ns$quad_layout(s)
    list(y = l$y, units = l$units, X = ns$trend_design(l$phase, l$units, s$boundary))
  })
  l0 <- vapply(cases, function(cs) ns$native_quad_common_trend_case(
    cs$y, cs$units, cs$X, matrix(0, 1, 2), st$theta_shape, 1e-11)$log_p, 0)
  L <- function(a, b) {
    P <- cbind(a, b)
    Reduce(`+`, lapply(cases, function(cs) ns$native_quad_common_trend_case(
      cs$y, cs$units, cs$X, P, st$theta_shape, 1e-11)$log_p)) - sum(l0)
  }
  r <- c(st$prior_scale, st$prior_scale_slope)
  line <- function(f) log(stats::integrate(f, -Inf, 0, rel.tol = 1e-10)$value +
                            stats::integrate(f, 0, Inf, rel.tol = 1e-10)$value)
  level_only <- line(function(a) stats::dcauchy(a, 0, r[1]) * exp(L(a, 0 * a)))
  slope_only <- line(function(b) stats::dcauchy(b, 0, r[2]) * exp(L(0 * b, b)))
  inner <- function(a) vapply(a, function(ai) exp(line(function(b)
    stats::dcauchy(b, 0, r[2]) * exp(L(0 * b + ai, b)))), 0) * stats::dcauchy(a, 0, r[1])
  full <- line(inner)
  c(level = full - slope_only, slope = full - level_only, both = full)
}

test_that("one or two short cases: the common rows by either route are the nested integrals", {
  set.seed(4)
  short <- function(n, nA, eff) {
    t <- seq_len(n)
    ph <- rep(0:1, c(nA, n - nA))
    data.frame(values = 0.1 * t + eff * ph + stats::rnorm(n),
               phase = ifelse(ph == 0L, "A", "B"), mt = t)
  }
  sets <- list(one = list(short(8, 4, 1)), two = list(short(10, 5, 1), short(9, 4, 0.5)),
               two_tiny = list(short(6, 3, 2), short(7, 3, 0)), one_ten = list(short(10, 5, 1)))
  routes <- character(0)
  for (nm in names(sets)) {
    fit <- trend_change_bf(sets[[nm]], progress = FALSE)
    want <- nested_common_trend(lapply(fit$fits, `[[`, "series"), fit$settings)
    expect_close(fit$common$log_bf10, want, tolerance = 1e-5, label = nm)
    expect_true(all(abs(fit$common$log_bf10 - want) <= fit$common$se_log_bf + 1e-7), label = nm)
    routes[nm] <- fit$common$method
  }
  # both routes are taken among these sets (the compiled one where a table
  # misses the tolerance or a posterior reaches its region's edge)
  expect_setequal(unique(routes), c("tables", "compiled"))
})
