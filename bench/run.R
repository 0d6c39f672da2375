# Benchmarks of the library's samplers and Monte Carlo marginal likelihoods.
#
# Compares, in one R session, the library installed from the work tree
# (DLL "Quenby") with the dense baseline commit built side by side (its
# shared object copied to QuenbyDense.so and loaded under that name), with
# the random-draw floor (R's own vectorised generators drawing the numbers of
# deviates a run draws), on workload (a) with JAGS, and the samplers at
# irregular time points with their equally spaced and grid-imputing
# counterparts. Runs of the two libraries alternate; the tables give
# medians. Writes a Markdown report and prints it.
#
# Files: harness.R (libraries, timing, budgets, floor), workloads.R (data,
# calls through R/native.R, JAGS), quadrature.R, many.R and plots.R (the
# quadrature method's figures, bf_many_series over workers, plot() at
# N = 1,000,000), summary.R (summary() of quadrature fits, the R side of a
# call at N = 1,000,000), gaps.R (the samplers at real-valued time points),
# report.R (the tables),
# targets.R (the goals). This driver only runs them in order.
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
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])))
for (f in c("harness.R", "workloads.R", "quadrature.R", "many.R", "gaps.R", "design.R",
           "plots.R", "cases.R", "summary.R", "report.R", "targets.R", "app.R"))
  source(file.path(here, f))

t_script <- now()
info <- load_libraries(normalizePath("."), opt$lib, opt$cache, opt$baseline)
t_start <- now()

fixed <- list()
for (w in names(W <- fixed_workloads())) {
  say("workload %s", W[[w]]$label)
  fixed[[w]] <- time_workload(W[[w]], FULL, run_budget, reps)
}

times <- list()
for (w in names(T <- times_workloads())) {
  say("irregular times: %s", T[[w]]$label)
  times[[w]] <- list(label = T[[w]]$label, grid_n = T[[w]]$grid_n)
  for (k in c("times", "equal", "grid"))
    times[[w]][[k]] <- time_workload(T[[w]][[k]], TIMES_SWEEPS, run_budget, reps)$cur
}

say("the methods of the level model, N = %d", METHODS_N)
methods <- methods_workload(max(reps, 5L))
say("the methods of the trend model, N = %d", METHODS_N)
trend_methods <- trend_methods_workload(max(reps, 5L))

say("the quadrature method")
quadr <- quadrature_workload(max(reps, 5L), quick)

say("summary() of quadrature fits; the R side at N = 1e6")
summ <- summary_workload(max(reps, 5L), quick)

say("the trend model's common effects, 3 cases of N = %d", COMMON_N)
common <- common_trend_workload(max(reps, 3L))

say("the samplers at real-valued time points")
gaps <- gaps_workload(max(reps, 5L), quick)

say("many series over future workers")
many <- many_workload(max(reps, 5L), quick)

say("a design analysis over future workers")
design <- design_workload(if (quick) 1000L else 10000L, n_seq = if (quick) 100L else 1000L)

say("plot() of a fit at N = 1,000,000")
plots <- plots_workload(reps)

say("several cases")
cases_bench <- cases_workload(reps, quick)

jags <- run_jags(W$a$data, FULL)

say("the web app in the browser")
app <- app_workload(lib = opt$lib)

sizes <- if (quick) c(50L, 100L, 200L, 400L, 1600L, 10000L) else
  c(50L, 100L, 200L, 400L, 800L, 1600L, 10000L, 100000L)
f_budget <- if (quick) 0.1 else 0.3
max_iter_sec <- if (quick) 0.3 else 6   # longer single iterations are extrapolated
scal <- list()
for (S in scaling_series()) {
  say("scaling: %s", S$label)
  scal[[S$key]] <- time_scaling(S, sizes, f_budget, max_iter_sec, reps)
}
elapsed <- now() - t_start

# ESS per sweep from the current library's chain (of it_cur sweeps); the
# dense baseline draws the same chain, so it shares the ESS.
a <- fixed$a
ess_cur <- if (!is.null(a$result)) ess_effect(a$result) * FULL / a$it_cur else NA
figures <- list(
  a_vs_floor = a$cur / a$flo, a_speedup = a$den / a$cur,
  b_vs_floor = fixed$b$cur / fixed$b$flo, b_speedup = fixed$b$den / fixed$b$cur,
  c_vs_floor = fixed$c$cur / fixed$c$flo, c_speedup = fixed$c$den / fixed$c$cur,
  e_speedup = fixed$e$den / fixed$e$cur,
  growth_nt = growth(scal$nt), growth_ntm = growth(scal$ntm),
  growth_tr = growth(scal$tr), growth_trm = growth(scal$trm),
  jags_ratio = if (!is.null(jags$time)) (ess_cur / a$cur) / (jags$ess / jags$time) else NA,
  times_level = times$level$times / times$level$equal,
  times_trend = times$trend$times / times$trend$equal,
  gibbs_share = 100 * methods$gibbs_library_share,
  quad_vs_gibbs = methods$samp$gibbs$time / methods$quad$`1e-6`$time,
  common_trend = common$time,
  design_seconds = design$table$seconds[design$table$workers == 1L] * 10000 / design$n,
  plot_1e6_s = max(plots$times))
figures <- c(figures, quadrature_figures(quadr), summary_figures(summ), gaps_figures(gaps),
             many_figures(many), app_figures(app), cases_figures(cases_bench))

L <- c(report_machine(info, elapsed, now() - t_script),
       report_fixed(fixed, reps),
       report_jags(a, ess_cur, jags),
       report_times(times),
       report_methods(methods),
       report_methods(trend_methods, "trend", "trend_change_bf"),
       report_quadrature(quadr),
       report_summary(summ),
       report_gaps(gaps),
       report_many(many),
       report_design(design),
       report_plots(plots),
       report_cases(cases_bench),
       report_app(app),
       report_scaling(scal, reps, f_budget, max_iter_sec),
       report_growth(scal),
       report_goals(figures))
dir.create(dirname(opt$out), showWarnings = FALSE, recursive = TRUE)
writeLines(L, opt$out)
cat("\n"); cat(L, sep = "\n")
say("\nwritten to %s", opt$out)
