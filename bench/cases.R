# Several cases: the time of level_change_bf() (and trend_change_bf()) on a
# multiple-baseline data set, every combined row included (the random-effects
# rows, the common effects, "all cases" and "each case"), for growing numbers
# of cases. Goals: 10 cases of N = 20 (level) in under 0.5 s, the time
# growing linearly with the cases; 1,000 cases of N = 10 in under 10 s for
# the level and for the trend model (cases_figures(), bench/targets.R).
#
# Measured with the tables on one rule over theta (2 Jan 2027, machine
# shared with other builds, load 4 to 6; the section run alone, 3 reps):
# 3 / 10 / 30 cases of N = 20: 66 ms / 75 ms / 265 ms; 1,000 cases of
# N = 10: level 3.66 s (from 10.69 s), trend 11.57 s (from 11.88 s; its
# per-case fits, fit_trend(), take some 6.5 s of it and the tables' library
# calls of one case's likelihood some 2.5 s).

cases_data <- function(k, N, seed = 1) {
  set.seed(seed)
  lapply(seq_len(k), function(i) {
    n0 <- N %/% 2L + (i %% 3L) - 1L
    e <- as.numeric(stats::arima.sim(list(ar = 0.3), N))
    data.frame(values = e + rep(c(0, 0.8 + 0.3 * stats::rnorm(1)), c(n0, N - n0)),
               phase = rep(c("A", "B"), c(n0, N - n0)), mt = seq_len(N))
  })
}

cases_workload <- function(reps = 3L, quick = FALSE) {
  one <- function(k, N, model) {
    d <- cases_data(k, N)
    f <- if (model == "level") Quenby::level_change_bf else Quenby::trend_change_bf
    ts <- vapply(seq_len(reps), function(r) {
      t <- now()
      fit <- suppressWarnings(f(d, progress = FALSE))
      stopifnot(!anyNA(fit$bf$log_bf10[fit$bf$case == "combined"]))
      now() - t
    }, 0)
    c(cases = k, N = N, seconds = stats::median(ts))
  }
  level <- do.call(rbind, lapply(c(3L, 10L, 30L), one, N = 20L, model = "level"))
  big_k <- if (quick) 100L else 1000L
  big <- rbind(one(big_k, 10L, "level"), one(big_k, 10L, "trend"))
  list(level = as.data.frame(level), big = as.data.frame(big), big_k = big_k,
       model = c("level", "trend"))
}

report_cases <- function(cw) {
  rows <- lapply(seq_len(nrow(cw$level)), function(i)
    c(cw$level$cases[i], fmt_t(cw$level$seconds[i]),
      fmt_t(cw$level$seconds[i] / cw$level$cases[i])))
  big <- lapply(1:2, function(i) c(cw$model[i], format(cw$big$cases[i], big.mark = ","),
                                   fmt_t(cw$big$seconds[i])))
  c("## Several cases", "",
    "level_change_bf() on a multiple-baseline data set of N = 20 per case, every combined row (random effects, common effect, all cases, each case), the default quadrature:", "",
    md_table(c("cases", "time", "per case"), rows), "",
    "Many short cases (N = 10), every combined row:", "",
    md_table(c("model", "cases", "time"), big), "")
}

# The figures the goals read (bench/targets.R): NA for the many-case rows of
# a quick run (100 cases).
cases_figures <- function(cw) {
  lv <- cw$level
  full <- cw$big_k == 1000L
  list(cases_level_10_s = lv$seconds[lv$cases == 10L],
       cases_level_growth = (lv$seconds[lv$cases == 30L] / 30) / (lv$seconds[lv$cases == 10L] / 10),
       cases_level_1000_s = if (full) cw$big$seconds[1L] else NA_real_,
       cases_trend_1000_s = if (full) cw$big$seconds[2L] else NA_real_)
}
