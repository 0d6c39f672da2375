#' Bayes factors for many series
#'
#' Analyses several series, for example the cases of a multiple-baseline
#' design, with [level_change_bf()] or [trend_change_bf()], and collects the
#' Bayes factors in one data frame. The cases run through
#' [future.apply::future_lapply()] when the future.apply package is
#' installed, so the user's [future::plan()] decides whether they run
#' sequentially, on local cores or on a cluster; otherwise one after the
#' other.
#'
#' Case `i` runs after `set.seed(seeds[i])` under the random number
#' generator kinds of the calling session, so its result does not depend on
#' the plan and equals a single call of the analysis function after the same
#' `set.seed()`.
#'
#' @param series A list of series, each a list with `before`, `after` and
#'   optionally `time` (or two unnamed numeric vectors), or a data frame
#'   (with `formula`); or one data frame holding all cases, with the case
#'   identifier in column `case`.
#' @param model `"level"` ([level_change_bf()]) or `"trend"`
#'   ([trend_change_bf()]).
#' @param formula `outcome ~ phase` for data frames.
#' @param case Name of the case column when `series` is one data frame.
#' @param time Name of the time column of the data frames (optional).
#' @param seeds One seed per case, or a single number `s`, giving the seeds
#'   `s, s + 1, ...`.
#' @param ... Further arguments of the analysis function (priors, `method`,
#'   `iterations`, `chains`, ...).
#' @param keep_fits `TRUE` to keep the fitted objects (attribute `"fits"`);
#'   by default only the tables are returned, which keeps the result small.
#' @param chunk_size Number of cases per future (default: the cases spread
#'   over about four chunks per worker), so that a parallel plan pays its
#'   overhead once per chunk rather than once per case.
#' @return A data frame with one row per case and test: `case`, `seed`, and
#'   the columns of the Bayes factor table (`test`, `h1`, `h0`, `log_bf10`,
#'   `bf10`, `bf01`, `se_log_bf`, `kind`) and `error`: for a case that could
#'   not be analysed, one row with its error message (the others run on; a
#'   warning names the failed cases). With `keep_fits = TRUE` the fitted
#'   objects are in its attribute `"fits"`.
#' @examples
#' d <- quenby_example
#' two <- list(a = list(before = d$score[1:20], after = d$score[21:40]),
#'             b = list(before = d$score[1:15], after = d$score[16:40]))
#' bf_many_series(two, method = "mc", iterations = 200)
#' @export
bf_many_series <- function(series, model = c("level", "trend"), formula = NULL,
                           case = NULL, time = NULL, seeds = 1L, ...,
                           keep_fits = FALSE, chunk_size = NULL) {
  model <- match.arg(model)
  keep_fits <- check_flag(keep_fits, "keep_fits")
  if (is.data.frame(series)) {
    if (is.null(case) || !case %in% names(series))
      stop("with one data frame give the name of its case column in `case`",
           call. = FALSE)
    ids <- series[[case]]
    series <- split(series, factor(ids, levels = unique(ids)))
  }
  if (!is.list(series) || !length(series))
    stop("`series` must be a non-empty list of series or a data frame", call. = FALSE)
  n <- length(series)
  names_ <- if (is.null(names(series))) as.character(seq_len(n)) else names(series)
  if (!is.numeric(seeds) || anyNA(seeds) || !(length(seeds) %in% c(1L, n)))
    stop("`seeds` must be one number or one number per series", call. = FALSE)
  if (length(seeds) == 1L) seeds <- seeds + seq_len(n) - 1L
  # by name: with the function itself among the globals the same run took
  # 2.3 s instead of 1.6 s (1,000 series of 20, 4 multisession workers)
  fun <- if (model == "level") "level_change_bf" else "trend_change_bf"
  args <- list(...)
  args$progress <- FALSE
  chunks <- many_chunks(n, chunk_size)
  # Each future carries its own cases and seeds only, and a worker whose
  # environment holds nothing else (a closure over this frame would ship
  # every series to every worker).
  work <- lapply(chunks, function(idx) list(series = series[idx], seeds = seeds[idx]))
  run_chunk <- many_worker(fun, args, formula, time, keep_fits, RNGkind())
  parts <- if (requireNamespace("future.apply", quietly = TRUE)) {
    # future.seed = TRUE keeps the futures' own RNG bookkeeping quiet; each
    # case then sets its own seed, so the plan does not change the results.
    future.apply::future_lapply(work, run_chunk, future.seed = TRUE,
                                future.packages = "Quenby")
  } else {
    lapply(work, run_chunk)
  }
  res <- do.call(c, parts)
  errors <- vapply(res, `[[`, "", "error", USE.NAMES = FALSE)
  failed <- which(!is.na(errors))
  if (length(failed))
    warnf("%d of %d series could not be analysed: %s", length(failed), n,
          paste(sprintf("%s (%s)", names_[failed], errors[failed]), collapse = "; "))
  # One table from the columns of all cases (a failed case: one row of NA
  # with its message).
  tables <- lapply(res, function(r) if (is.null(r$bf)) many_failed_row() else r$bf)
  rows <- vapply(tables, nrow, 0L)
  cols <- unique(unlist(lapply(tables, names)))
  column <- function(k) unlist(lapply(tables, function(t)
    if (is.null(t[[k]])) rep(NA, nrow(t)) else t[[k]]), use.names = FALSE)
  out <- c(list(case = rep(names_, rows), seed = rep(seeds, rows)),
           stats::setNames(lapply(cols, column), cols),
           list(error = rep(errors, rows)))
  out <- structure(out, class = "data.frame", row.names = .set_row_names(sum(rows)))
  if (keep_fits) attr(out, "fits") <- stats::setNames(lapply(res, `[[`, "fit"), names_)
  out
}

# The function a future runs on a chunk (list(series, seeds)): each case's
# table, or its error message, so that one bad case does not stop the rest.
many_worker <- function(fun, args, formula, time, keep_fits, kinds) {
  one <- function(s, seed) {
    set.seed(seed, kind = kinds[1L], normal.kind = kinds[2L], sample.kind = kinds[3L])
    call_args <- if (is.data.frame(s)) {
      if (is.null(formula)) stop("data frames need `formula`", call. = FALSE)
      c(list(formula, data = s, time = time), args)
    } else if (is.list(s) && all(c("before", "after") %in% names(s))) {
      c(s[intersect(names(s), c("before", "after", "time"))], args)
    } else if (is.list(s) && length(s) == 2L && is.null(names(s))) {
      c(list(before = s[[1L]], after = s[[2L]]), args)
    } else {
      stop("each series must be a list with `before` and `after` or a data frame",
           call. = FALSE)
    }
    do.call(fun, call_args, envir = asNamespace("Quenby"))
  }
  function(chunk) lapply(seq_along(chunk$series), function(i) {
    fit <- tryCatch(one(chunk$series[[i]], chunk$seeds[i]),
                    error = function(e) conditionMessage(e))
    if (is.character(fit)) return(list(bf = NULL, error = fit, fit = NULL))
    list(bf = fit$bf, error = NA_character_, fit = if (keep_fits) fit)
  })
}

# The Bayes-factor columns of a case that could not be analysed.
many_failed_row <- function()
  data.frame(test = NA_character_, h1 = NA_character_, h0 = NA_character_,
             log_bf10 = NA_real_, bf10 = NA_real_, bf01 = NA_real_, se_log_bf = NA_real_,
             kind = NA_character_, stringsAsFactors = FALSE)

# The case indices in consecutive chunks: about four per worker of the
# current plan, so that uneven cases still balance.
many_chunks <- function(n, chunk_size = NULL) {
  if (is.null(chunk_size)) {
    workers <- if (requireNamespace("future", quietly = TRUE))
      tryCatch(future::nbrOfWorkers(), error = function(e) 1L) else 1L
    if (!is.finite(workers)) workers <- 1L
    chunk_size <- max(1L, ceiling(n / (4 * workers)))
  }
  if (!is.numeric(chunk_size) || length(chunk_size) != 1L || is.na(chunk_size) ||
      chunk_size < 1)
    stop("`chunk_size` must be a whole number of at least 1", call. = FALSE)
  split(seq_len(n), ceiling(seq_len(n) / chunk_size))
}
