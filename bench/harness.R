# The timing harness: the two libraries side by side, timed runs, iteration
# budgets, the random-draw floor and the extrapolation of long runs.

now <- function() as.numeric(Sys.time())
say <- function(...) { cat(sprintf(...), "\n", sep = ""); flush(stdout()) }

# Builds (once, cached in cache/dense-<commit>) and loads the dense baseline
# commit as the DLL "QuenbyDense", and loads the current Quenby from lib.
# Returns the paths of both shared objects.
load_libraries <- function(root, lib, cache, baseline) {
  git <- function(...) system2("git", c("-C", shQuote(root), ...), stdout = TRUE)
  baseline <- git("rev-parse", "--short", baseline)
  dense_dir <- file.path(normalizePath(cache, mustWork = FALSE), paste0("dense-", baseline))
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
  invisible(loadNamespace("Quenby", lib.loc = normalizePath(lib)))
  list(baseline = baseline, dense_so = dense_so,
       current_so = getLoadedDLLs()[["Quenby"]][["path"]],
       head = git("rev-parse", "--short", "HEAD"),
       dirty = length(git("status", "--porcelain", "--untracked-files=no", "--", "src", "R")) > 0)
}

# The wrapper `name` of R/native.R, calling the DLL `pkg` ("Quenby" or
# "QuenbyDense": the baseline has the same entry points).
native <- function(name, pkg = "Quenby") {
  fn <- get(name, envir = asNamespace("Quenby"))
  if (identical(pkg, "Quenby")) return(fn)
  env <- new.env(parent = environment(fn))
  env$.Call <- function(.NAME, ..., PACKAGE) base::.Call(.NAME, ..., PACKAGE = pkg)
  environment(fn) <- env
  fn
}

# The elapsed seconds of one call of f(), with its result as an attribute.
timed <- function(f) {
  t0 <- now(); r <- f(); t <- now() - t0
  structure(t, result = r)
}

# Seconds per call of run(it); a call shorter than 50 ms is repeated and
# averaged. Errors of the library are kept as text.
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

# The random-draw floor: R's vectorised generators drawing the deviates of
# `it` iterations (counts: normals, gamma shapes in the sampler's order,
# uniforms and beta draws per iteration).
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

# A fixed workload W (run(pkg, it), draws, libs) at `full` iterations:
# medians over alternating repetitions of each library and of the floor.
# A library that would exceed `budget` seconds runs fewer iterations, its
# time scaled to `full`.
time_workload <- function(W, full, budget, reps) {
  libs <- W$libs
  pl <- lapply(libs, function(p) plan(function(it) W$run(p, it), full, budget))
  names(pl) <- names(libs)
  tm <- lapply(libs, function(p) numeric(0))
  tm$flo <- numeric(0)
  res <- NULL
  err <- list()
  for (k in names(libs)) if (is.na(pl[[k]]$it)) err[[k]] <- pl[[k]]$error
  for (r in seq_len(reps)) {
    for (k in names(libs)) {
      if (is.na(pl[[k]]$it)) next
      t <- measure(function(it) W$run(libs[[k]], it), pl[[k]]$it)
      if (is.na(t)) { err[[k]] <- attr(t, "error"); next }
      if (k == "cur" && is.null(res)) res <- attr(t, "result")
      tm[[k]] <- c(tm[[k]], as.numeric(t) * full / pl[[k]]$it)
    }
    if (!is.null(W$draws))
      tm$flo <- c(tm$flo, as.numeric(measure(function(it) run_floor(W$draws, it), full)))
  }
  out <- list(label = W$label, result = res, err = err,
              flo = if (length(tm$flo)) median(tm$flo) else NA)
  for (k in names(libs)) {
    out[[k]] <- if (length(tm[[k]])) median(tm[[k]]) else NA
    out[[paste0("it_", k)]] <- pl[[k]]$it
  }
  out
}

# Cost per iteration of one scaling series S (data(N), run(pkg, d, it),
# draws(d)) over `sizes`, for the current and the dense library. Single
# iterations predicted to exceed max_iter_sec are extrapolated, not run.
time_scaling <- function(S, sizes, budget, max_iter_sec, reps,
                         libs = c(cur = "Quenby", den = "QuenbyDense")) {
  tab <- data.frame(N = integer(0), cur = numeric(0), cur_ext = logical(0),
                    den = numeric(0), den_ext = logical(0), flo = numeric(0),
                    note = character(0))
  meas <- list(cur = list(n = integer(0), t = numeric(0)), den = list(n = integer(0), t = numeric(0)))
  for (N in sizes[sizes <= S$max]) {
    d <- S$data(N)
    row <- list(N = N, cur = NA, cur_ext = FALSE, den = NA, den_ext = FALSE, flo = NA, note = "")
    pl <- list()
    for (k in names(libs)) {
      pred <- predict_per(meas[[k]]$n, meas[[k]]$t, N)
      if (pred > max_iter_sec) {
        row[[k]] <- pred; row[[paste0(k, "_ext")]] <- TRUE
      } else {
        pl[[k]] <- plan(function(it) S$run(libs[[k]], d, it), 200000L, budget, pilot = 1L)
        if (is.na(pl[[k]]$it)) {
          row$note <- paste(row$note, k, "error:", pl[[k]]$error)
          pl[[k]] <- NULL
        }
      }
    }
    tm <- list(cur = numeric(0), den = numeric(0))
    # A library whose single iteration takes longer than the budget is timed
    # by its pilot alone.
    long <- vapply(pl, function(p) p$per > budget, TRUE)
    for (k in names(pl)[long]) tm[[k]] <- pl[[k]]$per
    for (r in seq_len(reps)) for (k in names(pl)[!long]) {
      t <- measure(function(it) S$run(libs[[k]], d, it), pl[[k]]$it)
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
  list(label = S$label, tab = tab)
}
