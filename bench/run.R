# Benchmarks of the library's samplers and Monte Carlo marginal likelihoods.
#
# Compares, in one R session, the library installed from the work tree
# (DLL "Quenby") with the dense baseline commit built side by side (its
# shared object copied to QuenbyDense.so and loaded under that name), with
# the random-draw floor (R's own vectorised generators drawing the numbers of
# deviates a run draws), and on workload (a) with JAGS. Runs of the two
# libraries alternate (current, dense, current, dense, ...); the tables give
# medians. Writes a Markdown report and prints it.
#
# Usage (from the package root; `make bench` passes these):
#   Rscript bench/run.R [--lib=DIR] [--cache=DIR] [--baseline=COMMIT]
#                       [--out=FILE] [--reps=3] [--run-budget=2] [--quick]
#   --lib       library holding the installed current Quenby (default .lib)
#   --cache     where the baseline is built, in DIR/dense-<commit> (.build)
#   --baseline  the dense baseline commit (d840607)
#   --reps      alternating repetitions per measurement
#   --run-budget  seconds one timed run of a fixed workload may take; a
#               library that would take longer runs fewer sweeps, and its time
#               is scaled to the full count (marked in the table)
#   --quick     fewer sizes and shorter budgets, to try the harness

opt <- list(lib = ".lib", cache = ".build", baseline = "d840607",
            out = "bench/results.md", reps = "3", `run-budget` = "2",
            quick = "FALSE")
for (a in commandArgs(trailingOnly = TRUE)) {
  m <- regmatches(a, regexec("^--([a-z-]+)(=(.*))?$", a))[[1L]]
  if (!length(m) || !(m[2L] %in% names(opt))) stop("unknown argument: ", a)
  opt[[m[2L]]] <- if (nzchar(m[3L])) m[4L] else "TRUE"
}
reps <- as.integer(opt$reps)
run_budget <- as.numeric(opt$`run-budget`)
quick <- as.logical(opt$quick)
root <- normalizePath(".")

now <- function() as.numeric(Sys.time())
t_script <- now()
say <- function(...) { cat(sprintf(...), "\n", sep = ""); flush(stdout()) }
git <- function(...) system2("git", c("-C", shQuote(root), ...), stdout = TRUE)

# ---------------------------------------------------------------------------
# The two libraries
# ---------------------------------------------------------------------------

baseline <- git("rev-parse", "--short", opt$baseline)
dense_dir <- file.path(normalizePath(opt$cache, mustWork = FALSE),
                       paste0("dense-", baseline))
dense_so <- file.path(dense_dir, "QuenbyDense.so")
if (!file.exists(dense_so)) {
  say("building the dense baseline %s in %s", baseline, dense_dir)
  unlink(dense_dir, recursive = TRUE)
  dir.create(file.path(dense_dir, "src"), recursive = TRUE)
  dir.create(file.path(dense_dir, "lib"))
  st <- system(sprintf("git -C %s archive %s | tar -x -C %s", shQuote(root),
                       baseline, shQuote(file.path(dense_dir, "src"))))
  if (st != 0) stop("git archive of ", baseline, " failed")
  log <- file.path(dense_dir, "install.log")
  st <- system2(file.path(R.home("bin"), "R"),
                c("CMD", "INSTALL", "--no-multiarch", "--no-docs", "--no-html",
                  "--no-test-load", "-l", shQuote(file.path(dense_dir, "lib")),
                  shQuote(file.path(dense_dir, "src"))), stdout = log, stderr = log)
  if (st != 0) { cat(readLines(log), sep = "\n"); stop("building the baseline failed") }
  # Under its own file name the copy is a DLL of its own: R resolves the
  # same entry point names separately in each.
  invisible(file.copy(file.path(dense_dir, "lib", "Quenby", "libs", "Quenby.so"), dense_so))
}
dyn.load(dense_so)
invisible(loadNamespace("Quenby", lib.loc = normalizePath(opt$lib)))
CUR <- "Quenby"
DEN <- "QuenbyDense"
cur_path <- getLoadedDLLs()[[CUR]][["path"]]

head_commit <- git("rev-parse", "--short", "HEAD")
dirty <- length(git("status", "--porcelain", "--untracked-files=no", "--", "src", "R")) > 0

# ---------------------------------------------------------------------------
# Data and calls
# ---------------------------------------------------------------------------

# Evenly spread missing positions (0-based) that include both ends and, from
# three on, one run of two adjacent positions.
miss_positions <- function(N, nMiss) {
  if (nMiss == 0L) return(integer(0))
  p <- unique(as.integer(round(seq(0, N - 1, length.out = nMiss))))
  if (nMiss >= 3L) p[2L] <- p[3L] - 1L
  sort(unique(p))
}

ar1 <- function(N, theta) as.numeric(stats::filter(rnorm(N), theta, method = "recursive"))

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

series <- function(N, nMiss = 0L, seed = 1L) {
  set.seed(seed)
  x <- rep(c(-0.5, 0.5), c(N %/% 2L, N - N %/% 2L))
  tc <- seq_len(N) - (N %/% 2L + 0.5)
  y <- 10 + 0.5 * x + ar1(N, 0.4)
  miss <- miss_positions(N, nMiss)
  y <- fill_placeholders(y, miss, x)
  X <- cbind(1, x, tc, x * tc)
  dimnames(X) <- NULL
  list(N = as.integer(N), y = y, x = x, X = X, miss = miss)
}

# Irregular integer time points (gaps of 1 to 3) and an AR(1) per time unit.
irregular <- function(N, seed = 2L) {
  set.seed(seed)
  t <- cumsum(c(1L, sample(1:3, N - 1L, replace = TRUE)))
  e <- numeric(N); e[1L] <- rnorm(1L)
  for (i in 2:N) {
    r <- 0.4^(t[i] - t[i - 1L])
    e[i] <- r * e[i - 1L] + sqrt(1 - r^2) * rnorm(1L)
  }
  x <- rep(c(-0.5, 0.5), c(N %/% 2L, N - N %/% 2L))
  lag <- outer(t, t, "-")
  lag[lag < 0] <- 0L
  storage.mode(lag) <- "integer"
  list(N = as.integer(N), y = 10 + 0.5 * x + e, x = x, lag = lag)
}

R_SCALE <- 0.5
PROP_SD <- 0.1

# Each runner times one call of `it` iterations and returns the elapsed
# seconds, with the call's result as an attribute.
timed <- function(expr_fn) {
  t0 <- now(); r <- expr_fn(); t <- now() - t0
  structure(t, result = r)
}
run_gibbs <- function(pkg, d, it) {
  y <- d$y + 0  # the sampler writes its imputations into y
  timed(function() .Call("RgibbsTwoSampleAR", y, d$N, d$x, R_SCALE, 1, 1, -0.2, 0.2,
                         as.integer(it), 0L, PROP_SD, d$miss, length(d$miss),
                         0L, NULL, NULL, PACKAGE = pkg))
}
run_trend <- function(pkg, d, it) {
  y <- d$y + 0
  timed(function() .Call("RgibbsTwoSampleAR_trend", y, d$N, d$X, 4L, R_SCALE, R_SCALE,
                         1, 1, -0.2, 0.2, -0.2, 0.2, as.integer(it), 0L, 0L, PROP_SD,
                         d$miss, length(d$miss), 0L, NULL, NULL, PACKAGE = pkg))
}
run_rmc <- function(pkg, d, it)
  timed(function() .Call("RMCTwoSampleAR", d$y, d$N, d$lag, d$x, R_SCALE, 1, 1,
                         as.integer(it), PACKAGE = pkg))
run_mcar <- function(pkg, d, it) {
  xf <- d$X[, c(1L, 3L)]; xt <- d$X[, c(2L, 4L)]
  # MCAR_trend takes the squared scales (it draws 1/g ~ Gamma(1/2, 2/s)).
  timed(function() .Call("MCAR_trend", d$y, d$N, 0L, 0L, 1, 1, R_SCALE^2, R_SCALE^2,
                         xf, xt, as.integer(it), 0L, NULL, NULL, PACKAGE = pkg))
}

# Deviates one iteration draws (the sampler's order of gamma shapes), and
# the floor: R's vectorised generators drawing them for `it` iterations.
draws_gibbs <- function(d) list(norm = length(d$miss) + 3, gamma = c((d$N + 1) / 2, 1), unif = 1)
draws_trend <- function(d) list(norm = length(d$miss) + 5, gamma = c((d$N + 2) / 2, 1, 1), unif = 1)
draws_rmc <- function(d) list(gamma = 0.5, beta = 1)
draws_mcar <- function(d) list(gamma = c(0.5, 0.5), beta = 1)
run_floor <- function(counts, it) {
  shapes <- rep(counts$gamma, it)
  nn <- (if (is.null(counts$norm)) 0 else counts$norm) * it
  nu <- (if (is.null(counts$unif)) 0 else counts$unif) * it
  nb <- (if (is.null(counts$beta)) 0 else counts$beta) * it
  timed(function() {
    rnorm(nn); rgamma(length(shapes), shapes); runif(nu); rbeta(nb, 1, 1)
    NULL
  })
}

# Seconds per call of `run` with `it` iterations; a call shorter than 50 ms
# is repeated and averaged. Errors of the library are kept as text.
measure <- function(run, it) {
  t <- tryCatch(run(it), error = function(e) structure(NA_real_, error = conditionMessage(e)))
  if (is.na(t) || t >= 0.05) return(t)
  k <- ceiling(0.05 / max(t, 1e-6))
  r <- attr(t, "result")
  tt <- vapply(seq_len(k), function(i) as.numeric(run(it)), 0)
  structure((sum(tt) + t) / (k + 1), result = r)
}

# Iterations a library can run within `budget` seconds, from a pilot.
plan <- function(run, full, budget, pilot = 50L) {
  p <- measure(run, min(full, pilot))
  if (is.na(p)) return(list(it = NA, error = attr(p, "error")))
  per <- as.numeric(p) / min(full, pilot)
  list(it = as.integer(min(full, max(pilot, floor(budget / per)))), per = per)
}

# ---------------------------------------------------------------------------
# Fixed workloads (a) to (e)
# ---------------------------------------------------------------------------

FULL <- 20000L
d_a <- series(100L)
d_b <- series(100L, 5L)
d_i <- irregular(100L)
workloads <- list(
  a = list(label = "(a) no trend, N = 100, 20,000 sweeps",
           run = function(p, it) run_gibbs(p, d_a, it), draws = draws_gibbs(d_a)),
  b = list(label = "(b) no trend, N = 100, 5 missing, 20,000 sweeps",
           run = function(p, it) run_gibbs(p, d_b, it), draws = draws_gibbs(d_b)),
  c = list(label = "(c) trend, N = 100, 20,000 sweeps",
           run = function(p, it) run_trend(p, d_a, it), draws = draws_trend(d_a)),
  d = list(label = "(d) RMCTwoSampleAR, irregular times, N = 100, 20,000 draws",
           run = function(p, it) run_rmc(p, d_i, it), draws = draws_rmc(d_i)),
  e = list(label = "(e) MCAR_trend, equally spaced, N = 100, 20,000 draws",
           run = function(p, it) run_mcar(p, d_a, it), draws = draws_mcar(d_a)))

t_start <- now()
fixed <- list()
for (w in names(workloads)) {
  W <- workloads[[w]]
  say("workload %s", W$label)
  pl <- lapply(c(cur = CUR, den = DEN), function(p)
    plan(function(it) W$run(p, it), FULL, run_budget))
  tm <- list(cur = numeric(0), den = numeric(0), flo = numeric(0))
  res_cur <- NULL
  err <- list()
  for (k in c("cur", "den")) if (is.na(pl[[k]]$it)) err[[k]] <- pl[[k]]$error
  for (r in seq_len(reps)) {
    for (k in c("cur", "den")) {
      if (is.na(pl[[k]]$it)) next
      t <- measure(function(it) W$run(if (k == "cur") CUR else DEN, it), pl[[k]]$it)
      if (is.na(t)) { err[[k]] <- attr(t, "error"); next }
      if (k == "cur" && is.null(res_cur)) res_cur <- attr(t, "result")
      tm[[k]] <- c(tm[[k]], as.numeric(t) * FULL / pl[[k]]$it)
    }
    tm$flo <- c(tm$flo, as.numeric(measure(function(it) run_floor(W$draws, it), FULL)))
  }
  fixed[[w]] <- list(label = W$label, cur = median(tm$cur), den = median(tm$den),
                     flo = median(tm$flo), it_cur = pl$cur$it, it_den = pl$den$it,
                     result = res_cur, err = err)
}

# ---------------------------------------------------------------------------
# JAGS on workload (a): effective samples per second of delta / sqrt(sig2)
# ---------------------------------------------------------------------------

jags_model <- "model {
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
ess_effect <- function(res) {
  ch <- matrix(res[[1L]], ncol = 7L)
  as.numeric(coda::effectiveSize(ch[, 2L] / sqrt(ch[, 4L])))
}
jags_note <- NULL
jags_res <- NULL
if (!suppressMessages(requireNamespace("rjags", quietly = TRUE))) {
  jags_note <- "JAGS skipped: rjags is not installed (bash tools/install-deps.sh bench, as root)"
} else {
  say("JAGS on workload (a)")
  jags_res <- tryCatch({
    suppressMessages(capture.output(
      jm <- rjags::jags.model(textConnection(jags_model),
                              data = list(y = d_a$y, x = d_a$x, N = d_a$N, r = R_SCALE),
                              inits = list(.RNG.name = "base::Mersenne-Twister",
                                           .RNG.seed = 1L, mu0 = mean(d_a$y)),
                              n.chains = 1L, n.adapt = 1000L, quiet = TRUE)))
    t0 <- now()
    s <- rjags::coda.samples(jm, "effect", n.iter = FULL, progress.bar = "none")
    t <- now() - t0
    list(time = t, ess = as.numeric(coda::effectiveSize(s)))
  }, error = function(e) conditionMessage(e))
  if (is.character(jags_res)) { jags_note <- paste("JAGS failed:", jags_res); jags_res <- NULL }
}

# ---------------------------------------------------------------------------
# (f) cost per iteration against N
# ---------------------------------------------------------------------------

sizes <- c(50L, 100L, 200L, 400L, 800L, 1600L, 10000L, 100000L)
if (quick) sizes <- c(50L, 100L, 200L, 400L, 1600L, 10000L)
f_budget <- if (quick) 0.1 else 0.3
max_iter_sec <- if (quick) 0.3 else 6   # longer single iterations are extrapolated
MC_MAX_N <- 1600L  # Monte Carlo routines; RMCTwoSampleAR also needs an N x N lag matrix
scaling <- list(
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

# Predicted seconds per iteration at N: the growth exponent is fitted on a
# log-log scale to the three largest measured sizes (3 with a single point)
# and clamped to [1, 3.5].
predict_per <- function(ns, ts, N) {
  k <- length(ns)
  if (!k) return(0)
  i <- max(1L, k - 2L):k
  e <- if (k >= 2L) unname(stats::coef(stats::lm(log(ts[i]) ~ log(ns[i])))[2L]) else 3
  ts[k] * (N / ns[k])^min(3.5, max(1, e))
}

scal <- list()
for (S in scaling) {
  say("scaling: %s", S$label)
  tab <- data.frame(N = integer(0), cur = numeric(0), cur_ext = logical(0),
                    den = numeric(0), den_ext = logical(0), flo = numeric(0),
                    note = character(0))
  meas <- list(cur = list(n = integer(0), t = numeric(0)), den = list(n = integer(0), t = numeric(0)))
  for (N in sizes[sizes <= S$max]) {
    d <- S$data(N)
    row <- list(N = N, cur = NA, cur_ext = FALSE, den = NA, den_ext = FALSE, flo = NA, note = "")
    pl <- list()
    for (k in c("cur", "den")) {
      pred <- predict_per(meas[[k]]$n, meas[[k]]$t, N)
      if (pred > max_iter_sec) {
        row[[k]] <- pred; row[[paste0(k, "_ext")]] <- TRUE
      } else {
        pl[[k]] <- plan(function(it) S$run(if (k == "cur") CUR else DEN, d, it),
                        200000L, f_budget, pilot = 1L)
        if (is.na(pl[[k]]$it)) {
          row$note <- paste(row$note, k, "error:", pl[[k]]$error)
          pl[[k]] <- NULL
        }
      }
    }
    tm <- list(cur = numeric(0), den = numeric(0))
    # A library whose single iteration takes longer than the budget is timed
    # by its pilot alone.
    long <- vapply(pl, function(p) p$per > f_budget, TRUE)
    for (k in names(pl)[long]) tm[[k]] <- pl[[k]]$per
    for (r in seq_len(reps)) for (k in names(pl)[!long]) {
      t <- measure(function(it) S$run(if (k == "cur") CUR else DEN, d, it), pl[[k]]$it)
      if (!is.na(t)) tm[[k]] <- c(tm[[k]], as.numeric(t) / pl[[k]]$it)
    }
    for (k in names(pl)) if (length(tm[[k]])) {
      row[[k]] <- median(tm[[k]])
      meas[[k]]$n <- c(meas[[k]]$n, N); meas[[k]]$t <- c(meas[[k]]$t, row[[k]])
    }
    if (any(long)) row$note <- paste(row$note, paste(c(cur = "current", den = "dense")[names(pl)[long]],
                                                    collapse = ", "), "1 run")
    dr <- S$draws(d)
    fit <- max(10L, ceiling(2e5 / sum(unlist(dr[c("norm", "unif", "beta")]), length(dr$gamma))))
    row$flo <- as.numeric(measure(function(it) run_floor(dr, it), fit)) / fit
    tab[nrow(tab) + 1L, ] <- row
  }
  scal[[S$key]] <- list(label = S$label, tab = tab)
}
elapsed <- now() - t_start

# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

fmt_t <- function(s) ifelse(is.na(s), "n/a",
  ifelse(s >= 1, sprintf("%.2f s", s), ifelse(s >= 1e-3, sprintf("%.2f ms", s * 1e3),
                                               sprintf("%.2f us", s * 1e6))))
fmt_r <- function(r) ifelse(is.na(r), "n/a", ifelse(r >= 100, sprintf("%.0f", r),
                                                    ifelse(r >= 10, sprintf("%.1f", r), sprintf("%.2f", r))))
met <- function(ok) ifelse(is.na(ok), "n/a", ifelse(ok, "met", "not met"))

cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
cpu <- if (length(cpu)) sub("^model name\\s*:\\s*", "", cpu[1L]) else "unknown"
nproc <- system2("nproc", stdout = TRUE)
blas <- tryCatch(normalizePath(extSoftVersion()[["BLAS"]]), error = function(e) extSoftVersion()[["BLAS"]])
if (!nzchar(blas)) blas <- sessionInfo()$BLAS
lapack <- La_library()

L <- character(0)
add <- function(...) L <<- c(L, sprintf(...))
add("# Quenby benchmarks")
add("")
add("| | |")
add("|---|---|")
add("| commit | %s%s |", head_commit, if (dirty) " (with uncommitted changes in src/ or R/)" else "")
add("| current library | %s |", cur_path)
add("| dense baseline | %s, %s |", baseline, dense_so)
add("| machine | %s cores (nproc), %s |", nproc, cpu)
add("| R | %s |", R.version.string)
add("| BLAS | %s |", blas)
add("| LAPACK | %s |", lapack)
add("| date | %s |", format(Sys.time(), "%Y-%m-%d %H:%M %Z"))
add("| run time | %.0f s measuring, %.0f s in all (installing the current tree not counted) |",
    elapsed, now() - t_script)
add("")
add("## Fixed workloads")
add("")
add("Median of %d alternating runs (current, dense, floor). Speed-up = dense / current; vs floor = current / floor.", reps)
add("")
add("| workload | current | dense baseline | speed-up | random-draw floor | vs floor |")
add("|---|---|---|---|---|---|")
notes <- character(0)
errs <- character(0)
for (w in names(fixed)) {
  f <- fixed[[w]]
  dn <- fmt_t(f$den)
  if (!is.na(f$it_den) && f$it_den < FULL) {
    dn <- paste0(dn, " *")
  }
  cn <- fmt_t(f$cur)
  if (!is.na(f$it_cur) && f$it_cur < FULL) cn <- paste0(cn, " *")
  add("| %s | %s | %s | %s | %s | %s |", f$label, cn, dn, fmt_r(f$den / f$cur),
      fmt_t(f$flo), fmt_r(f$cur / f$flo))
  for (k in names(f$err)) errs <- c(errs, sprintf("(%s) %s failed: %s", w,
                                                 if (k == "cur") "current" else "dense", f$err[[k]]))
  if (!is.na(f$it_den) && f$it_den < FULL)
    notes <- c(notes, sprintf("(%s) dense: %d of %d iterations timed per run, scaled to %d", w,
                              f$it_den, FULL, FULL))
  if (!is.na(f$it_cur) && f$it_cur < FULL)
    notes <- c(notes, sprintf("(%s) current: %d of %d iterations timed per run, scaled to %d", w,
                              f$it_cur, FULL, FULL))
}
add("")
for (e in errs) add("- %s", e)
if (length(notes)) add("- * marks a time scaled from fewer iterations than the workload's:")
for (n in notes) add("  - %s", n)
add("- The floor is the time R's vectorised generators take for the deviates the run draws: rnorm(n), rgamma(n, shape) with the sampler's shapes in its order, runif(n), rbeta(n, a, b) (the library's own calls of R's generator cannot be timed apart from the library). Uniforms are counted as one per sweep, an upper bound (the Metropolis step draws none when the proposal leaves [0, 1]).")
add("")

add("## JAGS, workload (a)")
add("")
# ESS per sweep from the current library's chain (of it_cur sweeps); the
# dense baseline draws the same chain, so it shares the ESS.
ess_cur <- if (!is.null(fixed$a$result)) ess_effect(fixed$a$result) * FULL / fixed$a$it_cur else NA
rate_cur <- ess_cur / fixed$a$cur
rate_den <- ess_cur / fixed$a$den
add("Effective samples (coda::effectiveSize) of delta / sqrt(sig2) per second, %d iterations.", FULL)
add("")
add("| sampler | ESS | time | ESS / s |")
add("|---|---|---|---|")
add("| Quenby, current | %.0f | %s | %.0f |", ess_cur, fmt_t(fixed$a$cur), rate_cur)
add("| Quenby, dense baseline (same chain) | %.0f | %s | %.0f |", ess_cur, fmt_t(fixed$a$den), rate_den)
rate_jags <- NA
if (!is.null(jags_res)) {
  rate_jags <- jags_res$ess / jags_res$time
  add("| JAGS %s (rjags %s) | %.0f | %s | %.0f |", rjags::jags.version(),
      as.character(utils::packageVersion("rjags")), jags_res$ess, fmt_t(jags_res$time), rate_jags)
}
add("")
if (!is.null(jags_note)) add("- %s", jags_note)
if (!is.na(fixed$a$it_cur) && fixed$a$it_cur < FULL)
  add("- Quenby's ESS is that of a chain of %d sweeps, scaled to %d.", fixed$a$it_cur, FULL)
add("- JAGS: one chain, 1,000 adaptation iterations not timed, then %d timed sampling iterations; same data and priors (AR(1) likelihood written conditionally, flat-ish priors on mu0 and log sig2). Quenby: the whole call, starting values included, median time of the runs above.", FULL)
add("")

add("## Cost per iteration (f)")
add("")
add("Seconds per sweep (samplers) or per draw (Monte Carlo routines), median of %d alternating runs of about %.1f s each. ~ marks a value extrapolated, not measured: where one iteration would take over %g s, it is the largest measured size's cost times (N / that size)^e, with e fitted on a log-log scale to the three largest measured sizes. \"1 run\": one iteration took longer than %.1f s and was timed once. Each time is that of whole calls divided by their iterations (a call's set-up included). Missing values: N / 20 positions spread over the series, both ends and one run of two included. The Monte Carlo routines are timed up to N = %d (RMCTwoSampleAR needs an N x N lag matrix: 400 MB at N = 10,000).",
    reps, f_budget, max_iter_sec, f_budget, MC_MAX_N)
add("")
for (k in names(scal)) {
  s <- scal[[k]]
  add("### %s", s$label)
  add("")
  add("| N | current | dense baseline | speed-up | floor | vs floor | note |")
  add("|---|---|---|---|---|---|---|")
  for (i in seq_len(nrow(s$tab))) {
    r <- s$tab[i, ]
    add("| %d | %s%s | %s%s | %s | %s | %s | %s |", r$N, if (r$cur_ext) "~" else "", fmt_t(r$cur),
        if (r$den_ext) "~" else "", fmt_t(r$den), fmt_r(r$den / r$cur), fmt_t(r$flo),
        fmt_r(r$cur / r$flo), trimws(r$note))
  }
  add("")
}

expo <- function(k, col = "cur") {
  t <- scal[[k]]$tab
  a <- t[t$N == 100L, ]; b <- t[t$N == 1600L, ]
  if (!nrow(a) || !nrow(b) || a[[paste0(col, "_ext")]] || b[[paste0(col, "_ext")]]) return(NA)
  log(b[[col]] / a[[col]]) / log(16)
}
add("## Growth exponent, N = 100 to 1600 (log ratio / log 16)")
add("")
add("| sampler | current | dense baseline |")
add("|---|---|---|")
for (k in c("nt", "ntm", "tr", "trm"))
  add("| %s | %s | %s |", scal[[k]]$label, fmt_r(expo(k)), fmt_r(expo(k, "den")))
add("")

add("## Goals")
add("")
add("| goal | measured | status |")
add("|---|---|---|")
for (w in c("a", "b", "c")) {
  f <- fixed[[w]]
  add("| %s: within 3x of the random-draw floor | %sx | %s |", f$label, fmt_r(f$cur / f$flo),
      met(f$cur / f$flo <= 3))
  add("| %s: at least 100x faster than dense | %sx | %s |", f$label, fmt_r(f$den / f$cur),
      met(f$den / f$cur >= 100))
}
add("| %s: at least 50x faster than dense | %sx | %s |", fixed$e$label,
    fmt_r(fixed$e$den / fixed$e$cur), met(fixed$e$den / fixed$e$cur >= 50))
for (k in c("nt", "ntm", "tr", "trm"))
  add("| growth exponent <= 1.1, %s | %s | %s |", scal[[k]]$label, fmt_r(expo(k)), met(expo(k) <= 1.1))
add("| ahead of JAGS in ESS/s of delta / sqrt(sig2), (a) | %s | %s |",
    if (is.na(rate_jags)) "JAGS not run" else sprintf("%sx JAGS", fmt_r(rate_cur / rate_jags)),
    met(rate_cur > rate_jags))
add("")
add("(d) RMCTwoSampleAR has no numeric goal; its rows show the speed-up of the lag-matrix path.")

dir.create(dirname(opt$out), showWarnings = FALSE, recursive = TRUE)
writeLines(L, opt$out)
cat("\n"); cat(L, sep = "\n")
say("\nwritten to %s", opt$out)
