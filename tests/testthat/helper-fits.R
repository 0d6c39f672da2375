# One fit of the phases y0 and y1 per model and method: short sampling runs
# (their reliability notes muffled), `level` and `trend` the further
# arguments of each model's calls. Names: level_quad, trend_quad,
# level_gibbs, trend_gibbs, level_mc, trend_mc.
fits_by_method <- function(y0, y1, level = list(), trend = list()) {
  run <- function(fun, extra, method, ...)
    expect_untrusted(do.call(fun, c(list(y0, y1, method = method, progress = FALSE),
                                    extra, list(...))))
  list(level_quad = run(level_change_bf, level, "quadrature"),
       trend_quad = run(trend_change_bf, trend, "quadrature"),
       level_gibbs = run(level_change_bf, level, "gibbs", iterations = 300, chains = 2),
       trend_gibbs = run(trend_change_bf, trend, "gibbs", iterations = 300, chains = 2),
       level_mc = run(level_change_bf, level, "mc", iterations = 500),
       trend_mc = run(trend_change_bf, trend, "mc", iterations = 500))
}
