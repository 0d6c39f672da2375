# The Markdown report: every table through md_table, the goals from TARGETS.

fmt_t <- function(s) ifelse(is.na(s), "n/a",
  ifelse(s >= 1, sprintf("%.2f s", s), ifelse(s >= 1e-3, sprintf("%.2f ms", s * 1e3),
                                               sprintf("%.2f us", s * 1e6))))
fmt_r <- function(r) ifelse(is.na(r), "n/a", ifelse(r >= 100, sprintf("%.0f", r),
                                                    ifelse(r >= 10, sprintf("%.1f", r), sprintf("%.2f", r))))

# A Markdown table: header (k names) and rows (a list of k strings each, or
# a data frame of strings).
md_table <- function(header, rows) {
  if (is.data.frame(rows)) rows <- lapply(seq_len(nrow(rows)), function(i) unlist(rows[i, ]))
  line <- function(v) paste0("| ", paste(v, collapse = " | "), " |")
  c(line(header), line(rep("---", length(header))), vapply(rows, line, ""))
}

bullets <- function(v) if (length(v)) paste("-", v) else character(0)

report_machine <- function(info, elapsed, total) {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  cpu <- if (length(cpu)) sub("^model name\\s*:\\s*", "", cpu[1L]) else "unknown"
  blas <- tryCatch(normalizePath(extSoftVersion()[["BLAS"]]), error = function(e) extSoftVersion()[["BLAS"]])
  if (!nzchar(blas)) blas <- sessionInfo()$BLAS
  c("# Quenby benchmarks", "",
    md_table(c("", ""), list(
      c("commit", paste0(info$head, if (info$dirty) " (with uncommitted changes in src/ or R/)" else "")),
      c("current library", info$current_so),
      c("dense baseline", paste0(info$baseline, ", ", info$dense_so)),
      c("machine", sprintf("%s cores (nproc), %s", system2("nproc", stdout = TRUE), cpu)),
      c("R", R.version.string), c("BLAS", blas), c("LAPACK", La_library()),
      c("date", format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
      c("run time", sprintf("%.0f s measuring, %.0f s in all (installing the current tree not counted)",
                            elapsed, total)))), "")
}

report_fixed <- function(fixed, reps) {
  star <- function(t, it) paste0(fmt_t(t), if (!is.na(it) && it < FULL) " *" else "")
  rows <- lapply(fixed, function(f)
    c(f$label, star(f$cur, f$it_cur), star(f$den, f$it_den), fmt_r(f$den / f$cur),
      fmt_t(f$flo), fmt_r(f$cur / f$flo)))
  errs <- unlist(lapply(names(fixed), function(w) vapply(names(fixed[[w]]$err), function(k)
    sprintf("(%s) %s failed: %s", w, if (k == "cur") "current" else "dense", fixed[[w]]$err[[k]]), "")))
  notes <- unlist(lapply(names(fixed), function(w) {
    f <- fixed[[w]]
    c(if (!is.na(f$it_den) && f$it_den < FULL)
        sprintf("(%s) dense: %d of %d iterations timed per run, scaled to %d", w, f$it_den, FULL, FULL),
      if (!is.na(f$it_cur) && f$it_cur < FULL)
        sprintf("(%s) current: %d of %d iterations timed per run, scaled to %d", w, f$it_cur, FULL, FULL))
  }))
  c("## Fixed workloads", "",
    sprintf("Median of %d alternating runs (current, dense, floor). Speed-up = dense / current; vs floor = current / floor. Every call goes through the library's R wrappers (R/native.R).", reps),
    "",
    md_table(c("workload", "current", "dense baseline", "speed-up", "random-draw floor", "vs floor"), rows),
    "", bullets(errs),
    if (length(notes)) c("- * marks a time scaled from fewer iterations than the workload's:",
                         paste("  -", notes)),
    "- The floor is the time R's vectorised generators take for the deviates the run draws: rnorm(n), rgamma(n, shape) with the sampler's shapes in its order, runif(n), rbeta(n, a, b) (the library's own calls of R's generator cannot be timed apart from the library). Uniforms are counted as one per sweep, an upper bound (the Metropolis step draws none when the proposal leaves [0, 1]).",
    "")
}

report_jags <- function(a, ess_cur, jags) {
  rows <- list(
    c("Quenby, current", sprintf("%.0f", ess_cur), fmt_t(a$cur), sprintf("%.0f", ess_cur / a$cur)),
    c("Quenby, dense baseline (same chain)", sprintf("%.0f", ess_cur), fmt_t(a$den),
      sprintf("%.0f", ess_cur / a$den)))
  if (!is.null(jags$time))
    rows[[3L]] <- c(jags$version, sprintf("%.0f", jags$ess), fmt_t(jags$time),
                    sprintf("%.0f", jags$ess / jags$time))
  c("## JAGS, workload (a)", "",
    sprintf("Effective samples (coda::effectiveSize) of delta / sqrt(sig2) per second, %d iterations.", FULL),
    "", md_table(c("sampler", "ESS", "time", "ESS / s"), rows), "",
    bullets(jags$note),
    if (!is.na(a$it_cur) && a$it_cur < FULL)
      sprintf("- Quenby's ESS is that of a chain of %d sweeps, scaled to %d.", a$it_cur, FULL),
    sprintf("- JAGS: one chain, 1,000 adaptation iterations not timed, then %d timed sampling iterations; same data and priors (AR(1) likelihood written conditionally, flat-ish priors on mu0 and log sig2). Quenby: the whole call, starting values included, median time of the runs above.", FULL),
    "")
}

report_times <- function(times) {
  rows <- lapply(times, function(w)
    c(w$label, fmt_t(w$times), fmt_t(w$equal), fmt_r(w$times / w$equal),
      sprintf("%s (%d grid points)", fmt_t(w$grid), w$grid_n), fmt_r(w$grid / w$times)))
  c("## Samplers at irregular time points", "",
    "The samplers at the observed time points (AR(1) coefficient theta^gap between neighbours) against the same sampler on an equally spaced series of the same length, and against imputing every grid point between the observations. Current library; median of the runs.",
    "",
    md_table(c("workload", "at the time points", "equally spaced, same N", "ratio",
               "grid imputation", "grid / time points"), rows), "")
}

report_scaling <- function(scal, reps, budget, max_iter_sec) {
  out <- c("## Cost per iteration (f)", "",
    sprintf("Seconds per sweep (samplers) or per draw (Monte Carlo routines), median of %d alternating runs of about %.1f s each. ~ marks a value extrapolated, not measured: where one iteration would take over %g s, it is the largest measured size's cost times (N / that size)^e, with e fitted on a log-log scale to the three largest measured sizes. \"1 run\": one iteration took longer than %.1f s and was timed once. Each time is that of whole calls divided by their iterations (a call's set-up included). Missing values: N / 20 positions spread over the series, both ends and one run of two included. The Monte Carlo routines are timed up to N = %d (RMCTwoSampleAR needs an N x N lag matrix: 400 MB at N = 10,000).",
            reps, budget, max_iter_sec, budget, MC_MAX_N), "")
  for (s in scal) {
    t <- s$tab
    rows <- lapply(seq_len(nrow(t)), function(i) {
      r <- t[i, ]
      c(r$N, paste0(if (r$cur_ext) "~" else "", fmt_t(r$cur)),
        paste0(if (r$den_ext) "~" else "", fmt_t(r$den)), fmt_r(r$den / r$cur),
        fmt_t(r$flo), fmt_r(r$cur / r$flo), trimws(r$note))
    })
    out <- c(out, paste("###", s$label), "",
             md_table(c("N", "current", "dense baseline", "speed-up", "floor", "vs floor", "note"), rows), "")
  }
  out
}

# The growth exponent from N = 100 to 1600 (log ratio / log 16).
growth <- function(s, col = "cur") {
  t <- s$tab
  a <- t[t$N == 100L, ]; b <- t[t$N == 1600L, ]
  if (!nrow(a) || !nrow(b) || a[[paste0(col, "_ext")]] || b[[paste0(col, "_ext")]]) return(NA)
  log(b[[col]] / a[[col]]) / log(16)
}

report_growth <- function(scal) {
  rows <- lapply(scal[c("nt", "ntm", "tr", "trm")], function(s)
    c(s$label, fmt_r(growth(s)), fmt_r(growth(s, "den"))))
  c("## Growth exponent, N = 100 to 1600 (log ratio / log 16)", "",
    md_table(c("sampler", "current", "dense baseline"), rows), "")
}

# The goals of TARGETS against the figures (a named list of numbers; a
# missing or NA figure is "n/a").
report_goals <- function(figures, targets = TARGETS) {
  cmp <- list(`<=` = `<=`, `>=` = `>=`, `>` = `>`, `<` = `<`)
  rows <- lapply(seq_len(nrow(targets)), function(i) {
    g <- targets[i, ]
    v <- figures[[g$figure]]
    if (is.null(v)) v <- NA
    ok <- if (is.na(v)) NA else cmp[[g$op]](v, g$bound)
    c(g$goal, if (is.na(v)) "n/a" else paste0(fmt_r(v), g$unit),
      if (is.na(ok)) "n/a" else if (ok) "met" else "not met")
  })
  c("## Goals", "", md_table(c("goal", "measured", "status"), rows), "",
    "(d) RMCTwoSampleAR has no numeric goal; its rows show the speed-up of the lag-matrix path.")
}

report_methods <- function(m, model = "level", fun = "level_change_bf") {
  q <- m$quad
  s <- m$samp
  fe <- function(e) sprintf("%.1e", e)
  rows <- c(
    lapply(names(q), function(k) c(sprintf("quadrature, rel_tol %s", k), fmt_t(q[[k]]$time),
                                   sprintf("%.4f", q[[k]]$log_bf), fe(q[[k]]$err),
                                   if (q[[k]]$err <= 1e-2) fmt_t(q[[k]]$time) else "n/a",
                                   fe(q$`1e-6`$err))),
    lapply(names(s), function(k) c(sprintf("%s, %d iterations", k, s[[k]]$iterations),
                                   fmt_t(s[[k]]$time), sprintf("%.4f", s[[k]]$log_bf),
                                   fe(s[[k]]$err), fmt_t(s[[k]]$time_1e2),
                                   fe(s[[k]]$err_at_q6))))
  c(sprintf("## The methods of the %s model", model), "",
    sprintf("%s end to end on one series of N = %d (theta 0.4), the Bayes factor \"%s\", median of the runs. The sampling methods' times to an error of 1e-2 in log BF and their errors in the quadrature's time for rel_tol 1e-6 (%s) follow from their reported errors, which fall like 1 / sqrt(iterations) at a cost linear in iterations.",
            fun, METHODS_N, m$test, fmt_t(q$`1e-6`$time)), "",
    md_table(c("method", "time", "log BF10", "reported error", "time to error 1e-2",
               "error in the quadrature's 1e-6 time"), rows), "",
    if (!is.null(m$gibbs_library_share))
      c(sprintf("- Library share of a default Gibbs call (4 chains, warm-up and 2,000 sweeps): %.0f%% (median of the sampler calls alone against the median of the whole call, the two alternating over %d runs each).",
                100 * m$gibbs_library_share, m$share_runs), ""))
}
