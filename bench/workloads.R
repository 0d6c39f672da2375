# The workloads: their data, the calls (through the wrappers of R/native.R,
# pointed at either library by native()), the deviates each iteration draws
# (for the floor), and JAGS on workload (a).

R_SCALE <- 0.5
PROP_SD <- 0.1
FULL <- 20000L      # iterations of the fixed workloads at N = 100
TIMES_N <- 2000L    # the samplers at irregular time points
TIMES_SWEEPS <- 2000L

# Evenly spread missing positions (0-based) that include both ends and, from
# three on, one run of two adjacent positions.
miss_positions <- function(N, nMiss) {
  if (nMiss == 0L) return(integer(0))
  p <- unique(as.integer(round(seq(0, N - 1, length.out = nMiss))))
  if (nMiss >= 3L) p[2L] <- p[3L] - 1L
  sort(unique(p))
}

ar1 <- function(N, theta) as.numeric(stats::filter(rnorm(N), theta, method = "recursive"))

# The phase means of the observed values at the missing positions.
fill_placeholders <- function(y, miss, x) {
  if (!length(miss)) return(y)
  obs <- setdiff(seq_along(y), miss + 1L)
  for (ph in unique(x)) {
    k <- miss + 1L
    k <- k[x[k] == ph]
    y[k] <- mean(y[intersect(obs, which(x == ph))])
  }
  y
}

# An equally spaced two-phase series; yNA has NA at the missing positions,
# y the placeholders there.
series <- function(N, nMiss = 0L, seed = 1L) {
  set.seed(seed)
  x <- rep(c(-0.5, 0.5), c(N %/% 2L, N - N %/% 2L))
  tc <- seq_len(N) - (N %/% 2L + 0.5)
  y <- 10 + 0.5 * x + ar1(N, 0.4)
  miss <- miss_positions(N, nMiss)
  y <- fill_placeholders(y, miss, x)
  X <- cbind(1, x, tc, x * tc)
  dimnames(X) <- NULL
  list(N = as.integer(N), y = y, yNA = replace(y, miss + 1L, NA), x = x, X = X,
       miss = miss)
}

# Irregular integer time points (gaps of 1 to 3) and an AR(1) per time unit;
# lag: the time distances, grid: the series on the integer grid of its time
# points with NA between them (the route that imputes every gap).
irregular <- function(N, seed = 2L) {
  set.seed(seed)
  t <- cumsum(c(1L, sample(1:3, N - 1L, replace = TRUE)))
  e <- numeric(N); e[1L] <- rnorm(1L)
  for (i in 2:N) {
    r <- 0.4^(t[i] - t[i - 1L])
    e[i] <- r * e[i - 1L] + sqrt(1 - r^2) * rnorm(1L)
  }
  x <- rep(c(-0.5, 0.5), c(N %/% 2L, N - N %/% 2L))
  tc <- t - t[N %/% 2L]
  lag <- outer(t, t, "-")
  lag[lag < 0] <- 0L
  storage.mode(lag) <- "integer"
  y <- 10 + 0.5 * x + e
  g <- seq(t[1L], t[N])
  at <- match(t, g)
  gx <- ifelse(g > t[N %/% 2L], 0.5, -0.5)
  gy <- rep(NA_real_, length(g)); gy[at] <- y
  grid <- list(yNA = gy, y = fill_placeholders(replace(gy, is.na(gy), 0), which(is.na(gy)) - 1L, gx),
               x = gx)
  list(N = as.integer(N), y = y, x = x, times = as.double(t), lag = lag,
       X = cbind(1, x, tc, x * tc), grid = grid)
}

# Each runner times one call of `it` iterations in library pkg.
run_gibbs <- function(pkg, d, it) {
  f <- native("native_gibbs_level", pkg)
  timed(function() f(d$yNA, d$y, d$x, R_SCALE, c(1, 1), c(-0.2, 0.2), it, 0L, PROP_SD))
}
run_trend <- function(pkg, d, it) {
  f <- native("native_gibbs_trend", pkg)
  timed(function() f(d$yNA, d$y, d$X, c(R_SCALE, R_SCALE), c(1, 1), c(-0.2, 0.2),
                     c(-0.2, 0.2), it, c(0L, 0L), PROP_SD))
}
run_rmc <- function(pkg, d, it) {
  f <- native("native_mc_level", pkg)
  timed(function() f(d$y, d$lag, d$x, R_SCALE, c(1, 1), it))
}
run_mcar <- function(pkg, d, it) {
  f <- native("native_mcar_trend", pkg)
  xf <- d$X[, c(1L, 3L)]; xt <- d$X[, c(2L, 4L)]
  timed(function() f(d$y, xf, xt, NULL, c(1, 1), c(R_SCALE, R_SCALE), it))
}
run_gibbs_times <- function(pkg, d, it) {
  f <- native("native_gibbs_level_times", pkg)
  timed(function() f(d$y, d$y, d$times, d$x, R_SCALE, c(1, 1), c(-0.2, 0.2), it,
                     0L, PROP_SD))
}
run_trend_times <- function(pkg, d, it) {
  f <- native("native_gibbs_trend_times", pkg)
  timed(function() f(d$y, d$y, d$times, d$X, c(R_SCALE, R_SCALE), c(1, 1),
                     c(-0.2, 0.2), c(-0.2, 0.2), it, c(0L, 0L), PROP_SD))
}

# Deviates one iteration draws (the sampler's order of gamma shapes).
draws_gibbs <- function(d) list(norm = length(d$miss) + 3, gamma = c((d$N + 1) / 2, 1), unif = 1)
draws_trend <- function(d) list(norm = length(d$miss) + 5, gamma = c((d$N + 2) / 2, 1, 1), unif = 1)
draws_rmc <- function(d) list(gamma = 0.5, beta = 1)
draws_mcar <- function(d) list(gamma = c(0.5, 0.5), beta = 1)

BOTH <- c(cur = "Quenby", den = "QuenbyDense")

# The fixed workloads (a) to (e) at N = 100, against the dense baseline and
# the floor.
fixed_workloads <- function() {
  d_a <- series(100L)
  d_b <- series(100L, 5L)
  d_i <- irregular(100L)
  list(
    a = list(label = "(a) no trend, N = 100, 20,000 sweeps", libs = BOTH, data = d_a,
             run = function(p, it) run_gibbs(p, d_a, it), draws = draws_gibbs(d_a)),
    b = list(label = "(b) no trend, N = 100, 5 missing, 20,000 sweeps", libs = BOTH,
             run = function(p, it) run_gibbs(p, d_b, it), draws = draws_gibbs(d_b)),
    c = list(label = "(c) trend, N = 100, 20,000 sweeps", libs = BOTH,
             run = function(p, it) run_trend(p, d_a, it), draws = draws_trend(d_a)),
    d = list(label = "(d) RMCTwoSampleAR, irregular times, N = 100, 20,000 draws", libs = BOTH,
             run = function(p, it) run_rmc(p, d_i, it), draws = draws_rmc(d_i)),
    e = list(label = "(e) MCAR_trend, equally spaced, N = 100, 20,000 draws", libs = BOTH,
             run = function(p, it) run_mcar(p, d_a, it), draws = draws_mcar(d_a)))
}

# The samplers at irregular time points (the current library only): at the
# time points, on an equally spaced series of the same length, and on the
# grid with every gap imputed.
times_workloads <- function() {
  d <- irregular(TIMES_N)
  e <- series(TIMES_N)
  cur <- c(cur = "Quenby")
  g <- d$grid
  grid <- list(N = length(g$y), y = g$y, yNA = g$yNA, x = g$x,
               miss = which(is.na(g$yNA)) - 1L)
  tc <- seq_along(g$y) - (TIMES_N %/% 2L)
  grid$X <- cbind(1, g$x, tc, g$x * tc)
  triple <- function(what, run_times, run_equal) list(
    label = sprintf("%s, N = %d at irregular times (gaps 1 to 3), %s sweeps", what,
                    TIMES_N, format(TIMES_SWEEPS, big.mark = ",")),
    grid_n = grid$N,
    times = list(libs = cur, run = function(p, it) run_times(p, d, it)),
    equal = list(libs = cur, run = function(p, it) run_equal(p, e, it)),
    grid = list(libs = cur, run = function(p, it) run_equal(p, grid, it)))
  list(level = triple("no trend", run_gibbs_times, run_gibbs),
       trend = triple("trend", run_trend_times, run_trend))
}

# The cost-per-iteration series (f).
MC_MAX_N <- 1600L  # Monte Carlo routines; RMCTwoSampleAR also needs an N x N lag matrix
scaling_series <- function() list(
  list(key = "nt", label = "no trend", max = Inf, draws = draws_gibbs,
       data = function(N) series(N), run = run_gibbs),
  list(key = "ntm", label = "no trend, 5% missing", max = Inf, draws = draws_gibbs,
       data = function(N) series(N, max(1L, N %/% 20L)), run = run_gibbs),
  list(key = "tr", label = "trend", max = Inf, draws = draws_trend,
       data = function(N) series(N), run = run_trend),
  list(key = "trm", label = "trend, 5% missing", max = Inf, draws = draws_trend,
       data = function(N) series(N, max(1L, N %/% 20L)), run = run_trend),
  list(key = "rmc", label = "RMCTwoSampleAR, irregular", max = MC_MAX_N, draws = draws_rmc,
       data = function(N) irregular(N), run = run_rmc),
  list(key = "mcar", label = "MCAR_trend, equally spaced", max = MC_MAX_N, draws = draws_mcar,
       data = function(N) series(N), run = run_mcar))

# JAGS on workload (a): the same data and priors, the AR(1) likelihood
# written conditionally.
JAGS_MODEL <- "model {
  for (t in 1:N) { mu[t] <- mu0 + x[t] * delta }
  y[1] ~ dnorm(mu[1], (1 - theta * theta) / sig2)
  for (t in 2:N) { y[t] ~ dnorm(mu[t] + theta * (y[t - 1] - mu[t - 1]), 1 / sig2) }
  mu0 ~ dnorm(0, 1.0E-6)
  logsig2 ~ dunif(-30, 30)
  sig2 <- exp(logsig2)
  ginv ~ dgamma(0.5, r * r / 2)
  delta ~ dnorm(0, ginv / sig2)
  theta ~ dbeta(1, 1)
  effect <- delta / sqrt(sig2)
}"

# Effective samples of delta / sqrt(sig2) in a chain of native_gibbs_level.
ess_effect <- function(res)
  as.numeric(coda::effectiveSize(res$chains[, "delta"] / sqrt(res$chains[, "sig2"])))

# list(time, ess, version) of JAGS on the data d, or list(note) when it
# could not run.
run_jags <- function(d, iterations) {
  if (!suppressMessages(requireNamespace("rjags", quietly = TRUE)))
    return(list(note = "JAGS skipped: rjags is not installed (bash tools/install-deps.sh bench, as root)"))
  say("JAGS on workload (a)")
  res <- tryCatch({
    suppressMessages(capture.output(
      jm <- rjags::jags.model(textConnection(JAGS_MODEL),
                              data = list(y = d$y, x = d$x, N = d$N, r = R_SCALE),
                              inits = list(.RNG.name = "base::Mersenne-Twister",
                                           .RNG.seed = 1L, mu0 = mean(d$y)),
                              n.chains = 1L, n.adapt = 1000L, quiet = TRUE)))
    t0 <- now()
    s <- rjags::coda.samples(jm, "effect", n.iter = iterations, progress.bar = "none")
    list(time = now() - t0, ess = as.numeric(coda::effectiveSize(s)),
         version = sprintf("JAGS %s (rjags %s)", rjags::jags.version(),
                           as.character(utils::packageVersion("rjags"))))
  }, error = function(e) list(note = paste("JAGS failed:", conditionMessage(e))))
  res
}

# The three methods of level_change_bf on one series, N = 100 (theta 0.4,
# effect 0.5), end to end through the front end. The quadrature at two
# tolerances; the sampling methods at their default lengths, from which
# their reported errors (which fall like 1 / sqrt(iterations), at a cost
# linear in iterations) give the time to an error of 1e-2 in log BF and the
# error they would reach in the quadrature's time for 1e-6.
METHODS_N <- 100L
median_time <- function(f, reps) {
  f()                                   # warm
  stats::median(vapply(seq_len(reps), function(i) { t0 <- now(); f(); now() - t0 }, 0))
}
# The three methods of one model end to end on the series b, a: the
# quadrature at rel_tol 1e-2 and 1e-6, the default gibbs and mc calls, each
# with the time, log BF10 and reported error of the Bayes factor `test`,
# and for the sampling methods the time to an error of 1e-2 and the error
# in the quadrature's 1e-6 time (errors falling like 1 / sqrt(iterations)).
methods_rows <- function(fun, b, a, test, reps) {
  row <- function(fit) match(test, fit$bf$test)
  quad <- lapply(c(`1e-2` = 1e-2, `1e-6` = 1e-6), function(tol) {
    fit <- fun(b, a, rel_tol = tol)
    list(time = median_time(function() fun(b, a, rel_tol = tol), reps),
         err = fit$bf$se_log_bf[row(fit)], log_bf = fit$bf$log_bf10[row(fit)])
  })
  samp <- lapply(c(gibbs = "gibbs", mc = "mc"), function(m) {
    set.seed(1)
    fit <- suppressWarnings(fun(b, a, method = m, progress = FALSE))
    t <- median_time(function() suppressWarnings(fun(b, a, method = m, progress = FALSE)), reps)
    e <- fit$bf$se_log_bf[row(fit)]
    list(time = t, err = e, log_bf = fit$bf$log_bf10[row(fit)],
         iterations = fit$settings$iterations,
         time_1e2 = t * (e / 1e-2)^2, err_at_q6 = e * sqrt(t / quad$`1e-6`$time))
  })
  list(quad = quad, samp = samp, test = test)
}

methods_workload <- function(reps) {
  d <- series(METHODS_N)
  b <- d$y[d$x < 0]; a <- d$y[d$x > 0]
  lcb <- get("level_change_bf", envir = asNamespace("Quenby"))
  # Calls of a few milliseconds: medians of at least 21 runs, so that the
  # collections of R's heap (larger after the workloads before) fall on
  # few of them.
  reps <- max(reps, 21L)
  rows <- methods_rows(lcb, b, a, "effect", reps)
  quad <- rows$quad
  samp <- rows$samp
  # The library's share of a default Gibbs call: the sampler calls alone
  # (4 chains of warm-up + 2000 sweeps, through their R wrapper) against the
  # whole front-end call. The two alternate, run after run, so that both
  # medians come from the same state of the machine.
  ns <- asNamespace("Quenby")
  st <- ns$level_settings(0.5, c(1, 1), "gibbs", NULL, 4L, c(-0.2, 0.2), "both", 0.1, FALSE)
  lay <- ns$gibbs_layout(ns$make_series(b, a))
  x <- ns$contrast_of(lay$phase)
  sampler <- function() for (k in 1:4)
    ns$native_gibbs_level(lay$y, lay$y, x, 0.5, c(1, 1), c(-0.2, 0.2),
                          st$iterations + st$warmup, 1L, 0.1)
  whole <- function() suppressWarnings(lcb(b, a, method = "gibbs", progress = FALSE))
  whole(); sampler()                    # warm
  tt <- vapply(seq_len(2L * reps), function(i) {
    f <- if (i %% 2L) whole else sampler
    t0 <- now(); f(); now() - t0
  }, 0)
  list(quad = quad, samp = samp, test = "effect", share_runs = reps,
       gibbs_library_share = stats::median(tt[c(FALSE, TRUE)]) / stats::median(tt[c(TRUE, FALSE)]))
}

# The same for the trend model on the same series, the joint Bayes factor
# of the level and slope changes (the primary test).
trend_methods_workload <- function(reps) {
  d <- series(METHODS_N)
  b <- d$y[d$x < 0]; a <- d$y[d$x > 0]
  methods_rows(get("trend_change_bf", envir = asNamespace("Quenby")), b, a, "level & slope",
               max(reps, 11L))
}

# The trend model's common level and slope changes over three equally spaced
# cases of N = 20 (effects 0.5, theta 0.4) through native_quad_common_trend
# at rel_tol 1e-6: the integrals over theta per case and over the two
# effects.
COMMON_N <- 20L
common_trend_workload <- function(reps) {
  cs <- lapply(1:3, function(k) series(COMMON_N, seed = 10L + k))
  ys <- lapply(cs, `[[`, "y")
  ts <- lapply(cs, function(d) as.double(seq_len(d$N)))
  Xs <- lapply(cs, `[[`, "X")
  nq <- get("native_quad_common_trend", envir = asNamespace("Quenby"))
  run <- function() nq(ys, ts, Xs, c(R_SCALE, R_SCALE), c(1, 1), 1e-6)
  q <- run()
  list(time = median_time(run, reps), evaluations = q$evaluations,
       log_bf = q$log_ml[["full"]], err = q$rel_error[["full"]])
}
