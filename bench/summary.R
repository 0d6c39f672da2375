# summary() of a quadrature fit against the fit itself, end to end: the
# level and the trend model at N = 20 and 100, a fresh fit per run (the
# summaries are cached on the fit, so a second summary() is nearly free:
# timed too). The fit and the summary alternate, each timed over a batch of
# calls (about 20 ms or more) per round; the medians of the rounds. And the R side of a default level_change_bf() call at
# N = 1,000,000: the library's share of its wall time (the .Call timed
# inside the same call).
summary_series <- function(N, seed = 3L) {
  set.seed(seed)
  y <- as.numeric(stats::arima.sim(list(ar = 0.5), N)) + rep(c(0, 1), c(N %/% 2L, N - N %/% 2L))
  list(before = y[seq_len(N %/% 2L)], after = y[-seq_len(N %/% 2L)])
}

summary_workload <- function(reps, quick = FALSE) {
  ns <- asNamespace("Quenby")
  out <- list()
  for (model in c("level", "trend")) for (N in c(20L, 100L)) {
    d <- summary_series(N)
    fit_of <- function() suppressWarnings(
      if (model == "level") ns$level_change_bf(d$before, d$after, progress = FALSE)
      else ns$trend_change_bf(d$before, d$after, progress = FALSE))
    fit <- fit_of()
    fresh <- function() { f <- fit; f$cache <- new.env(parent = emptyenv()); f }
    batch <- if (model == "level") 40L else 4L
    per_call <- function(f) { t0 <- now(); for (i in seq_len(batch)) f(); (now() - t0) / batch }
    summary(fresh())                      # warm
    rounds <- vapply(seq_len(reps), function(i)
      c(per_call(fit_of), per_call(function() summary(fresh()))), numeric(2))
    t_fit <- stats::median(rounds[1L, ])
    t_sum <- stats::median(rounds[2L, ])
    again <- fresh()
    summary(again)
    t_again <- median_time(function() summary(again), reps)
    out[[paste0(model, "_", N)]] <- list(model = model, N = N, fit = t_fit, summary = t_sum,
                                         again = t_again)
  }
  # the library's share at N = 1e6 (1e5 with quick)
  N <- if (quick) 100000L else 1000000L
  d <- summary_series(N)
  lib <- 0
  ns_native <- ns$native_quad_level
  timed <- function(...) { t0 <- now(); r <- ns_native(...); lib <<- lib + now() - t0; r }
  utils::assignInNamespace("native_quad_level", timed, "Quenby")
  on.exit(utils::assignInNamespace("native_quad_level", ns_native, "Quenby"))
  total <- 0
  n_runs <- max(3L, reps)
  ns$level_change_bf(d$before, d$after, progress = FALSE)
  lib <- 0
  for (i in seq_len(n_runs)) {
    t0 <- now()
    ns$level_change_bf(d$before, d$after, progress = FALSE)
    total <- total + now() - t0
  }
  out$share <- list(N = N, total = total / n_runs, library = lib / n_runs)
  out
}

report_summary <- function(s) {
  runs <- s[names(s) != "share"]
  rows <- lapply(runs, function(r)
    c(sprintf("%s model, N = %d", r$model, r$N), fmt_t(r$fit), fmt_t(r$summary),
      sprintf("%.1fx", r$summary / r$fit), fmt_t(r$again)))
  sh <- s$share
  c("## summary() of a quadrature fit", "",
    "A fresh fit's summary() against the fit (one Bayes factor with its companions), end to end, median of the runs; a second summary() of the same fit reads the cached summaries.",
    "", md_table(c("fit", "fit time", "summary()", "ratio", "summary() again"), rows), "",
    sprintf("Default level_change_bf() at N = %s: %s in all, %s in the library (%.0f%%).",
            format(sh$N, big.mark = ","), fmt_t(sh$total), fmt_t(sh$library),
            100 * sh$library / sh$total), "")
}

summary_figures <- function(s) list(
  summary_level = max(s$level_20$summary / s$level_20$fit, s$level_100$summary / s$level_100$fit),
  summary_trend = max(s$trend_20$summary / s$trend_20$fit, s$trend_100$summary / s$trend_100$fit),
  r_side_share = 100 * s$share$library / s$share$total)
