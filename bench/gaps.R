# The Gibbs samplers at real-valued time points against equal spacing: the
# same two-phase AR(1) series (theta 0.4) at N = 100, 1,000 and 10,000, once
# at the times 1, 2, ..., N and once at times with gaps drawn from
# U(0.5, 1.5) (all gaps distinct), through the library's R wrappers; and
# N = 2,000 equally spaced with 30% of the values missing against none. Each
# time is the median over `reps` alternating runs of `sweeps` sweeps, per
# sweep (a call's set-up included). And the level model's quadrature
# (native_quad_level, rel_tol 1e-6, library time) on the same series at
# N = 10,000, equally spaced and at the U(0.5, 1.5) gaps, median of the
# alternating runs.
GAPS_SIZES <- c(100L, 1000L, 10000L)
GAPS_QUAD_N <- 10000L

gaps_series <- function(N, real = FALSE, missing = 0, seed = 3L) {
  set.seed(seed)
  times <- if (real) cumsum(c(1, stats::runif(N - 1L, 0.5, 1.5))) else as.numeric(seq_len(N))
  e <- numeric(N)
  e[1L] <- stats::rnorm(1L)
  for (i in 2:N) {
    r <- 0.4^(times[i] - times[i - 1L])
    e[i] <- r * e[i - 1L] + sqrt(1 - r^2) * stats::rnorm(1L)
  }
  x <- rep(c(-0.5, 0.5), c(N %/% 2L, N - N %/% 2L))
  tc <- times - times[N %/% 2L]
  y <- 10 + 0.5 * x + e
  yNA <- y
  if (missing > 0) yNA[sort(sample(2:(N - 1L), round(missing * N)))] <- NA
  y[is.na(yNA)] <- mean(yNA, na.rm = TRUE)
  list(N = N, y = y, yNA = yNA, times = times, x = x, X = cbind(1, x, tc, x * tc))
}

gaps_workload <- function(reps = 5L, quick = FALSE) {
  sweeps <- if (quick) 500L else 3000L
  sizes <- if (quick) GAPS_SIZES[1:2] else GAPS_SIZES
  lv <- native("native_gibbs_level_times")
  tr <- native("native_gibbs_trend_times")
  run <- list(
    level = function(d) lv(d$yNA, d$y, d$times, d$x, R_SCALE, c(1, 1), c(-0.2, 0.2),
                           sweeps, 0L, PROP_SD),
    trend = function(d) tr(d$yNA, d$y, d$times, d$X, c(R_SCALE, R_SCALE), c(1, 1),
                           c(-0.2, 0.2), c(-0.2, 0.2), sweeps, c(0L, 0L), PROP_SD))
  cases <- list()
  for (N in sizes) {
    cases[[sprintf("equal %d", N)]] <- list(N = N, kind = "equal", d = gaps_series(N))
    cases[[sprintf("real %d", N)]] <- list(N = N, kind = "real", d = gaps_series(N, TRUE))
  }
  cases[["missing 2000"]] <- list(N = 2000L, kind = "30% missing",
                                  d = gaps_series(2000L, missing = 0.3))
  if (!"equal 2000" %in% names(cases))
    cases[["equal 2000"]] <- list(N = 2000L, kind = "equal", d = gaps_series(2000L))
  t <- array(NA_real_, c(length(cases), 2L, reps), list(names(cases), names(run), NULL))
  for (r in seq_len(reps)) for (k in names(cases)) for (s in names(run)) {
    t0 <- now()
    run[[s]](cases[[k]]$d)
    t[k, s, r] <- (now() - t0) / sweeps
  }
  med <- apply(t, c(1, 2), stats::median)
  qN <- if (quick) 1000L else GAPS_QUAD_N
  quad <- native("native_quad_level")
  qd <- list(equal = gaps_series(qN), times = gaps_series(qN, TRUE))
  qt <- matrix(NA_real_, reps, 2L, dimnames = list(NULL, names(qd)))
  for (r in seq_len(reps)) for (k in names(qd)) {
    d <- qd[[k]]
    t0 <- now()
    quad(d$y, d$times, d$x, R_SCALE, c(1, 1), c(-0.2, 0.2))
    qt[r, k] <- now() - t0
  }
  list(sweeps = sweeps, reps = reps, sizes = sizes, med = med, quad_N = qN,
       quad = apply(qt, 2, stats::median))
}

gaps_figures <- function(g) {
  m <- g$med
  out <- list()
  for (s in c("level", "trend")) {
    for (N in g$sizes)
      out[[sprintf("gaps_%s_%d", s, N)]] <- m[sprintf("real %d", N), s] / m[sprintf("equal %d", N), s]
    out[[sprintf("missing_%s", s)]] <- m["missing 2000", s] / m["equal 2000", s]
  }
  out[[sprintf("gaps_quad_%d", g$quad_N)]] <- g$quad[["times"]] / g$quad[["equal"]]
  out
}

report_gaps <- function(g) {
  m <- g$med
  rows <- lapply(g$sizes, function(N) {
    e <- m[sprintf("equal %d", N), ]; r <- m[sprintf("real %d", N), ]
    c(format(N, big.mark = ","), fmt_t(e[["level"]]), fmt_t(r[["level"]]),
      fmt_r(r[["level"]] / e[["level"]]), fmt_t(e[["trend"]]), fmt_t(r[["trend"]]),
      fmt_r(r[["trend"]] / e[["trend"]]))
  })
  e <- m["equal 2000", ]; mi <- m["missing 2000", ]
  rows <- c(rows, list(c("2,000, 30% missing", fmt_t(e[["level"]]), fmt_t(mi[["level"]]),
                         fmt_r(mi[["level"]] / e[["level"]]), fmt_t(e[["trend"]]),
                         fmt_t(mi[["trend"]]), fmt_r(mi[["trend"]] / e[["trend"]]))))
  c("## Samplers at real-valued time points", "",
    sprintf(paste("Seconds per sweep of the Gibbs samplers (runs of %s sweeps, set-up included, median of %d",
                  "alternating runs): equally spaced against gaps drawn from U(0.5, 1.5), every gap",
                  "distinct; the last row is an equally spaced series of 2,000 with 30%% of the values",
                  "missing (imputed every sweep) against none, in the columns \"equal\" and \"times\"."),
            format(g$sweeps, big.mark = ","), g$reps), "",
    md_table(c("N", "no trend, equal", "times", "ratio", "trend, equal", "times", "ratio"), rows), "",
    sprintf(paste("The level model's quadrature (one Bayes factor with its companions, rel_tol 1e-6,",
                  "library time, median of %d alternating runs) on the same series, equally spaced",
                  "against the U(0.5, 1.5) gaps."), g$reps), "",
    md_table(c("N", "quadrature, equal", "times", "ratio"),
             list(c(format(g$quad_N, big.mark = ","), fmt_t(g$quad[["equal"]]),
                    fmt_t(g$quad[["times"]]), fmt_r(g$quad[["times"]] / g$quad[["equal"]])))),
    "")
}
