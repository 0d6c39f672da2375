# The level model's per-case likelihood tables of the several-case rows:
# log p(y | d) at many effects on one rule over theta shared by all of them
# (native_quad_common_table) against the library's own integration at each
# effect apart, to a tight tolerance; and what the tables give the
# several-case table (each case's own posterior).

table_series <- list(
  equal = list(y = c(0.3, -0.4, 0.9, 0.1, 1.8, 2.2, 1.1, 2.5, 1.9, 2.8), t = 1:10,
               x = rep(c(-0.5, 0.5), each = 5)),
  missing = list(y = c(0.3, -0.4, 0.1, 1.8, 2.2, 2.5, 1.9, 2.8), t = c(1, 2, 4, 5, 6, 8, 9, 10),
                 x = rep(c(-0.5, 0.5), c(3, 5))),
  uneven = list(y = c(1.2, 0.7, 1.5, 0.2, 3.1, 2.4, 3.9, 2.9, 3.3, 4.0, 3.6),
                t = c(0, 0.5, 1.7, 2, 4.2, 5, 5.3, 7.9, 8, 9.5, 11),
                x = rep(c(-0.5, 0.5), c(4, 7))),
  strong = list(y = c(0.1, -0.2, 0.3, 0, 5.2, 4.8, 5.1, 5.3), t = 1:8,
                x = rep(c(-0.5, 0.5), each = 4)))

test_that("a table's values at many effects are the library's integral at each effect, within their bounds", {
  ns <- asNamespace("Quenby")
  for (nm in names(table_series)) {
    s <- table_series[[nm]]
    # effects from far below to far above the peak, as a table's pilot and
    # its Chebyshev points reach
    d <- c(0, seq(-6, 12, length.out = 41))
    got <- ns$native_quad_common_table(s$y, s$t, s$x, d, c(1, 1), 1e-6)
    ref <- ns$native_quad_common(s$y, s$t, s$x, d, c(1, 1), 1e-11)
    expect_true(got$converged, label = nm)
    ok <- is.finite(ref$log_p)
    expect_true(all(abs(got$log_p[ok] - ref$log_p[ok]) <= got$rel_error[ok] + 1e-12), label = nm)
    expect_lt(max(got$rel_error[ok]), 2e-6, label = nm)
    # one effect alone is the same integral
    one <- ns$native_quad_common_table(s$y, s$t, s$x, 1.3, c(2, 3), 1e-8)
    two <- ns$native_quad_common(s$y, s$t, s$x, 1.3, c(2, 3), 1e-11)
    expect_lt(abs(one$log_p - two$log_p), max(one$rel_error, 1e-12), label = nm)
  }
  expect_error(ns$native_quad_common_table(1:5, 1:5, rep(c(-0.5, 0.5), c(2, 3)), numeric(0),
                                           c(1, 1), 1e-6), "effects")
})

test_that("the several-case table gives each case's own posterior of its effect", {
  set.seed(5)
  one <- function(n0, eff, N = 14) data.frame(values = rnorm(N) + rep(c(0, eff), c(n0, N - n0)),
                                              phase = rep(c("A", "B"), c(n0, N - n0)), mt = 1:N)
  cases <- list(ann = one(5, 1.5), bob = one(7, 0), cy = one(9, 2.5))
  cases$bob$values[4] <- NA
  fit <- level_change_bf(cases, prior_scale = 0.7)
  tab <- as.data.frame(fit)
  for (id in names(cases)) {
    own <- summary(fit$fits[[id]])$posterior["effect", ]
    row <- tab[tab$case == id, ]
    expect_equal(c(row$effect, row$lower95, row$upper95),
                 unname(unlist(own[c("mean", "lower95", "upper95")])), tolerance = 1e-4,
                 label = id)
  }
  g <- level_change_bf(cases, method = "gibbs", iterations = 300, chains = 2, progress = FALSE)
  tg <- as.data.frame(g)
  draws <- as.matrix(g$fits$cy$chains)[, "effect"]
  expect_equal(tg$effect[tg$case == "cy"], mean(draws))
  expect_equal(tg$upper95[tg$case == "cy"], unname(stats::quantile(draws, 0.975)))
})
