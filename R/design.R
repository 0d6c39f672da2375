# Planning a study: Bayes factor design analysis by simulation from the
# model the analysis functions assume, and the search for the number of
# sessions that reaches wanted rates of evidence.

#' Bayes factor design analysis of a single-case study
#'
#' Simulates series of a planned design from the model that
#' [level_change_bf()] and [trend_change_bf()] analyse, analyses each with
#' the same model, priors and method, and reports how often the Bayes factor
#' reaches the evidence threshold for either hypothesis.
#'
#' **The simulated model.** Sessions \eqn{t = 1, \dots, N} in the phases of
#' `phases`, the phase contrast \eqn{x_t = -1/2} in every baseline and
#' \eqn{+1/2} in every treatment session (the first phase named is the
#' baseline, as in the analysis), and
#' \deqn{y_t = \mu_0 + \sigma (d x_t + e_t),\quad e_t = \theta e_{t-1} + u_t,
#'   \quad u_t \sim N(0, 1),}{y = mu0 + sigma (d x + e), e(t) = theta e(t-1) + u(t), u ~ N(0, 1),}
#' with \eqn{e_1 \sim N(0, 1/(1 - \theta^2))}{e(1) ~ N(0, 1 / (1 - theta^2))}, so
#' that the errors are stationary AR(1) with innovation sd 1 and the true
#' standardised effect is \eqn{d} in units of the innovation sd: the
#' parameter whose Cauchy prior (`prior_scale`) the analysis tests. No Bayes
#' factor depends on \eqn{\mu_0}{mu0} or \eqn{\sigma}{sigma}; the series are
#' simulated with 0 and 1. For the trend model the treatment phase changes
#' the level at the phase change by \eqn{d} (`effect`, the standardised
#' \eqn{d_{level}}{d_level}) and the slope by `slope` (the standardised
#' \eqn{d_{slope}}{d_slope}, in innovation sds per session), in the design of
#' [trend_change_bf()]: \eqn{y_t = \sigma (d x_t + d_{slope} x_t t_c + e_t)}{y
#' = sigma (d x + d_slope x tc + e)} with \eqn{t_c}{tc} the session number
#' centred midway between the last baseline and the first treatment session
#' (a common slope, having a flat prior, changes no Bayes factor). With
#' `missing` > 0 every session is missing independently with that
#' probability; the analysis then sees the observed sessions at their time
#' points.
#'
#' **Settings.** Every value of `effect` is crossed with every `theta` (and
#' for the trend model every `slope`). Each setting's rates are over
#' `n_sim` series: `p_h1` = P(BF10 \eqn{\ge}{>=} `threshold`), `p_h0` =
#' P(BF01 \eqn{\ge}{>=} `threshold`), `p_inconclusive` the rest, with their
#' binomial standard errors; for `effect` = 0, `p_h1` is the rate of
#' misleading evidence for an effect, for `effect` \eqn{\ne}{!=} 0 `p_h0` that
#' of misleading evidence against it. A series the analysis cannot take
#' (a phase left with fewer than 2 observed sessions by `missing`) is counted
#' in `n_failed` and left out of the rates.
#'
#' **Sequential designs.** With `sequential = TRUE` the last phase (a
#' treatment phase) runs on: after `min_sessions` of its sessions and after
#' every further one the Bayes factor is computed on the series so far, and
#' the study stops as soon as BF10 or BF01 reaches `threshold`, or at
#' `max_sessions` (by default the last phase's length in `phases`). The
#' rates are then those of stopping for each hypothesis; `p_wrong` is the
#' rate of stopping for the wrong one (for H1 when `effect` = 0, and for the
#' trend model `slope` = 0 too; for H0 otherwise), and the sessions of the last phase at stopping are summarised
#' by their mean, 10% quantile, median and 90% quantile (their whole
#' distribution is in attribute `"stopping"`). Sequential designs are for one
#' series (AB, or a reversal design whose last phase is a treatment phase).
#'
#' **Random numbers.** Simulated series \eqn{i} draws from its own stream of
#' the L'Ecuyer-CMRG generator (the \eqn{i}-th stream after `seed`, see
#' [parallel::nextRNGStream()]), each phase run of each case from its own
#' substream; a Gibbs or Monte Carlo analysis draws from the series' stream.
#' So the result depends on `seed` alone, not on the [future::plan()] or the
#' chunks, and the caller's random state is left as it was. The same
#' innovations serve every setting (common random numbers: the settings
#' differ by their effect and autocorrelation, not by their noise), and a
#' longer phase extends its run's innovations, which [plan_sessions()]
#' uses to compare candidate sizes.
#'
#' **Time.** A series of 20 sessions takes about half a millisecond with the
#' default quadrature method (10,000 in about 5 s on one core); a sequential
#' design one analysis per look. Several cases cost their combined rows: the
#' level model's common effect about 0.08 s per simulated study of three
#' cases of 14 sessions, the trend model's common effects about two seconds.
#'
#' **Backends.** The series run in chunks through
#' [future.apply::future_lapply()] when future.apply is installed, on the
#' workers of the user's [future::plan()]; otherwise one after the other.
#'
#' @param phases The design: a named vector of phase lengths in order, such
#'   as `c(A = 10, B = 10)` or `c(A = 5, B = 5, A = 5, B = 5)` (the first
#'   name is the baseline), or a list of them for several cases (a
#'   multiple-baseline design: the cases' series run side by side on the same
#'   sessions, so their baseline lengths are their start points).
#' @param effect True standardised effects \eqn{d} (0 for no effect).
#' @param theta True autocorrelations, in \[0, 1).
#' @param n_sim Number of simulated series per setting.
#' @param threshold The evidence threshold: a Bayes factor of at least this
#'   for H1 (BF10) or for H0 (BF01) counts as evidence (default 10).
#' @param model `"level"` ([level_change_bf()]) or `"trend"`
#'   ([trend_change_bf()]).
#' @param ... The analysis' priors and method, as in [level_change_bf()] and
#'   [trend_change_bf()]: `prior_scale`, `prior_scale_slope`, `theta_shape`,
#'   `method`, `iterations`, `chains`, `rel_tol`, `interval`,
#'   `interval_slope`, `direction`, `proposal_sd`, `warmup`. For `plot()`:
#'   the title and axis labels (`main`, `xlab`, `ylab`) and further graphical
#'   parameters.
#' @param slope True standardised slope changes for the trend model.
#' @param missing Probability that a session is missing (default 0).
#' @param sequential `TRUE` for a sequential design (see above).
#' @param min_sessions Sessions of the last phase before the first look
#'   (default 3).
#' @param max_sessions The last phase's largest length (default its length
#'   in `phases`).
#' @param test The row of the analysis' table whose Bayes factor is counted
#'   (default the primary one: `"effect"`, for the trend model `"level &
#'   slope"`, for several cases `"common effect"` or `"common level &
#'   slope"`).
#' @param seed The seed of the streams (an integer); by default drawn from
#'   the current random state, so that [set.seed()] before the call makes it
#'   reproducible.
#' @param progress `TRUE` or `FALSE`: show a text progress bar (default: in
#'   interactive sessions).
#' @param chunk_size Series per future (default: about four chunks per
#'   worker).
#' @return A data frame of class `quenby_design`, one row per setting:
#'   `effect`, `theta` (and `slope`), `n_sim`, `n_failed`, `p_h1`, `p_h0`,
#'   `p_inconclusive`, `se_h1`, `se_h0` (binomial standard errors of the
#'   two rates), the quantiles `log_bf10_q05`, `log_bf10_q25`,
#'   `log_bf10_median`, `log_bf10_q75`, `log_bf10_q95` of log BF10 (at
#'   stopping for a sequential design), and for sequential designs `p_wrong`,
#'   `sessions_mean`, `sessions_q10`, `sessions_median`, `sessions_q90`.
#'   Attribute `"draws"` holds every simulated series' log BF10 (and
#'   sessions and decision), `"design"` the design and analysis settings.
#'   `print()` shows the table and the methods sentence of
#'   [design_sentence()]; `plot()` draws the distributions of log BF10 by
#'   effect (`type = "evidence"`), the rates against the effect (`"rates"`)
#'   or, for sequential designs, the distribution of the stopping session
#'   (`"stopping"`).
#' @seealso [plan_sessions()] for the number of sessions that reaches wanted
#'   rates, [bf_sequential()] to monitor a running study.
#' @references Schonbrodt, F. D., & Wagenmakers, E.-J. (2018). Bayes factor
#'   design analysis: Planning for compelling evidence. *Psychonomic Bulletin
#'   & Review*, 25, 128-142.
#' @examples
#' des <- bf_design(c(A = 8, B = 8), effect = c(0, 1.5), theta = 0.3,
#'                  n_sim = 50, seed = 1, progress = FALSE)
#' des
#' plot(des)
#' # a sequential design: looks after 3 to 12 treatment sessions
#' bf_design(c(A = 8, B = 12), effect = 1.5, theta = 0.3, n_sim = 20,
#'           sequential = TRUE, seed = 1, progress = FALSE)
#' @export
bf_design <- function(phases, effect = c(0, 0.5, 1), theta = 0.3, n_sim = 1000,
                      threshold = 10, model = c("level", "trend"), ..., slope = 0,
                      missing = 0, sequential = FALSE, min_sessions = NULL,
                      max_sessions = NULL, test = NULL, seed = NULL,
                      progress = interactive(), chunk_size = NULL) {
  model <- match.arg(model)
  st <- design_settings(model, ...)
  des <- design_layout(phases, model, check_flag(sequential, "sequential"),
                       min_sessions, max_sessions)
  grid <- design_grid(effect, theta, if (model == "trend") slope else 0, model)
  n_sim <- check_count(n_sim, "n_sim")
  threshold <- check_positive(threshold, "threshold")
  if (threshold < 1) stop("`threshold` must be at least 1", call. = FALSE)
  missing <- check_missing_rate(missing)
  test <- design_test(test, model, des$several)
  progress <- check_flag(progress, "progress")
  seed <- design_seed(seed)
  job <- list(des = des, grid = grid, settings = st, threshold = threshold,
              missing = missing, test = test)
  res <- run_design(job, n_sim, seed, progress, chunk_size)
  design_table(res, job, n_sim, seed)
}

# The analysis settings from the arguments of the analysis functions, as
# level_change_bf() and trend_change_bf() build them.
design_settings <- function(model, prior_scale = 0.5, prior_scale_slope = prior_scale,
                            theta_shape = c(1, 1), method = c("quadrature", "gibbs", "mc"),
                            iterations = NULL, chains = 4L, interval = c(-0.2, 0.2),
                            interval_slope = interval, direction = c("both", "greater", "less"),
                            proposal_sd = 0.1, rel_tol = 1e-6, warmup = NULL) {
  method <- match.arg(method)
  st <- level_settings(prior_scale, theta_shape, method, iterations, chains, interval,
                       match.arg(direction), proposal_sd, FALSE, rel_tol, warmup)
  if (model == "trend") {
    st$model <- "trend"
    st$prior_scale_slope <- check_positive(prior_scale_slope, "prior_scale_slope")
    st$interval_slope <- check_interval_finite(
      check_interval(interval_slope, "interval_slope"), "interval_slope")
  }
  st
}

check_count <- function(n, name) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 || n != round(n) ||
      n > .Machine$integer.max)
    stopf("`%s` must be a whole number of at least 1", name)
  as.integer(n)
}

check_missing_rate <- function(missing) {
  if (!is.numeric(missing) || length(missing) != 1L || is.na(missing) || missing < 0 ||
      missing >= 1)
    stop("`missing` must be a probability in [0, 1)", call. = FALSE)
  as.double(missing)
}

# The designs' cases: for each its phase (0 baseline, 1 treatment) per
# session, the run of each session, the labels, and (sequential) the looks.
design_layout <- function(phases, model, sequential, min_sessions, max_sessions) {
  several <- is.list(phases)
  cases <- if (several) phases else list(phases)
  if (!length(cases)) stop("`phases` must not be empty", call. = FALSE)
  cases <- lapply(cases, check_phases)
  if (sequential) {
    if (length(cases) > 1L)
      stop("sequential designs are for one series: give one vector of phase lengths",
           call. = FALSE)
    ph <- cases[[1L]]
    last <- length(ph)
    if (is.null(max_sessions)) max_sessions <- ph[[last]]
    max_sessions <- check_count(max_sessions, "max_sessions")
    if (is.null(min_sessions)) min_sessions <- min(3L, max_sessions)
    min_sessions <- check_count(min_sessions, "min_sessions")
    if (min_sessions > max_sessions)
      stopf("`min_sessions` (%d) must not exceed `max_sessions` (%d)", min_sessions,
            max_sessions)
    ph[[last]] <- max_sessions
    cases <- list(check_phases(ph))
  }
  lay <- lapply(cases, function(ph) {
    labels <- rep(names(ph), ph)
    seqn <- phase_sequence(labels, label = "phases")
    # the designs the analysis functions take (check_design's limits)
    if (!tryCatch(is.list(check_design(seqn)), error = function(e) FALSE)) {
      lim <- formals(check_design)
      stopf(paste("`phases` (%s) is no design the analysis takes: AB series and reversal",
                  "designs of at most %d phases of at least %d sessions each"),
            paste(sprintf("%s = %d", names(ph), ph), collapse = ", "), lim$max_phases,
            lim$min_run)
    }
    if (model == "trend" && seqn$reversal)
      stop(paste("the trend model needs one baseline phase followed by one treatment",
                 "phase in every case, not", paste(names(ph), collapse = " ")), call. = FALSE)
    list(lengths = unname(ph), labels = labels, phase = seqn$phase,
         run = rep(seq_along(ph), ph), run_labels = names(ph), phase_labels = seqn$labels,
         reversal = seqn$reversal)
  })
  looks <- NULL
  if (sequential) {
    l <- lay[[1L]]
    if (l$phase[length(l$phase)] != 1L)
      stop("in a sequential design the last phase must be a treatment phase", call. = FALSE)
    n <- length(l$phase)
    looks <- n - max_sessions + seq(min_sessions, max_sessions)
  }
  if (any(vapply(lay, function(l) length(l$lengths), 0L) > max_runs))
    stopf("a case may have at most %d phases", max_runs)
  list(cases = lay, several = several, sequential = sequential, looks = looks,
       phases = phases, min_sessions = min_sessions, max_sessions = max_sessions)
}

# Phase runs per case, each drawing from its own two substreams (the
# innovations and the missing sessions).
max_runs <- 16L

check_phases <- function(ph) {
  nm <- names(ph)
  if (!is.numeric(ph) || !length(ph) || is.null(nm) || anyNA(nm) || any(!nzchar(nm)))
    stop("`phases` must be a named vector of phase lengths, such as c(A = 10, B = 10)",
         call. = FALSE)
  if (anyNA(ph) || any(ph < 1) || any(ph != round(ph)))
    stop("the phase lengths must be whole numbers of at least 1", call. = FALSE)
  if (length(unique(nm)) < 2L)
    stop("`phases` needs a baseline and a treatment phase", call. = FALSE)
  stats::setNames(as.integer(ph), nm)
}

design_grid <- function(effect, theta, slope, model) {
  if (!is.numeric(effect) || !length(effect) || any(!is.finite(effect)))
    stop("`effect` must be finite numbers", call. = FALSE)
  if (!is.numeric(theta) || !length(theta) || anyNA(theta) || any(theta < 0) ||
      any(theta >= 1))
    stop("`theta` must be numbers in [0, 1)", call. = FALSE)
  if (!is.numeric(slope) || !length(slope) || any(!is.finite(slope)))
    stop("`slope` must be finite numbers", call. = FALSE)
  g <- expand.grid(effect = as.double(effect), theta = as.double(theta),
                   slope = as.double(slope), KEEP.OUT.ATTRS = FALSE)
  if (model == "level") g$slope <- NULL
  g
}

# The table row the design counts: the primary test of the analysis.
design_test <- function(test, model, several) {
  if (is.null(test))
    return(if (several) (if (model == "level") "common effect" else "common level & slope")
           else if (model == "level") "effect" else "level & slope")
  if (!is.character(test) || length(test) != 1L)
    stop("`test` must name one row of the analysis' table, such as \"effect\"", call. = FALSE)
  test
}

design_seed <- function(seed) {
  if (is.null(seed)) {
    current_seed()
    return(sample.int(.Machine$integer.max, 1L))
  }
  if (!is.numeric(seed) || length(seed) != 1L || is.na(seed) || seed != round(seed))
    stop("`seed` must be a whole number", call. = FALSE)
  as.integer(seed %% .Machine$integer.max)
}

# The caller's random state as it is now; the function returned puts it
# back: the seed, or when there is none yet, the generator kinds (a seed made
# later then comes from the caller's kind).
keep_random_state <- function() {
  kinds <- RNGkind()
  seed <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    get(".Random.seed", envir = globalenv(), inherits = FALSE)
  function() {
    if (!is.null(seed)) return(restore_seed(seed))
    suppressWarnings(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
    invisible(NULL)
  }
}

# The L'Ecuyer-CMRG states of streams from, ..., to after `seed`: stream 1
# is the first after the seed's own state (one jump per stream, about a
# microsecond each).
design_streams <- function(seed, to, from = 1L) {
  restore <- keep_random_state()
  on.exit(restore())
  set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion", sample.kind = "Rejection")
  s <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  out <- vector("list", to - from + 1L)
  for (i in seq_len(to)) {
    s <- parallel::nextRNGStream(s)
    if (i >= from) out[[i - from + 1L]] <- s
  }
  out
}

# The standard normal innovations and uniforms (missing sessions) of every
# phase run of every case of one simulated series, from its stream: run j of
# case k draws from substreams 2 (max_runs (k - 1) + j) - 1 and 2 (max_runs
# (k - 1) + j), in session order, so that a longer run extends its draws and
# another case or run leaves them as they are.
design_draws <- function(stream, cases) {
  sub <- stream
  at <- 0L
  lapply(seq_along(cases), function(k) {
    l <- cases[[k]]
    u <- v <- numeric(0)
    for (j in seq_along(l$lengths)) {
      want <- 2L * (max_runs * (k - 1L) + j) - 1L
      while (at < want) {
        sub <<- parallel::nextRNGSubStream(sub)
        at <<- at + 1L
      }
      restore_seed(sub)
      u <- c(u, stats::rnorm(l$lengths[j]))
      sub <<- parallel::nextRNGSubStream(sub)
      at <<- at + 1L
      restore_seed(sub)
      v <- c(v, stats::runif(l$lengths[j]))
    }
    list(u = u, v = v)
  })
}

# The simulated series of one case: sigma (d x + d_slope x tc + e) with
# sigma = 1, e the stationary AR(1) of autocorrelation theta driven by the
# innovations u (e_1 = u_1 / sqrt(1 - theta^2)), the sessions with v <
# missing set to NA. tc: the session centred midway between the last
# baseline and the first treatment session.
simulate_case <- function(l, draws, effect, theta, slope = 0, missing = 0) {
  u <- draws$u
  u[1L] <- u[1L] / sqrt(1 - theta^2)
  e <- as.numeric(stats::filter(u, theta, method = "recursive"))
  x <- contrast_of(l$phase)
  y <- effect * x + e
  if (slope != 0) {
    t <- seq_along(y)
    first <- which(l$phase == 1L)[1L]
    y <- y + slope * x * (t - (first - 0.5))
  }
  y[draws$v < missing] <- NA
  y
}

# The series of the analysis from a simulated case: sessions 1, ..., N as
# time points, the design's phase labels.
design_series <- function(l, y)
  build_series(y, l$phase, NULL, "session", "y", l$phase_labels, 1,
               run_labels = if (l$reversal) l$run_labels)

# One simulated series analysed under every setting: log BF10 of the test
# (NA where it cannot be analysed), and for sequential designs the last
# phase's sessions at stopping and the decision (1: H1, -1: H0, 0: none).
design_one <- function(job, stream) {
  des <- job$des
  draws <- design_draws(stream, des$cases)
  # the analyses' own random numbers (gibbs, mc) from the series' stream
  restore_seed(stream)
  g <- job$grid
  S <- nrow(g)
  lbf <- sessions <- decision <- rep(NA_real_, S)
  notes <- character(0)
  lthr <- log(job$threshold)
  for (i in seq_len(S)) {
    sl <- if (is.null(g$slope)) 0 else g$slope[i]
    ys <- Map(function(l, d) simulate_case(l, d, g$effect[i], g$theta[i], sl, job$missing),
              des$cases, draws)
    if (des$several) {
      r <- design_cases_bf(des$cases, ys, job$settings, job$test)
      lbf[i] <- r$log_bf10
      notes <- c(notes, r$note)
      next
    }
    s <- design_series(des$cases[[1L]], ys[[1L]])
    n <- length(s$y)
    looks <- if (des$sequential) des$looks else n
    failed <- NA_character_
    for (k in looks) {
      r <- prefix_fit(s, k, job$settings)
      v <- design_pick(r$bf, job$test)
      if (is.na(v)) {
        failed <- r$note
        next
      }
      if (!is.na(r$note)) notes <- c(notes, r$note)
      lbf[i] <- v
      if (des$sequential) sessions[i] <- k - (n - des$max_sessions)
      decision[i] <- if (v >= lthr) 1 else if (-v >= lthr) -1 else 0
      if (decision[i] != 0) break
    }
    if (is.na(lbf[i])) notes <- c(notes, failed)
  }
  list(lbf = lbf, sessions = sessions, decision = decision, notes = notes)
}

# log BF10 of the row `test` of a table (NA: no table).
design_pick <- function(bf, test) {
  if (is.null(bf)) return(NA_real_)
  v <- bf$log_bf10[bf$test == test]
  if (length(v) != 1L)
    stopf("the analysis' table has no row \"%s\" (its tests: %s)", test,
          paste0("\"", bf$test, "\"", collapse = ", "))
  v
}

# Several cases: the analysis of the cases' series as level_change_bf() or
# trend_change_bf() of their data frames does it; the combined row `test`.
design_cases_bf <- function(cases, ys, st, test) {
  frames <- Map(function(l, y) data.frame(values = y, phase = l$labels, mt = seq_along(y),
                                          stringsAsFactors = FALSE), cases, ys)
  names(frames) <- paste("case", seq_along(frames))
  notes <- character(0)
  res <- tryCatch(withCallingHandlers(
    multi_case_bf(frames, NULL, NULL, NULL, NULL, NULL, 1, st, st$model),
    warning = function(w) {
      notes <<- c(notes, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) conditionMessage(e))
  if (is.character(res)) return(list(log_bf10 = NA_real_, note = res))
  bf <- res$bf[res$bf$case == "combined", , drop = FALSE]
  list(log_bf10 = if (nrow(bf)) design_pick(bf, test) else NA_real_, note = notes)
}

# What a future runs: the simulated series from, ..., to of a chunk
# (list(job, seed, from, to)), each from its own stream, the caller's random
# state kept. The future carries the seed and the range, not the streams'
# states: a few kilobytes more per future cost about 50 ms on a multisession
# plan (measured: 8 futures of 1,250 states of 7 integers each were launched
# 50 ms apart, of 1,250 indices 4 ms apart).
# Its result: the matrices lbf, sessions and decision (one row per series,
# one column per setting) and the notes.
design_chunk <- function(chunk) {
  restore <- keep_random_state()
  on.exit(restore())
  res <- lapply(design_streams(chunk$seed, chunk$to, chunk$from),
                function(s) design_one(chunk$job, s))
  rows <- function(k) do.call(rbind, lapply(res, `[[`, k))
  list(lbf = rows("lbf"), sessions = rows("sessions"), decision = rows("decision"),
       notes = unlist(lapply(res, `[[`, "notes")))
}

# Every simulated series through the future backend (or lapply) in chunks,
# in waves of chunks when a progress bar is shown.
run_design <- function(job, n_sim, seed, progress, chunk_size) {
  # the futures' own seeding (future.seed) moves the caller's state: put it back
  restore <- keep_random_state()
  on.exit(restore(), add = TRUE)
  workers <- if (requireNamespace("future", quietly = TRUE))
    tryCatch(future::nbrOfWorkers(), error = function(e) 1L) else 1L
  if (!is.finite(workers)) workers <- 1L
  if (is.null(chunk_size)) chunk_size <- max(1L, ceiling(n_sim / (4 * workers)))
  chunk_size <- check_count(chunk_size, "chunk_size")
  idx <- split(seq_len(n_sim), ceiling(seq_len(n_sim) / chunk_size))
  work <- lapply(idx, function(i) list(job = job, seed = seed, from = i[1L],
                                       to = i[length(i)]))
  # The futures' function calls the namespace's by name: as a global, a
  # function of the namespace made every future gather the namespace (0.1 s
  # per future, measured on 8 workers).
  run <- function(chunk) asNamespace("Quenby")$design_chunk(chunk)
  environment(run) <- baseenv()
  apply_chunks <- function(w)
    if (requireNamespace("future.apply", quietly = TRUE))
      future.apply::future_lapply(w, run, future.seed = TRUE, future.packages = "Quenby")
    else lapply(w, design_chunk)
  if (!progress) return(apply_chunks(work))
  # with a bar: waves of about one chunk per worker, the bar moved after each
  bar <- utils::txtProgressBar(min = 0, max = n_sim, style = 3)
  on.exit(close(bar), add = TRUE)
  waves <- split(seq_along(work), ceiling(seq_along(work) / max(workers, ceiling(length(work) / 50))))
  out <- list()
  done <- 0L
  for (w in waves) {
    out <- c(out, apply_chunks(work[w]))
    done <- done + sum(lengths(idx[w]))
    utils::setTxtProgressBar(bar, done)
  }
  out
}

# The table of rates per setting from the chunks' results (design_chunk).
design_table <- function(res, job, n_sim, seed) {
  g <- job$grid
  lbf <- do.call(rbind, lapply(res, `[[`, "lbf"))
  sess <- do.call(rbind, lapply(res, `[[`, "sessions"))
  dec <- do.call(rbind, lapply(res, `[[`, "decision"))
  dim(lbf) <- dim(sess) <- dim(dec) <- c(n_sim, nrow(g))
  lthr <- log(job$threshold)
  q <- c(0.05, 0.25, 0.5, 0.75, 0.95)
  rows <- lapply(seq_len(nrow(g)), function(i) {
    v <- lbf[, i]
    ok <- !is.na(v)
    n <- sum(ok)
    h1 <- mean(v[ok] >= lthr)
    h0 <- mean(-v[ok] >= lthr)
    qs <- if (n) stats::quantile(v[ok], q, names = FALSE, type = 7) else rep(NA_real_, 5L)
    r <- data.frame(n_sim = n_sim, n_failed = n_sim - n, p_h1 = h1, p_h0 = h0,
                    p_inconclusive = 1 - h1 - h0, se_h1 = sqrt(h1 * (1 - h1) / n),
                    se_h0 = sqrt(h0 * (1 - h0) / n), log_bf10_q05 = qs[1L],
                    log_bf10_q25 = qs[2L], log_bf10_median = qs[3L], log_bf10_q75 = qs[4L],
                    log_bf10_q95 = qs[5L])
    if (job$des$sequential) {
      s <- sess[ok, i]
      # the wrong hypothesis: H1 where there is no change at all
      null <- g$effect[i] == 0 && (is.null(g$slope) || g$slope[i] == 0)
      r$p_wrong <- if (null) h1 else h0
      r$sessions_mean <- mean(s)
      sq <- stats::quantile(s, c(0.1, 0.5, 0.9), names = FALSE, type = 1)
      r$sessions_q10 <- sq[1L]
      r$sessions_median <- sq[2L]
      r$sessions_q90 <- sq[3L]
    }
    r
  })
  out <- cbind(g, do.call(rbind, rows))
  draws <- data.frame(setting = rep(seq_len(nrow(g)), each = n_sim),
                      sim = rep(seq_len(n_sim), nrow(g)),
                      g[rep(seq_len(nrow(g)), each = n_sim), , drop = FALSE],
                      log_bf10 = as.vector(lbf), row.names = NULL)
  if (job$des$sequential) {
    draws$sessions <- as.vector(sess)
    draws$decision <- as.vector(dec)
    attr(out, "stopping") <- design_stopping(draws, g)
  }
  notes <- unlist(lapply(res, `[[`, "notes"))
  if (length(notes))
    warnf("%d analyses of the simulated series warned or failed; the first: %s",
          length(notes), notes[1L])
  attr(out, "draws") <- draws
  attr(out, "design") <- list(phases = job$des$phases, model = job$settings$model,
                              threshold = job$threshold, missing = job$missing,
                              test = job$test, settings = job$settings, seed = seed,
                              sequential = job$des$sequential,
                              min_sessions = job$des$min_sessions,
                              max_sessions = job$des$max_sessions)
  class(out) <- c("quenby_design", "data.frame")
  out
}

# The distribution of the sessions at stopping: per setting and number of
# sessions, the share of the series stopping there for each decision.
design_stopping <- function(draws, g) {
  d <- draws[!is.na(draws$log_bf10), , drop = FALSE]
  key <- paste(d$setting, d$sessions, d$decision)
  first <- !duplicated(key)
  n <- tabulate(match(key, key[first]), sum(first))
  tot <- tabulate(d$setting, nrow(g))
  out <- data.frame(setting = d$setting[first], d[first, names(g), drop = FALSE],
                    sessions = d$sessions[first],
                    stopped_for = c("H0", "none", "H1")[d$decision[first] + 2L],
                    share = n / tot[d$setting[first]], row.names = NULL)
  out[order(out$setting, out$sessions, out$stopped_for), , drop = FALSE]
}

# The design in words: "an AB design (10 baseline and 10 treatment
# sessions)", "an ABAB design (phases of 5, 5, 5 and 5 sessions)", "a
# multiple-baseline design of 3 cases (14, 14 and 14 sessions; baselines of
# 4, 7 and 10)".
design_words <- function(phases, sequential = FALSE, min_sessions = NULL, max_sessions = NULL) {
  one <- function(ph) {
    kinds <- phase_sequence(rep(names(ph), ph), label = "phases")
    code <- paste(c("A", "B")[kinds$phase[cumsum(ph)] + 1L], collapse = "")
    list(code = code, lengths = unname(ph))
  }
  if (is.list(phases)) {
    cs <- lapply(phases, one)
    n <- vapply(cs, function(c) sum(c$lengths), 0)
    base <- vapply(cs, function(c) c$lengths[1L], 0)
    return(sprintf("a multiple-baseline design of %d cases (%s sessions; baselines of %s)",
                   length(cs), words_list(n), words_list(base)))
  }
  c1 <- one(phases)
  if (sequential) {
    fixed <- c1$lengths[-length(c1$lengths)]
    return(sprintf(paste("a sequential %s design (%s; then from %d to %d sessions of the",
                         "last phase, stopping when a Bayes factor reaches the threshold)"),
                   c1$code, if (c1$code == "AB") sprintf("%d baseline sessions", fixed)
                            else sprintf("first phases of %s sessions", words_list(fixed)),
                   min_sessions, max_sessions))
  }
  if (c1$code == "AB")
    return(sprintf("an AB design (%d baseline and %d treatment sessions)", c1$lengths[1L],
                   c1$lengths[2L]))
  sprintf("%s %s design (phases of %s sessions)",
          if (substr(c1$code, 1L, 1L) == "A") "an" else "a", c1$code, words_list(c1$lengths))
}

# "1", "1 and 2", "1, 2 and 3".
words_list <- function(v) {
  v <- format_nums(v)
  if (length(v) == 1L) return(v)
  paste(paste(v[-length(v)], collapse = ", "), "and", v[length(v)])
}

format_nums <- function(v) vapply(v, format_num, "")

# A rate as a percentage: whole percents, with one decimal below 10% so that
# a rate of 0.005 reads 0.5%, not 0%.
percent <- function(p) {
  v <- 100 * p
  ifelse(is.na(p), "NA", ifelse(v > 0 & v < 9.95 & round(v) != round(v, 1),
                                sprintf("%.1f%%", v), sprintf("%.0f%%", v)))
}

# The analysis in words: model, priors and method.
analysis_words <- function(st) {
  prior <- if (st$model == "level")
    sprintf("a Cauchy prior of scale %s on the standardised change in level",
            format_num(st$prior_scale))
  else sprintf(paste("Cauchy priors of scales %s and %s on the standardised changes in level",
                     "and in slope (per session)"),
               format_num(st$prior_scale), format_num(st$prior_scale_slope))
  method <- switch(st$method,
                   quadrature = "by deterministic integration",
                   gibbs = sprintf("by Gibbs sampling (%d chains of %d sweeps)", st$chains,
                                   st$iterations),
                   mc = sprintf("by Monte Carlo integration (%d draws)", st$iterations))
  sprintf(paste("the Bayes factor for a change in %s with AR(1) errors (%s and a Beta(%s, %s)",
                "prior on the autocorrelation), computed %s with the R package Quenby"),
          if (st$model == "level") "level" else "level and trend", prior,
          format_num(st$theta_shape[1L]), format_num(st$theta_shape[2L]), method)
}

#' A sentence for the methods section
#'
#' Describes a design analysis ([bf_design()]) or a planned number of
#' sessions ([plan_sessions()]) in words to paste into the methods section
#' of a report: the simulated design, the analysis and its priors, and the
#' rates of evidence. `print()` of either result ends with it.
#'
#' @param x Result of [bf_design()] or [plan_sessions()].
#' @return A character string (one paragraph).
#' @examples
#' des <- bf_design(c(A = 8, B = 8), effect = c(0, 1.5), theta = 0.3,
#'                  n_sim = 40, seed = 2, progress = FALSE)
#' design_sentence(des)
#' @export
design_sentence <- function(x) {
  if (inherits(x, "quenby_plan")) return(plan_sentence(x))
  if (!inherits(x, "quenby_design"))
    stop("`x` must be a result of bf_design() or plan_sessions()", call. = FALSE)
  d <- attr(x, "design")
  thr <- format_num(d$threshold)
  th <- unique(x$theta)
  intro <- sprintf(paste(
    "The design was planned by a Bayes factor design analysis (Schonbrodt & Wagenmakers, 2018):",
    "for each setting %s series of %s were simulated with AR(1) errors (autocorrelation %s,",
    "innovation sd 1)%s and analysed with %s."),
    format(x$n_sim[1L], big.mark = ","), design_words(d$phases, d$sequential, d$min_sessions,
                                                       d$max_sessions),
    words_list(th), if (d$missing > 0) sprintf(", each session missing with probability %s",
                                               format_num(d$missing)) else "",
    analysis_words(d$settings))
  what <- if (d$sequential) "stopped with" else "gave"
  rates <- vapply(seq_len(nrow(x)), function(i) {
    eff <- if (is.null(x$slope)) sprintf("d = %s", format_num(x$effect[i]))
           else sprintf("d_level = %s, d_slope = %s", format_num(x$effect[i]),
                        format_num(x$slope[i]))
    extra <- if (d$sequential) sprintf(" after a median of %s sessions of the last phase",
                                       format_num(x$sessions_median[i])) else ""
    sprintf("with %s%s, %s of the series %s BF10 >= %s and %s BF01 >= %s%s", eff,
            if (length(th) > 1L) sprintf(" and theta = %s", format_num(x$theta[i])) else "",
            percent(x$p_h1[i]), what, thr, percent(x$p_h0[i]), thr, extra)
  }, "")
  paste0(intro, " ", toupper(substr(rates[1L], 1L, 1L)), substring(paste(rates, collapse = "; "), 2L),
         ".")
}

#' @export
print.quenby_design <- function(x, digits = 3, ...) {
  # a part of the table (x[, columns]) prints as a data frame
  if (is.null(attr(x, "design")) ||
      !all(c("effect", "theta", "n_sim", "n_failed", "p_h1", "p_h0", "p_inconclusive", "se_h1",
             "se_h0", "log_bf10_median") %in% names(x)) ||
      (isTRUE(attr(x, "design")$sequential) && is.null(x$sessions_median))) {
    print(as.data.frame(unclass(x), stringsAsFactors = FALSE), digits = digits, ...)
    return(invisible(x))
  }
  d <- attr(x, "design")
  thr <- format_num(d$threshold)
  cat(sprintf("Bayes factor design analysis: %s\n", design_words(d$phases, d$sequential,
                                                                 d$min_sessions, d$max_sessions)))
  cat(sprintf("%s model, test \"%s\", threshold %s, %s simulated series per setting\n\n",
              d$model, d$test, thr, format(x$n_sim[1L], big.mark = ",")))
  show <- data.frame(effect = x$effect, stringsAsFactors = FALSE)
  if (!is.null(x$slope)) show$slope <- x$slope
  show$theta <- x$theta
  show[[sprintf("BF10>=%s", thr)]] <- sprintf("%.3f", x$p_h1)
  show[[sprintf("BF01>=%s", thr)]] <- sprintf("%.3f", x$p_h0)
  show$inconclusive <- sprintf("%.3f", x$p_inconclusive)
  show$`median log BF10` <- formatC(x$log_bf10_median, digits = 2L, format = "f")
  if (isTRUE(d$sequential)) {
    show$`mean sessions` <- formatC(x$sessions_mean, digits = 1L, format = "f")
    show$`median sessions` <- x$sessions_median
  }
  if (any(x$n_failed > 0)) show$failed <- x$n_failed
  print(show, row.names = FALSE, right = FALSE)
  # the bound of sqrt(p (1 - p) / n), at p = 1/2: meaningful at rates of 0 and 1 too
  n <- min(x$n_sim - x$n_failed)
  cat(sprintf("Each rate from %s series or more: binomial standard error at most %.3f.\n\n",
              format(n, big.mark = ","), 0.5 / sqrt(n)))
  cat(strwrap(design_sentence(x)), sep = "\n")
  invisible(x)
}

#' @rdname bf_design
#' @param x Result of `bf_design()`.
#' @param type `"evidence"` (the distribution of log BF10 per setting),
#'   `"rates"` (the rates of evidence for H1, for H0 and inconclusive
#'   against the effect) or `"stopping"` (sequential designs: the share of
#'   series stopped for each hypothesis by each session).
#' @export
plot.quenby_design <- function(x, type = c("evidence", "rates", "stopping"), ...) {
  type <- match.arg(type)
  switch(type, evidence = plot_design_evidence(x, ...), rates = plot_design_rates(x, ...),
         stopping = plot_design_stopping(x, ...))
  invisible(x)
}

# Per setting: its label and the quantiles of log BF10 its box shows
# (whiskers at 5% and 95%, box at the quartiles, the median).
design_evidence_boxes <- function(x) {
  lab <- paste0("d = ", format_nums(x$effect))
  if (!is.null(x$slope) && length(unique(x$slope)) > 1L)
    lab <- paste0(lab, "\nslope = ", format_nums(x$slope))
  if (length(unique(x$theta)) > 1L) lab <- paste0(lab, "\ntheta = ", format_nums(x$theta))
  list(labels = lab, stats = rbind(x$log_bf10_q05, x$log_bf10_q25, x$log_bf10_median,
                                   x$log_bf10_q75, x$log_bf10_q95))
}

plot_design_evidence <- function(x, main = "Distribution of log BF10 by setting",
                                 ylab = "log BF10 (natural logarithm)", ...) {
  d <- attr(x, "design")
  b <- design_evidence_boxes(x)
  k <- ncol(b$stats)
  lthr <- log(d$threshold)
  draws <- attr(x, "draws")
  # the boxes, the thresholds and all but the extreme 0.5% on either side
  ylim <- range(b$stats, -lthr, lthr, stats::quantile(draws$log_bf10, c(0.005, 0.995),
                                                      na.rm = TRUE), finite = TRUE)
  op <- graphics::par(mar = pmax(graphics::par("mar"), c(if (grepl("\n", b$labels[1L])) 4 else 0,
                                                         0, 0, 4.5)))
  on.exit(graphics::par(op), add = TRUE)
  graphics::plot(NA, xlim = c(0.5, k + 0.5), ylim = ylim, xaxt = "n", xlab = "", ylab = ylab,
                 main = main, ...)
  evidence_bands(ylim)
  graphics::abline(h = c(-lthr, lthr), col = "firebrick", lty = 2)
  graphics::axis(1, at = seq_len(k), labels = b$labels, padj = 0.5, tick = FALSE)
  for (i in seq_len(k)) {
    v <- draws$log_bf10[draws$setting == i & !is.na(draws$log_bf10)]
    # every series as a point of a light cloud behind the box (spread
    # sideways by the golden-ratio sequence: no random numbers)
    if (length(v))
      graphics::points(i + ((seq_along(v) * 0.618034) %% 1 - 0.5) * 0.4, v, pch = 16,
                       cex = 0.3, col = grDevices::adjustcolor("steelblue", 0.3))
  }
  graphics::bxp(list(stats = b$stats, n = rep(1, k), names = rep("", k)), add = TRUE,
                at = seq_len(k), axes = FALSE, boxwex = 0.5, boxfill = NA, medlwd = 2,
                whisklty = 1)
  graphics::mtext(sprintf("boxes: quartiles and median; whiskers: 5%% and 95%%; dashed: BF = %s",
                          format_num(d$threshold)), side = 3, line = 0.2, cex = 0.75)
}

# The three rates against the effect, one line per theta (and slope).
plot_design_rates <- function(x, main = "Rates of evidence against the effect",
                              xlab = "true effect d", ylab = "rate", ...) {
  d <- attr(x, "design")
  thr <- format_num(d$threshold)
  group <- paste0("theta = ", format_nums(x$theta))
  if (!is.null(x$slope)) group <- paste0(group, ", slope = ", format_nums(x$slope))
  groups <- unique(group)
  graphics::plot(NA, xlim = range(x$effect), ylim = c(0, 1), xlab = xlab, ylab = ylab,
                 main = main, ...)
  graphics::abline(h = c(0, 1), col = "grey80")
  rates <- c("p_h1", "p_h0", "p_inconclusive")
  cols <- c(p_h1 = "firebrick", p_h0 = "steelblue", p_inconclusive = "grey40")
  for (j in seq_along(groups)) {
    r <- x[group == groups[j], ]
    r <- r[order(r$effect), ]
    for (k in rates)
      graphics::lines(r$effect, r[[k]], type = "o", pch = 18 + j, col = cols[[k]], lty = j)
  }
  graphics::legend("right", bty = "n", cex = 0.8,
                   legend = c(sprintf("BF10 >= %s", thr), sprintf("BF01 >= %s", thr),
                              "inconclusive", if (length(groups) > 1L) groups),
                   col = c(cols, rep("black", if (length(groups) > 1L) length(groups) else 0L)),
                   lty = c(1, 1, 1, if (length(groups) > 1L) seq_along(groups)),
                   pch = c(NA, NA, NA, if (length(groups) > 1L) 18 + seq_along(groups)))
}

# For a sequential design: per setting and session of the last phase, the
# share of the series stopped by then for H1 and for H0.
design_stopping_curves <- function(x) {
  st <- attr(x, "stopping")
  if (is.null(st)) stop("type = \"stopping\" needs a sequential design", call. = FALSE)
  d <- attr(x, "design")
  sessions <- seq(d$min_sessions, d$max_sessions)
  do.call(rbind, lapply(unique(st$setting), function(i) {
    r <- st[st$setting == i, ]
    h1 <- vapply(sessions, function(n) sum(r$share[r$stopped_for == "H1" & r$sessions <= n]), 0)
    h0 <- vapply(sessions, function(n) sum(r$share[r$stopped_for == "H0" & r$sessions <= n]), 0)
    data.frame(setting = i, sessions = sessions, stopped_h1 = h1, stopped_h0 = h0)
  }))
}

plot_design_stopping <- function(x, main = "Series stopped by each session",
                                 xlab = "sessions of the last phase",
                                 ylab = "share of series stopped", ...) {
  cur <- design_stopping_curves(x)
  lab <- design_evidence_boxes(x)$labels
  lab <- gsub("\n", ", ", lab)
  settings <- unique(cur$setting)
  graphics::plot(NA, xlim = range(cur$sessions), ylim = c(0, 1), xlab = xlab, ylab = ylab,
                 main = main, ...)
  graphics::abline(h = c(0, 1), col = "grey80")
  for (j in seq_along(settings)) {
    r <- cur[cur$setting == settings[j], ]
    graphics::lines(r$sessions, r$stopped_h1, type = "s", col = j, lwd = 2)
    graphics::lines(r$sessions, r$stopped_h0, type = "s", col = j, lwd = 2, lty = 2)
  }
  graphics::legend("topleft", bty = "n", cex = 0.8,
                   legend = c(lab[settings], "solid: stopped for H1", "dashed: stopped for H0"),
                   col = c(seq_along(settings), "black", "black"),
                   lty = c(rep(1, length(settings)), 1, 2), lwd = 2)
}

#' The number of sessions a study needs
#'
#' Finds the smallest size of a design (sessions per phase, or the number of
#' cases) at which the Bayes factor reaches the evidence threshold for an
#' effect with a wanted probability, and, if asked, for its absence with
#' another: \eqn{P(BF_{10} \ge}{P(BF10 >=} `threshold` \eqn{| d =}{| d =}
#' `effect`) \eqn{\ge}{>=} `p_h1` and \eqn{P(BF_{01} \ge}{P(BF01 >=}
#' `threshold_h0` \eqn{| d = 0) \ge}{| d = 0) >=} `p_h0`. Each candidate size
#' is a [bf_design()] with `effect` and 0, the same `seed` for every size.
#'
#' **Common random numbers.** Every size simulates series \eqn{i} from the
#' same stream, each phase run from its own substream, so that a larger
#' size extends each run's innovations rather than drawing new ones: the
#' innovations of size \eqn{n + 1} are those of size \eqn{n} with one more
#' at the end of every phase run (the AR(1) carries it into the sessions
#' after it). The rates then change with the size by the information the
#' extra sessions bring, not by fresh noise, so they rise nearly
#' monotonically and the search is stable. With `search = "bisection"` (the
#' default) the candidate sizes are halved towards the smallest one that
#' meets both targets (about \eqn{\log_2}{log2} of the number of candidates
#' are evaluated), which assumes the rates rise with the size; `"all"`
#' evaluates every candidate (the curve of the rates against the size, for
#' the plot).
#'
#' Evidence for the absence of an effect grows slowly with the number of
#' sessions (a point null against a Cauchy prior of scale 0.5: BF01 grows
#' about as the square root of the sessions), so the second target often
#' needs a lower `threshold_h0` than the first, or many sessions: `p_h0 =
#' NULL` (the default) plans for the effect alone and reports the rates under
#' \eqn{d = 0} as well.
#'
#' @param effect The effect to detect, a standardised \eqn{d} (see
#'   [bf_design()]); for the trend model the level change.
#' @param theta The autocorrelation assumed.
#' @param p_h1 Wanted probability of BF10 \eqn{\ge}{>=} `threshold` under
#'   `effect`.
#' @param p_h0 Wanted probability of BF01 \eqn{\ge}{>=} `threshold_h0` under
#'   no effect (`NULL`: none).
#' @param threshold,threshold_h0 Evidence thresholds for H1 and for H0.
#' @param design `"AB"` (\eqn{n} baseline and \eqn{n} treatment sessions),
#'   `"ABAB"` (four phases of \eqn{n}), or a function of the size \eqn{n}
#'   returning the `phases` of [bf_design()] (a named vector, or a list of
#'   them for several cases, e.g. a multiple-baseline design of \eqn{n}
#'   cases).
#' @param sizes The candidate sizes \eqn{n}, increasing.
#' @param n_sim Simulated series per size and setting.
#' @param search `"bisection"` or `"all"` (see above).
#' @inheritParams bf_design
#' @return An object of class `quenby_plan`: a list with `size` (the
#'   smallest size meeting the targets, `NA` if none does), `phases` (its
#'   design), `rates` (a data frame, one row per size evaluated: `size`,
#'   `p_h1` under `effect`, `p_h0` under no effect, the misleading rates
#'   `p_h1_null` (BF10 \eqn{\ge}{>=} `threshold` under no effect) and
#'   `p_h0_effect` (BF01 \eqn{\ge}{>=} `threshold_h0` under `effect`), their
#'   binomial standard errors `se_h1`, `se_h0`, and `met`), `design` (the
#'   [bf_design()] result at `size`) and the targets. `print()` shows the
#'   plan and the sentence of [design_sentence()]; `plot()` draws the rates
#'   against the size with the targets.
#' @seealso [bf_design()]
#' @examples
#' plan <- plan_sessions(effect = 2, theta = 0.3, p_h1 = 0.5, threshold = 3,
#'                       sizes = c(4, 8, 12, 16), n_sim = 30, seed = 1,
#'                       progress = FALSE)
#' plan
#' plot(plan)
#' @export
plan_sessions <- function(effect, theta = 0.3, p_h1 = 0.8, p_h0 = NULL, threshold = 10,
                          threshold_h0 = threshold, design = "AB", sizes = 3:40,
                          n_sim = 500, model = c("level", "trend"), ..., missing = 0,
                          search = c("bisection", "all"), seed = NULL,
                          progress = interactive()) {
  model <- match.arg(model)
  search <- match.arg(search)
  if (!is.numeric(effect) || length(effect) != 1L || !is.finite(effect) || effect == 0)
    stop("`effect` must be one non-zero number: the effect to detect", call. = FALSE)
  if (!is.numeric(theta) || length(theta) != 1L)
    stop("`theta` must be one number in [0, 1)", call. = FALSE)
  p_h1 <- check_probability(p_h1, "p_h1")
  if (!is.null(p_h0)) p_h0 <- check_probability(p_h0, "p_h0")
  threshold <- check_positive(threshold, "threshold")
  threshold_h0 <- check_positive(threshold_h0, "threshold_h0")
  if (threshold < 1 || threshold_h0 < 1)
    stop("`threshold` and `threshold_h0` must be at least 1", call. = FALSE)
  phases_of <- plan_design(design)
  if (!is.numeric(sizes) || !length(sizes) || anyNA(sizes) || any(sizes < 1) ||
      any(sizes != round(sizes)) || is.unsorted(sizes, strictly = TRUE))
    stop("`sizes` must be increasing whole numbers of at least 1", call. = FALSE)
  progress <- check_flag(progress, "progress")
  seed <- design_seed(seed)
  evaluated <- list()
  rates_at <- function(i) {
    key <- as.character(sizes[i])
    if (is.null(evaluated[[key]])) {
      des <- bf_design(phases_of(sizes[i]), effect = c(0, effect), theta = theta,
                       n_sim = n_sim, threshold = threshold, model = model, ...,
                       missing = missing, seed = seed, progress = FALSE)
      evaluated[[key]] <<- list(design = des, rates = plan_rates(des, sizes[i], threshold,
                                                                threshold_h0, p_h1, p_h0))
      if (progress) message(sprintf("size %s: P(BF10 >= %s | d = %s) = %.3f, P(BF01 >= %s | d = 0) = %.3f",
                                    format_num(sizes[i]), format_num(threshold),
                                    format_num(effect), evaluated[[key]]$rates$p_h1,
                                    format_num(threshold_h0), evaluated[[key]]$rates$p_h0))
    }
    evaluated[[key]]$rates$met
  }
  found <- NA_integer_
  if (search == "all") {
    met <- vapply(seq_along(sizes), rates_at, NA)
    if (any(met)) found <- which(met)[1L]
  } else if (rates_at(length(sizes))) {
    lo <- 1L
    hi <- length(sizes)
    while (lo < hi) {
      mid <- (lo + hi) %/% 2L
      if (rates_at(mid)) hi <- mid else lo <- mid + 1L
    }
    found <- lo
  }
  rates <- do.call(rbind, lapply(evaluated, `[[`, "rates"))
  rates <- rates[order(rates$size), , drop = FALSE]
  rownames(rates) <- NULL
  size <- if (is.na(found)) NA_real_ else sizes[found]
  pick <- if (is.na(found)) as.character(sizes[length(sizes)]) else as.character(size)
  structure(list(size = size, phases = if (!is.na(found)) phases_of(size), rates = rates,
                 design = evaluated[[pick]]$design, effect = effect, theta = theta,
                 p_h1 = p_h1, p_h0 = p_h0, threshold = threshold, threshold_h0 = threshold_h0,
                 n_sim = n_sim, sizes = sizes, search = search, seed = seed,
                 design_kind = if (is.character(design)) design else "custom",
                 phases_of = phases_of),
            class = "quenby_plan")
}

check_probability <- function(p, name) {
  if (!is.numeric(p) || length(p) != 1L || is.na(p) || p <= 0 || p >= 1)
    stopf("`%s` must be a probability between 0 and 1", name)
  as.double(p)
}

# The design of size n: n sessions per phase of AB or ABAB, or the user's
# function of n.
plan_design <- function(design) {
  if (is.function(design)) return(design)
  if (identical(design, "AB")) return(function(n) c(A = n, B = n))
  if (identical(design, "ABAB")) return(function(n) c(A = n, B = n, A = n, B = n))
  stop("`design` must be \"AB\", \"ABAB\" or a function of the size returning the phases",
       call. = FALSE)
}

# The rates of one size from its design analysis (settings: d = 0, then the
# effect), at the two thresholds, and whether they meet the targets.
plan_rates <- function(des, size, threshold, threshold_h0, p_h1, p_h0) {
  dr <- attr(des, "draws")
  at <- function(i) {
    v <- dr$log_bf10[dr$setting == i]
    v[!is.na(v)]
  }
  null <- at(1L)
  eff <- at(2L)
  r1 <- mean(eff >= log(threshold))
  r0 <- mean(-null >= log(threshold_h0))
  data.frame(size = size, p_h1 = r1, p_h0 = r0, p_h1_null = mean(null >= log(threshold)),
             p_h0_effect = mean(-eff >= log(threshold_h0)),
             se_h1 = sqrt(r1 * (1 - r1) / length(eff)), se_h0 = sqrt(r0 * (1 - r0) / length(null)),
             met = r1 >= p_h1 && (is.null(p_h0) || r0 >= p_h0))
}

plan_sentence <- function(x) {
  st <- attr(x$design, "design")
  what <- if (x$design_kind %in% c("AB", "ABAB")) "number of sessions per phase" else "size"
  h0 <- if (!is.null(x$p_h0))
    sprintf(" and BF01 >= %s in at least %s of the series without an effect",
            format_num(x$threshold_h0), percent(x$p_h0))
  else ""
  row <- if (is.na(x$size)) NULL else x$rates[x$rates$size == x$size, ]
  sims <- sprintf(paste("series simulated for each candidate %s from the model of the analysis",
                        "(AR(1) errors with autocorrelation %s and innovation sd 1%s; the",
                        "candidate sizes shared their simulated innovations)"), what,
                  format_num(x$theta), if (st$missing > 0)
                    sprintf(", each session missing with probability %s", format_num(st$missing))
                  else "")
  if (is.na(x$size))
    return(sprintf(paste("No %s up to %s gave BF10 >= %s in at least %s of the series with a",
                         "true effect d = %s%s, in %s %s %s analysed with %s."),
                   what, format_num(max(x$sizes)), format_num(x$threshold), percent(x$p_h1),
                   format_num(x$effect), h0, format(x$n_sim, big.mark = ","), sims,
                   "and", analysis_words(st$settings)))
  got <- sprintf("%s%s", percent(row$p_h1),
                 if (!is.null(x$p_h0)) sprintf(" and %s", percent(row$p_h0)) else "")
  sprintf(paste("We chose %s as the smallest %s for which the Bayes factor reached BF10 >= %s",
                "in at least %s of the series with a true effect d = %s%s (it did in %s), in a",
                "Bayes factor design analysis (Schonbrodt & Wagenmakers, 2018) of %s %s,",
                "analysed with %s. Without an effect %s of these series gave BF10 >= %s",
                "(misleading evidence) and %s gave BF01 >= %s."),
          design_words(x$phases), what, format_num(x$threshold), percent(x$p_h1),
          format_num(x$effect), h0, got, format(x$n_sim, big.mark = ","), sims,
          analysis_words(st$settings), percent(row$p_h1_null), format_num(x$threshold),
          percent(row$p_h0), format_num(x$threshold_h0))
}

#' @export
print.quenby_plan <- function(x, ...) {
  what <- if (x$design_kind %in% c("AB", "ABAB")) "number of sessions per phase" else "size"
  if (is.na(x$size)) cat(sprintf("No %s up to %s meets the targets.\n", what,
                                 format_num(max(x$sizes))))
  else cat(sprintf("Smallest %s meeting the targets: %s, %s\n", what, format_num(x$size),
                   design_words(x$phases)))
  cat(sprintf("Targets: P(BF10 >= %s | d = %s) >= %s%s; %s series per size and setting, theta = %s\n\n",
              format_num(x$threshold), format_num(x$effect), format_num(x$p_h1),
              if (is.null(x$p_h0)) "" else sprintf(", P(BF01 >= %s | d = 0) >= %s",
                                                   format_num(x$threshold_h0),
                                                   format_num(x$p_h0)),
              format(x$n_sim, big.mark = ","), format_num(x$theta)))
  r <- x$rates
  show <- data.frame(size = format_nums(r$size), stringsAsFactors = FALSE)
  show[[sprintf("BF10>=%s|d=%s", format_num(x$threshold), format_num(x$effect))]] <-
    sprintf("%.3f", r$p_h1)
  show[[sprintf("BF01>=%s|d=0", format_num(x$threshold_h0))]] <- sprintf("%.3f", r$p_h0)
  show[[sprintf("BF10>=%s|d=0", format_num(x$threshold))]] <- sprintf("%.3f", r$p_h1_null)
  show$met <- ifelse(r$met, "yes", "no")
  print(show, row.names = FALSE, right = FALSE)
  cat("\n")
  cat(strwrap(plan_sentence(x)), sep = "\n")
  invisible(x)
}

#' @rdname plan_sessions
#' @param x Result of `plan_sessions()`.
#' @param main,xlab,ylab The plot's title and axis labels.
#' @export
plot.quenby_plan <- function(x, main = "Rates of evidence against the size of the design",
                             xlab = NULL, ylab = "rate", ...) {
  r <- x$rates
  if (is.null(xlab))
    xlab <- if (x$design_kind %in% c("AB", "ABAB")) "sessions per phase" else "size"
  # room above 1 for the legend
  graphics::plot(NA, xlim = range(r$size), ylim = c(0, 1.28), xlab = xlab, ylab = ylab,
                 main = main, yaxt = "n", ...)
  graphics::axis(2, at = seq(0, 1, 0.2))
  graphics::abline(h = c(0, 1), col = "grey85")
  lab1 <- sprintf("BF10 >= %s | d = %s", format_num(x$threshold), format_num(x$effect))
  lab0 <- sprintf("BF01 >= %s | d = 0", format_num(x$threshold_h0))
  labm <- sprintf("BF10 >= %s | d = 0", format_num(x$threshold))
  graphics::lines(r$size, r$p_h1, type = "o", pch = 19, col = "firebrick", lwd = 2)
  graphics::lines(r$size, r$p_h0, type = "o", pch = 17, col = "steelblue", lwd = 2)
  graphics::lines(r$size, r$p_h1_null, type = "o", pch = 1, col = "grey40", lty = 3)
  graphics::abline(h = x$p_h1, col = "firebrick", lty = 2)
  if (!is.null(x$p_h0)) graphics::abline(h = x$p_h0, col = "steelblue", lty = 2)
  if (!is.na(x$size)) {
    graphics::abline(v = x$size, col = "grey30", lty = 2)
    graphics::mtext(sprintf("plan: %s", format_num(x$size)), side = 3, at = x$size,
                    line = 0.2, cex = 0.8)
  }
  graphics::legend("top", bty = "n", cex = 0.8, ncol = 2L,
                   legend = c(lab1, lab0, labm, "targets"),
                   col = c("firebrick", "steelblue", "grey40", "black"),
                   lty = c(1, 1, 3, 2), pch = c(19, 17, 1, NA))
  invisible(x)
}
