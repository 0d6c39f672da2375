# The quadrature method's own figures: library time (the .Call alone) of
# one level-model Bayes factor with its companions at N = 100, the trend
# model's at N = 100 (and trend_change_bf end to end against its default
# gibbs call, side by side at N = 100 to 100,000), the growth from N = 1,000 to N = 100,000 (equally spaced),
# irregular time points at N = 2,000, and a robustness curve of 50 prior
# scales against one Bayes factor end to end. rel_tol 1e-6 (the default)
# throughout.
quad_series <- function(N, irregular = FALSE) {
  d <- series(N)
  list(y = d$y, x = d$x, X = d$X,
       times = if (irregular) { set.seed(7); cumsum(sample(1:3, N, TRUE)) } else seq_len(N))
}

quad_level_time <- function(d, reps)
  median_time(function() Quenby:::native_quad_level(d$y, d$times, d$x, 0.5, c(1, 1), c(-0.2, 0.2)),
              reps)

# trend_change_bf end to end on series(N) (the first half before), by its
# default quadrature and by its default gibbs call, the two alternating
# within each of `reps` rounds (gibbs from set.seed(1)); medians. At
# N = 1e5 the gibbs call takes a few tenths of a second: `big_reps` rounds.
trend_side_by_side <- function(Ns, reps, big_reps = 3L) {
  ns <- asNamespace("Quenby")
  rows <- lapply(Ns, function(N) {
    d <- series(N)
    b <- d$y[d$x < 0]; a <- d$y[d$x > 0]
    tcb <- function(m) suppressWarnings(ns$trend_change_bf(b, a, method = m, progress = FALSE))
    k <- if (N >= 1e5) big_reps else reps
    tcb("quadrature")                      # warm
    set.seed(1)
    tcb("gibbs")
    t <- vapply(seq_len(k), function(i) {
      t0 <- now(); tcb("quadrature"); t1 <- now()
      set.seed(1); tcb("gibbs"); c(t1 - t0, now() - t1)
    }, c(0, 0))
    list(N = N, quad = stats::median(t[1L, ]), gibbs = stats::median(t[2L, ]), reps = k)
  })
  stats::setNames(rows, format(Ns, scientific = FALSE, trim = TRUE))
}

quadrature_workload <- function(reps, quick = FALSE) {
  ns <- asNamespace("Quenby")
  lv <- quad_level_time(quad_series(100L), reps)
  n3 <- quad_level_time(quad_series(1000L), reps)
  n5 <- quad_level_time(quad_series(if (quick) 10000L else 100000L), max(1L, reps %/% 3L))
  irr <- quad_level_time(quad_series(2000L, TRUE), reps)
  d <- quad_series(100L)
  trend_call <- function()
    ns$native_quad_trend(d$y, d$times, d$X, c(0.5, 0.5), c(1, 1), c(-0.2, 0.2), c(-0.2, 0.2))
  q <- trend_call()
  tr <- median_time(trend_call, max(3L, reps %/% 2L))
  b <- d$y[d$x < 0]; a <- d$y[d$x > 0]
  tcb <- function(m) suppressWarnings(ns$trend_change_bf(b, a, method = m, progress = FALSE))
  trend_quad <- median_time(function() tcb("quadrature"), max(3L, reps %/% 2L))
  set.seed(1)
  trend_gibbs <- median_time(function() tcb("gibbs"), reps)
  fit <- ns$level_change_bf(b, a, progress = FALSE)
  one <- median_time(function() ns$level_change_bf(b, a, progress = FALSE), reps)
  scales <- exp(seq(log(0.05), log(5), length.out = 50L))
  rob <- median_time(function() ns$bf_robustness(fit, scales = scales), max(1L, reps %/% 2L))
  sides <- trend_side_by_side(if (quick) c(100L, 1000L, 10000L) else c(100L, 1000L, 10000L, 100000L),
                              max(5L, reps), if (quick) 1L else 3L)
  list(level = lv, trend = tr, trend_converged = q$converged, n1e3 = n3, n_big = n5,
       n_big_N = if (quick) 10000L else 100000L, irregular = irr, one_bf = one,
       robustness = rob, trend_quad = trend_quad, trend_gibbs = trend_gibbs,
       trend_sides = sides)
}

report_quadrature <- function(q) {
  rows <- list(
    c("level model, N = 100, library time", fmt_t(q$level)),
    c("trend model, N = 100, library time", fmt_t(q$trend)),
    c("trend_change_bf end to end, N = 100", fmt_t(q$trend_quad)),
    c("trend_change_bf end to end, N = 100, default gibbs call", fmt_t(q$trend_gibbs)),
    c("level model, N = 1,000, equally spaced", fmt_t(q$n1e3)),
    c(sprintf("level model, N = %s, equally spaced", format(q$n_big_N, big.mark = ",")),
      fmt_t(q$n_big)),
    c("level model, N = 2,000 at irregular times (gaps 1 to 3)", fmt_t(q$irregular)),
    c("level_change_bf end to end, N = 100", fmt_t(q$one_bf)),
    c("bf_robustness, 50 prior scales, N = 100", fmt_t(q$robustness)))
  sides <- lapply(q$trend_sides, function(r)
    c(format(r$N, big.mark = ",", scientific = FALSE), fmt_t(r$quad), fmt_t(r$gibbs),
      sprintf("%.2fx", r$gibbs / r$quad), as.character(r$reps)))
  c("## The quadrature method", "",
    "One Bayes factor with all its companions (interval and one-sided Bayes factors, posterior moments), rel_tol 1e-6, median of the runs.",
    "", md_table(c("workload", "time"), rows), "",
    "trend_change_bf end to end, its default quadrature (rel_tol 1e-6, every row of the table) against its default gibbs call, the two alternating in each round; medians.",
    "", md_table(c("N", "quadrature", "default gibbs", "gibbs / quadrature", "rounds"), sides), "")
}

quadrature_figures <- function(q) list(
  quad_level_ms = 1000 * q$level, quad_trend_ms = 1000 * q$trend,
  quad_growth = q$n_big / q$n1e3, quad_irregular_ms = 1000 * q$irregular,
  quad_robustness = q$robustness / q$one_bf, quad_trend_vs_gibbs = q$trend_gibbs / q$trend_quad,
  quad_trend_vs_gibbs_1e3 = side_ratio(q, "1000"), quad_trend_vs_gibbs_1e4 = side_ratio(q, "10000"),
  quad_trend_vs_gibbs_1e5 = side_ratio(q, "100000"))

# gibbs over quadrature at N (a name of q$trend_sides), NA where not run.
side_ratio <- function(q, N) {
  r <- q$trend_sides[[N]]
  if (is.null(r)) NA_real_ else r$gibbs / r$quad
}
