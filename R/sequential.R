# Sequential monitoring: the Bayes factors of an analysis after each session,
# each computed from the series up to that session with the analysis' own
# settings.

#' Bayes factors session by session
#'
#' Recomputes every Bayes factor of an analysis after each session: the
#' series up to and including session \eqn{k} is analysed with the fit's own
#' model, method, priors and accuracy, for every \eqn{k} from the first
#' treatment session (`from = "treatment"`) or from the first session
#' (`from = "start"`) to the last. With the default quadrature method each
#' row equals the analysis of that part of the series (the same integrals to
#' the same `rel_tol`); with `"gibbs"` and `"mc"` each session is a new
#' sampling run from the current random state.
#'
#' A session whose part of the series cannot be analysed yet (fewer than 2
#' observed values in a phase, fewer than 5 for the trend model) keeps its
#' rows with `NA` and the reason in `note`. A reversal design (ABAB) is
#' followed through all its phases (the phase in progress may have fewer
#' sessions than the 3 the analysis functions ask of every phase of a
#' reversal design in the data they are given); for several cases ([quenby_designs]) the
#' sessions are those of the whole study (the union of the cases' time
#' points): at each session every case enters with its observations up to
#' that time, the cases not yet analysable (still in baseline) are left out,
#' as they carry no information on the effect, and the combined rows
#' ("every case", "common effect") are those of the cases analysed; a
#' session at which no case can be analysed yet has no rows.
#'
#' @param fit Result of [level_change_bf()] or [trend_change_bf()] (one
#'   series, or several cases).
#' @param from `"treatment"` (the default): from the first treatment
#'   session on; `"start"`: from the first session.
#' @param progress `TRUE` or `FALSE`: show a text progress bar over the
#'   sessions (default: in interactive sessions).
#' @return A data frame of class `quenby_sequential`, one row per session and
#'   test: `session` (the number of the session in the series, or for
#'   several cases its time point), `time` (the session's time point as
#'   given), `phase` (its phase label), `treatment_sessions` (treatment
#'   sessions up to it, missing ones included), for several cases `cases`
#'   (the number of cases analysed) and `case`, then the columns of the fit's
#'   table (`test`, `h1`, `h0`, `log_bf10`, `bf10`, `bf01`, `se_log_bf`,
#'   `kind`) and `note`. Its `plot()` draws log BF10 against the sessions'
#'   time points (as given: numbers, dates) with the evidence bands of
#'   [bf_evidence()] and a dashed line at every phase change.
#' @seealso [bf_design()] to plan a sequential design before the study.
#' @examples
#' fit <- level_change_bf(score ~ phase, data = quenby_example, time = "time")
#' seq_bf <- bf_sequential(fit)
#' seq_bf
#' plot(seq_bf)
#' @export
bf_sequential <- function(fit, from = c("treatment", "start"), progress = interactive()) {
  from <- match.arg(from)
  progress <- check_flag(progress, "progress")
  if (inherits(fit, "quenby_cases")) return(sequential_cases(fit, from, progress))
  if (!inherits(fit, "quenby_fit"))
    stop("`fit` must be a result of level_change_bf() or trend_change_bf()", call. = FALSE)
  s <- fit$series
  st <- fit$settings
  st$progress <- FALSE
  n <- length(s$y)
  first <- if (from == "start") 1L else which(s$phase == 1L)[1L]
  ks <- first:n
  tests <- fit$bf
  pr <- new_progress(progress, length(ks))
  on.exit(pr$close(), add = TRUE)
  rows <- lapply(ks, function(k) {
    res <- prefix_fit(s, k, st)
    pr$advance(1L)
    bf <- if (is.null(res$bf)) na_bf_rows(tests) else res$bf
    cbind(session = k, time = s$time_values[rep(k, nrow(bf))],
          phase = session_labels(s)[k], treatment_sessions = sum(s$phase[seq_len(k)] == 1L),
          bf, note = res$note, stringsAsFactors = FALSE)
  })
  sequential_table(rows, fit, primary_test(fit))
}

# The series s cut after observation k: the same time origin and time unit,
# the phase boundaries that lie before observation k.
prefix_series <- function(s, k) {
  keep <- seq_len(k)
  p <- s
  for (f in c("y", "phase", "time", "time_values", "units")) p[[f]] <- s[[f]][keep]
  p$boundaries <- s$boundaries[s$boundaries < s$units[k]]
  p$boundary <- p$boundaries[1L]
  if (!is.null(s$run_labels)) p$run_labels <- s$run_labels[seq_len(length(p$boundaries) + 1L)]
  p
}

# The analysis of the first k observations of s with settings st: its Bayes
# factor table (NULL where it cannot be analysed) and a note (the reason, or
# the cautions of the run; NA when there is none).
prefix_fit <- function(s, k, st) {
  p <- prefix_series(s, k)
  minimum <- if (st$model == "trend") 5L else 2L
  obs <- !is.na(p$y)
  counts <- tabulate(p$phase[obs] + 1L, 2L)
  if (counts[2L] < 2L)
    return(list(bf = NULL, note = sprintf("the %s phase has fewer than 2 observed values",
                                          s$labels[2L])))
  if (counts[1L] < 2L)
    return(list(bf = NULL, note = sprintf("the %s phase has fewer than 2 observed values",
                                          s$labels[1L])))
  if (sum(counts) < minimum)
    return(list(bf = NULL, note = sprintf("the %s model needs at least %d observed values",
                                          st$model, minimum)))
  notes <- character(0)
  fit <- tryCatch(withCallingHandlers({
    check_variation(p, st$model)
    if (st$model == "trend") fit_trend(p, st) else fit_level(p, st)
  }, warning = function(w) {
    notes <<- c(notes, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) conditionMessage(e))
  if (is.character(fit)) return(list(bf = NULL, note = fit))
  list(bf = fit$bf, note = if (length(notes)) paste(unique(notes), collapse = "; ")
                           else NA_character_)
}

# The rows of a table like `tests` with every number NA.
na_bf_rows <- function(tests) {
  out <- tests
  for (k in c("log_bf10", "bf10", "bf01", "se_log_bf")) out[[k]] <- NA_real_
  out
}

# The phase label of every observation (the run's own label in a reversal
# design, such as "A2").
session_labels <- function(s) {
  if (is.null(s$run_labels)) return(s$labels[s$phase + 1L])
  run <- cumsum(c(1L, diff(s$phase) != 0L))
  s$run_labels[run]
}

sequential_table <- function(rows, fit, primary) {
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  attr(out, "model") <- fit$settings$model
  attr(out, "method") <- fit$settings$method
  attr(out, "primary") <- primary
  attr(out, "time_name") <- if (inherits(fit, "quenby_cases")) "session"
                            else fit$series$time_name
  class(out) <- c("quenby_sequential", "data.frame")
  out
}

# Several cases: at every time point of the study from the first treatment
# session of any case (or from the start), each case up to that time, the
# cases that can be analysed combined as the fit combines them.
sequential_cases <- function(fit, from, progress) {
  st <- fit$settings
  st$progress <- FALSE
  series <- lapply(fit$fits[!vapply(fit$fits, is.character, NA)], `[[`, "series")
  if (!length(series)) stop("the fit has no case that could be analysed", call. = FALSE)
  times <- sort(unique(unlist(lapply(series, `[[`, "time"))))
  starts <- vapply(series, function(s) s$time[which(s$phase == 1L)[1L]], 0)
  ts <- if (from == "start") times else times[times >= min(starts)]
  pr <- new_progress(progress, length(ts))
  on.exit(pr$close(), add = TRUE)
  rows <- lapply(ts, function(t) {
    pr$advance(1L)
    parts <- lapply(series, function(s) {
      k <- sum(s$time <= t)
      if (k == 0L) return(NULL)
      p <- prefix_series(s, k)
      counts <- tabulate(p$phase[!is.na(p$y)] + 1L, 2L)
      if (any(counts < 2L) || (st$model == "trend" && sum(counts) < 5L)) return(NULL)
      ok <- tryCatch({
        check_variation(p, st$model)
        TRUE
      }, error = function(e) FALSE)
      if (ok) p
    })
    parts <- parts[!vapply(parts, is.null, NA)]
    if (!length(parts)) return(NULL)
    res <- multi_case_bf(lapply(parts, series_frame), NULL, NULL, NULL, NULL, NULL,
                         time_unit_of(parts[[1L]]), st, st$model)
    bf <- res$bf
    cbind(session = t, time = t, phase = NA_character_,
          treatment_sessions = sum(vapply(series, function(s) sum(s$phase == 1L & s$time <= t), 0L)),
          cases = length(parts), bf, stringsAsFactors = FALSE)
  })
  rows <- rows[!vapply(rows, is.null, NA)]
  if (!length(rows)) stop("no session has a case with both phases observed", call. = FALSE)
  out <- sequential_table(rows, fit, if (st$model == "level") "common effect"
                                     else "common level & slope")
  out$phase <- NULL
  out
}

# A series as the data frame the several-case analysis reads (values,
# phase labels, session), so that its cases are analysed as given.
series_frame <- function(s)
  data.frame(values = s$y, phase = session_labels(s), mt = s$time_values,
             stringsAsFactors = FALSE)

# The time unit of a series as the analysis functions take it: its name for
# the named units of dates and date-times, else its value.
time_unit_of <- function(s)
  if (s$time_unit_label %in% names(time_unit_seconds)) s$time_unit_label else s$time_unit

#' @export
print.quenby_sequential <- function(x, test = attr(x, "primary"), digits = 3, ...) {
  if (!all(c("session", "test", "log_bf10", "bf10") %in% names(x))) {
    print(as.data.frame(unclass(x), stringsAsFactors = FALSE), digits = digits, ...)
    return(invisible(x))
  }
  tab <- x[x$test %in% test | is.na(x$test), , drop = FALSE]
  if ("case" %in% names(tab)) tab <- tab[tab$case %in% "combined", , drop = FALSE]
  cat(sprintf("Bayes factors session by session (%s model, %s method): %s\n",
              attr(x, "model"), attr(x, "method"), paste0("\"", test, "\"", collapse = ", ")))
  show <- data.frame(session = tab$session, treatment = tab$treatment_sessions,
                     stringsAsFactors = FALSE)
  if ("cases" %in% names(tab)) show$cases <- tab$cases
  if (length(test) > 1L) show$test <- tab$test
  show$`log BF10` <- formatC(tab$log_bf10, digits = 2L, format = "f")
  show$BF10 <- fmt_bf(tab$bf10)
  show$evidence <- evidence_short(tab$log_bf10)
  print(show, row.names = FALSE, right = FALSE)
  # the notes once each, with the sessions they belong to
  note <- if ("note" %in% names(tab)) tab$note else rep(NA_character_, nrow(tab))
  for (n in unique(stats::na.omit(note)))
    cat(sprintf("Session%s %s: %s\n", if (sum(note %in% n) > 1L) "s" else "",
                session_ranges(unique(tab$session[note %in% n])), n))
  cat(evidence_scale_note, "\n", sep = "")
  invisible(x)
}

# Increasing sessions as "1-21, 25, 30-32".
session_ranges <- function(v) {
  v <- sort(unique(v))
  run <- cumsum(c(1, diff(v) != 1))
  paste(vapply(split(v, run), function(r)
    if (length(r) > 1L) paste0(format_num(r[1L]), "-", format_num(r[length(r)]))
    else format_num(r), ""), collapse = ", ")
}

#' @rdname bf_sequential
#' @param x Result of `bf_sequential()`.
#' @param test The tests to draw (rows of the table; default the primary
#'   test of the analysis).
#' @param ... Further graphical parameters of [graphics::plot()].
#' @export
plot.quenby_sequential <- function(x, test = attr(x, "primary"), ...) {
  tab <- sequential_lines(x, test)
  args <- list(...)
  ylim <- range(tab$log_bf10, log(c(1 / 10, 10)), finite = TRUE)
  # the time axis of the analysis: its time points as given (dates as dates)
  defaults <- list(xlab = if (is.null(tab$cases)) attr(x, "time_name") else "session of the study",
                   ylab = "log BF10 (natural logarithm)",
                   main = "Bayes factor after each session")
  op <- graphics::par(mar = pmax(graphics::par("mar"), c(0, 0, 0, 4.5)))
  on.exit(graphics::par(op), add = TRUE)
  do.call(graphics::plot, c(list(range(tab$time), range(ylim), type = "n"),
                            utils::modifyList(defaults, args)))
  evidence_bands(ylim)
  v <- sequential_vlines(x)
  if (length(v)) graphics::abline(v = v, lty = 2, col = "grey40")
  tests <- unique(tab$test)
  for (i in seq_along(tests)) {
    r <- tab[tab$test == tests[i], ]
    graphics::lines(r$time, r$log_bf10, type = "o", pch = 19, cex = 0.6, col = i, lty = i)
  }
  if (length(tests) > 1L)
    graphics::legend("topleft", legend = tests, col = seq_along(tests), lty = seq_along(tests),
                     pch = 19, bty = "n", cex = 0.8)
  invisible(x)
}

# The rows plot.quenby_sequential draws: the tests asked for (the combined
# rows for several cases) with a finite log BF10.
sequential_lines <- function(x, test) {
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  if ("case" %in% names(tab)) tab <- tab[tab$case %in% "combined", , drop = FALSE]
  unknown <- setdiff(test, tab$test)
  if (length(unknown))
    stopf("no test %s in the table (its tests: %s)", paste0("\"", unknown, "\"", collapse = ", "),
          paste0("\"", unique(stats::na.omit(tab$test)), "\"", collapse = ", "))
  tab <- tab[tab$test %in% test & is.finite(tab$log_bf10), , drop = FALSE]
  if (!nrow(tab)) stop("no session has a Bayes factor to draw", call. = FALSE)
  tab
}

# Where the plot marks a phase change of a single series (a dashed line
# midway between the time points of the sessions on either side).
sequential_vlines <- function(x) {
  if (is.null(x$phase)) return(numeric(0))
  one <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  one <- one[!duplicated(one$session), c("time", "phase")]
  change <- which(one$phase[-1L] != one$phase[-nrow(one)])
  t <- as.double(one$time)
  (t[change] + t[change + 1L]) / 2
}

# The evidence bounds of bf_evidence() (BF10 = 1/100 to 100) as shaded bands
# and dotted lines across the plot, labelled on the right by their BF10.
evidence_bands <- function(ylim) {
  bounds <- c(1 / 100, 1 / 30, 1 / 10, 1 / 3, 3, 10, 30, 100)
  labels <- c("1/100", "1/30", "1/10", "1/3", "3", "10", "30", "100")
  usr <- graphics::par("usr")
  lb <- log(bounds)
  # inconclusive (BF between 1/3 and 3) lightest, darker with the evidence
  edges <- c(usr[3L], lb, usr[4L])
  level <- c(5, 4, 3, 2, 1, 2, 3, 4, 5)
  cols <- c("#ffffff", "#f2f2f2", "#e6e6e6", "#dadada", "#cecece")
  for (i in seq_along(level)) {
    lo <- max(edges[i], usr[3L])
    hi <- min(edges[i + 1L], usr[4L])
    if (hi > lo) graphics::rect(usr[1L], lo, usr[2L], hi, col = cols[level[i]], border = NA)
  }
  inside <- lb >= usr[3L] & lb <= usr[4L]
  graphics::abline(h = 0, col = "grey50")
  graphics::abline(h = lb[inside], lty = 3, col = "grey60")
  graphics::axis(4, at = c(lb[inside], 0), labels = c(labels[inside], "1"), las = 1,
                 cex.axis = 0.75)
  graphics::mtext("BF10 (bands: evidence categories, Lee & Wagenmakers 2013)", side = 4, line = 3,
                  cex = 0.75)
  graphics::box()
  invisible(NULL)
}
