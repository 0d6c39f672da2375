# What researchers report beside a Bayes factor: a table of each phase and
# the non-overlap indices of single-case research.

# The phase run (1, 2, ...) of every observation of a series: a new run
# starts wherever the phase changes.
phase_runs <- function(s) cumsum(c(1L, diff(s$phase) != 0L))

# The label of every phase run: the run labels of a reversal design
# ("A1", "B1", ...) or, for one AB pair, the two phase labels.
run_labels_of <- function(s) {
  if (!is.null(s$run_labels)) return(s$run_labels)
  run <- phase_runs(s)
  s$labels[s$phase[!duplicated(run)] + 1L]
}

# The fits of a result: one named fit, or the cases that could be analysed.
fits_of <- function(fit, what) {
  if (inherits(fit, "quenby_cases")) {
    ok <- Filter(function(f) !is.character(f), fit$fits)
    if (!length(ok)) stopf("no case could be analysed: no %s", what)
    return(ok)
  }
  if (!inherits(fit, "quenby_fit"))
    stop("`fit` must be a result of level_change_bf() or trend_change_bf()", call. = FALSE)
  list(fit)
}

# Ordinary least-squares slope of v against u (NA below two distinct u).
ols_slope <- function(u, v) {
  uc <- u - mean(u)
  if (length(v) < 2L || !any(uc != 0)) return(NA_real_)
  sum(uc * (v - mean(v))) / sum(uc^2)
}

#' Descriptive statistics of each phase
#'
#' One row per case and phase run (for an AB series the baseline and the
#' treatment phase; for a reversal design every run, `A1`, `B1`, `A2`, ...):
#' the number of observed values `n`, the number of `missing` sessions, and
#' the `mean`, standard deviation `sd`, `median`, `min` and `max` of the
#' observed values, and `slope`, the ordinary least-squares slope of the
#' observed values against session time within the run, per time unit of the
#' analysis (the unit of `time_unit`, e.g. per day; per observation without
#' `time`). A statistic that needs more values than the run has (`sd` and
#' `slope` need two) is `NA`.
#'
#' For several cases the rows of every analysed case are followed by one row
#' per condition (baseline, treatment) with `case = "average"`: every
#' statistic averaged over the cases, each case weighted equally (a case's
#' runs of one condition are first averaged).
#'
#' @param fit Result of [level_change_bf()] or [trend_change_bf()], for one
#'   or several cases.
#' @return A data frame of class `quenby_phase_table` with columns `case`,
#'   `phase` (the run's label), `condition` (baseline or treatment, by the
#'   data's labels), `n`, `missing`, `mean`, `sd`, `median`, `min`, `max`,
#'   `slope`. It prints with the numbers rounded to `digits` significant
#'   digits.
#' @seealso [nonoverlap()] for the non-overlap indices, [quenby_report()]
#'   which shows both.
#' @examples
#' fit <- level_change_bf(score ~ phase, data = quenby_example)
#' phase_table(fit)
#' @export
phase_table <- function(fit) {
  fits <- fits_of(fit, "phase table")
  cases <- inherits(fit, "quenby_cases")
  rows <- do.call(rbind, Map(function(f, nm) phase_rows(f$series, nm), fits,
                             if (cases) names(fits) else list(NA_character_)))
  if (cases) rows <- rbind(rows, phase_average(rows))
  rows$baseline <- NULL
  rownames(rows) <- NULL
  if (!cases) rows$case <- NULL
  class(rows) <- c("quenby_phase_table", "data.frame")
  rows
}

phase_rows <- function(s, case) {
  run <- phase_runs(s)
  labels <- run_labels_of(s)
  do.call(rbind, lapply(unique(run), function(k) {
    i <- run == k
    o <- i & !is.na(s$y)
    v <- s$y[o]
    some <- length(v) > 0L
    data.frame(case = case, phase = labels[k], condition = s$labels[s$phase[i][1L] + 1L],
               n = length(v), missing = sum(i) - length(v),
               mean = if (some) mean(v) else NA_real_,
               sd = if (length(v) > 1L) stats::sd(v) else NA_real_,
               median = if (some) stats::median(v) else NA_real_,
               min = if (some) min(v) else NA_real_, max = if (some) max(v) else NA_real_,
               slope = ols_slope(s$units[o], v), baseline = s$phase[i][1L] == 0L,
               stringsAsFactors = FALSE)
  }))
}

# The cases' average per condition (baseline, treatment; matched by the
# phase, whatever the cases call it): every statistic averaged over a
# case's runs of the condition, then over the cases. Labelled by the first
# case's names of the conditions.
phase_average <- function(rows) {
  stats_ <- c("n", "missing", "mean", "sd", "median", "min", "max", "slope")
  cases <- factor(rows$case, levels = unique(rows$case))
  do.call(rbind, lapply(c(TRUE, FALSE), function(b) {
    r <- rows[rows$baseline == b, ]
    per_case <- do.call(rbind, lapply(split(r[stats_], cases[rows$baseline == b]),
                                      colMeans, na.rm = TRUE))
    v <- colMeans(per_case, na.rm = TRUE)
    v[is.nan(v)] <- NA_real_
    cbind(data.frame(case = "average", phase = r$condition[1L], condition = r$condition[1L],
                     stringsAsFactors = FALSE), as.data.frame(as.list(v)), baseline = b)
  }))
}

#' Non-overlap indices of single-case data
#'
#' The non-overlap indices journals and clearinghouse standards ask for
#' beside an effect size, per case. With \eqn{A} the \eqn{n_A} observed
#' baseline values and \eqn{B} the \eqn{n_B} observed treatment values of a
#' pair of phases (missing sessions left out), and "improvement" meaning a
#' higher value (`direction = "increase"`; with `"decrease"` every value is
#' negated first):
#' * **NAP**, non-overlap of all pairs (Parker & Vannest 2009): the share of
#'   the \eqn{n_A n_B} pairs (one baseline, one treatment value) in which the
#'   treatment value is higher, ties counting one half; 0.5 is chance level,
#'   1 complete non-overlap. Its standard error `nap_se` is that of Hanley &
#'   McNeil (1982) for the area under the ROC curve, which NAP is:
#'   \eqn{\sqrt{(A(1-A) + (n_B - 1)(Q_1 - A^2) + (n_A - 1)(Q_2 - A^2)) /
#'   (n_A n_B)}}{sqrt((A(1-A) + (nB-1)(Q1-A^2) + (nA-1)(Q2-A^2)) / (nA nB))}
#'   with \eqn{A} = NAP, \eqn{Q_1 = A/(2-A)}{Q1 = A/(2-A)},
#'   \eqn{Q_2 = 2A^2/(1+A)}{Q2 = 2A^2/(1+A)} (an estimate of its sampling
#'   sd, not its sd under no effect).
#' * **Tau** (A vs B): Kendall's rank correlation between phase and score,
#'   \eqn{S / (n_A n_B)} with \eqn{S} the number of pairs in which the
#'   treatment value is higher minus the number in which it is lower
#'   (\eqn{= 2 NAP - 1}). Its standard error `tau_se` is the exact sd of
#'   \eqn{S / (n_A n_B)} under no difference between the phases (every
#'   ordering of the values equally likely), with the correction for tied
#'   values: \eqn{Var(S) = n_A n_B / 3 \, ((n + 1) - \sum_t (t^3 - t) /
#'   (n (n - 1)))}{Var(S) = nA nB / 3 ((n + 1) - sum(t^3 - t) / (n (n - 1)))},
#'   \eqn{n = n_A + n_B}{n = nA + nB}, the sum over the groups of \eqn{t}
#'   tied values; `tau / tau_se` is the normal test of no difference.
#' * **Tau-U** with baseline-trend correction (Parker, Vannest, Davis &
#'   Sauber 2011, "A vs B - trend A"): \eqn{(S - S_A) / (n_A n_B)} with
#'   \eqn{S_A} Kendall's \eqn{S} of the baseline values against their time
#'   order (the pairs of baseline sessions in which the later value is higher
#'   minus those in which it is lower). As defined there its denominator is
#'   \eqn{n_A n_B}{nA nB}, so with a strong baseline trend it can lie outside
#'   \[-1, 1\].
#' * **PND**, percentage of non-overlapping data (Scruggs, Mastropieri &
#'   Casto 1987): the percentage of treatment values above the highest
#'   baseline value (equal to it does not count).
#'
#' **Pairs of phases.** An AB series has one pair. A reversal design is cut
#' into consecutive pairs of phase runs, (run 1, run 2), (run 3, run 4), ...:
#' A1-B1 and A2-B2 for ABAB, B1-A1 and B2-A2 for BABA; a last run without a
#' partner (the A2 of ABA) is left out. Each pair is one row, followed by a
#' row `"all pairs"` that pools them: NAP, Tau and Tau-U from the pairs'
#' summed counts over their summed \eqn{n_A n_B}{nA nB} (each pair weighted
#' by its number of pairs of values), PND from the summed counts of
#' treatment values above their own pair's baseline maximum, and the
#' standard errors from the summed variances (the pairs taken as
#' independent). A pair one of whose runs has no observed value has no
#' indices (`NA`) and is left out of the pooled row.
#'
#' **Several cases.** One row per case (per pair and `"all pairs"` for a
#' reversal case), then a row `case = "average"`: each index averaged over
#' the cases' own (pooled) rows, each case weighted equally, with the
#' standard error of that mean of independent estimates,
#' \eqn{\sqrt{\sum_k se_k^2} / K}{sqrt(sum(se^2)) / K}.
#'
#' @param fit Result of [level_change_bf()] or [trend_change_bf()], for one
#'   or several cases.
#' @param direction `"increase"` (default) when improvement is a higher
#'   value, `"decrease"` when it is a lower one.
#' @return A data frame of class `quenby_nonoverlap` with columns `case`
#'   (several cases only), `pair` (the pair's phases, e.g. `"A1-B1"`, or
#'   `"all pairs"`, `"average"`), `n_a`, `n_b` (observed values), `nap`,
#'   `nap_se`, `tau`, `tau_se`, `tau_u`, `pnd` (percent). It prints with
#'   the headers `n_A`, `n_B`, `NAP`, `NAP_se`, `Tau`, `Tau_se`, `Tau-U`,
#'   `PND%`, the numbers to `digits` significant digits.
#' @references
#' Hanley, J. A. & McNeil, B. J. (1982). The meaning and use of the area
#' under a receiver operating characteristic (ROC) curve. *Radiology*, 143,
#' 29-36.
#'
#' Parker, R. I. & Vannest, K. J. (2009). An improved effect size for
#' single-case research: nonoverlap of all pairs. *Behavior Therapy*, 40,
#' 357-367.
#'
#' Parker, R. I., Vannest, K. J., Davis, J. L. & Sauber, S. B. (2011).
#' Combining nonoverlap and trend for single-case research: Tau-U.
#' *Behavior Therapy*, 42, 284-299.
#'
#' Scruggs, T. E., Mastropieri, M. A. & Casto, G. (1987). The quantitative
#' synthesis of single-subject research: methodology and validation.
#' *Remedial and Special Education*, 8(2), 24-33.
#' @seealso [phase_table()], [quenby_report()].
#' @examples
#' fit <- level_change_bf(score ~ phase, data = quenby_example)
#' nonoverlap(fit)
#' # a reversal design: one row per AB pair and their pooled row
#' set.seed(2)
#' abab <- data.frame(phase = rep(c("A1", "B1", "A2", "B2"), each = 6),
#'                    score = rnorm(24) + rep(c(0, 1, 0, 1), each = 6))
#' nonoverlap(level_change_bf(score ~ phase, data = abab))
#' @export
nonoverlap <- function(fit, direction = c("increase", "decrease")) {
  direction <- match.arg(direction)
  fits <- fits_of(fit, "non-overlap indices")
  sign <- if (direction == "increase") 1 else -1
  cases <- inherits(fit, "quenby_cases")
  per <- lapply(fits, function(f) nonoverlap_rows(f$series, sign))
  rows <- do.call(rbind, Map(function(r, nm) cbind(case = nm, r, stringsAsFactors = FALSE),
                             per, if (cases) names(fits) else NA_character_))
  if (cases) {
    # each case's own row: its single pair, or its pooled "all pairs"
    own <- do.call(rbind, lapply(per, function(r) r[nrow(r), ]))
    k <- nrow(own)
    avg <- data.frame(case = "average", pair = "average", n_a = mean(own$n_a),
                      n_b = mean(own$n_b), nap = mean(own$nap),
                      nap_se = sqrt(sum(own$nap_se^2)) / k, tau = mean(own$tau),
                      tau_se = sqrt(sum(own$tau_se^2)) / k, tau_u = mean(own$tau_u),
                      pnd = mean(own$pnd), stringsAsFactors = FALSE)
    rows <- rbind(rows, avg)
  } else {
    rows$case <- NULL
  }
  rownames(rows) <- NULL
  attr(rows, "direction") <- direction
  class(rows) <- c("quenby_nonoverlap", "data.frame")
  rows
}

# The counts of one pair of phases, a (baseline) and b (treatment) in time
# order, already signed so that improvement is an increase: the
# Mann-Whitney count u (pairs with b above a, ties one half), Kendall's S
# between phase and score, its null variance, the baseline's trend S_A and
# the number of treatment values above the baseline maximum.
pair_counts <- function(a, b) {
  na <- length(a)
  nb <- length(b)
  n <- na + nb
  r <- rank(c(a, b))
  u <- sum(r[na + seq_len(nb)]) - nb * (nb + 1) / 2
  ties <- as.double(table(c(a, b)))
  var_s <- na * nb / 3 * ((n + 1) - sum(ties^3 - ties) / (n * (n - 1)))
  c(n_a = na, n_b = nb, pairs = na * nb, u = u, s = 2 * u - na * nb, var_s = var_s,
    s_trend = kendall_s(a), above = sum(b > max(a)))
}

# Kendall's S of v against its order: sum over i < j of sign(v[j] - v[i]).
# Every pair i < j lies in exactly one merge step of a bottom-up merge sort
# (i in the left block, j in the right one of width w), so S is the sum over
# the widths w = 1, 2, 4, ... of the right elements' counts of left elements
# below minus above them, found for all blocks at once by findInterval() on
# keys block * (m + 1) + rank: O(n log^2 n), for baselines of any length.
kendall_s <- function(v) {
  n <- length(v)
  if (n < 2L) return(0)
  r <- match(v, sort(unique(v)))   # dense ranks 1..m
  m <- max(r)
  pos <- seq_len(n) - 1L
  s <- 0
  w <- 1
  while (w < n) {
    block <- pos %/% (2 * w)
    right <- (pos %% (2 * w)) >= w
    lk <- sort(block[!right] * (m + 1) + r[!right])
    b <- block[right]
    rr <- r[right]
    start <- findInterval(b * (m + 1), lk)    # left keys of earlier blocks
    below <- findInterval(b * (m + 1) + rr - 0.5, lk) - start
    above <- findInterval(b * (m + 1) + m + 0.5, lk) - findInterval(b * (m + 1) + rr + 0.5, lk)
    s <- s + sum(below) - sum(above)
    w <- 2 * w
  }
  s
}

# The counts of a pair without indices (one of its runs has no observed
# value).
no_counts <- function(na, nb)
  c(n_a = na, n_b = nb, pairs = NA, u = NA, s = NA, var_s = NA, s_trend = NA, above = NA,
    nap_var = NA)

# The indices of counts (one pair, or pairs pooled by summing their counts).
indices_of <- function(cn) {
  data.frame(n_a = as.integer(cn[["n_a"]]), n_b = as.integer(cn[["n_b"]]),
             nap = cn[["u"]] / cn[["pairs"]], nap_se = sqrt(cn[["nap_var"]]),
             tau = cn[["s"]] / cn[["pairs"]], tau_se = sqrt(cn[["var_s"]]) / cn[["pairs"]],
             tau_u = (cn[["s"]] - cn[["s_trend"]]) / cn[["pairs"]],
             pnd = 100 * cn[["above"]] / cn[["n_b"]])
}

# Hanley and McNeil's variance of the area A of one pair.
nap_variance <- function(cn) {
  a <- cn[["u"]] / cn[["pairs"]]
  q1 <- a / (2 - a)
  q2 <- 2 * a^2 / (1 + a)
  (a * (1 - a) + (cn[["n_b"]] - 1) * (q1 - a^2) + (cn[["n_a"]] - 1) * (q2 - a^2)) /
    cn[["pairs"]]
}

# The rows of one series: its consecutive pairs of phase runs and, for
# more than one pair, their pooled row.
nonoverlap_rows <- function(s, sign) {
  run <- phase_runs(s)
  labels <- run_labels_of(s)
  k <- max(run)
  firsts <- seq(1L, k - 1L, by = 2L)
  obs <- !is.na(s$y)
  counts <- lapply(firsts, function(j) {
    i <- (run == j | run == j + 1L) & obs
    a <- sign * s$y[i & s$phase == 0L]
    b <- sign * s$y[i & s$phase == 1L]
    # a run of missing sessions only: the pair has no indices
    if (!length(a) || !length(b)) return(no_counts(length(a), length(b)))
    cn <- pair_counts(a, b)
    c(cn, nap_var = nap_variance(cn))
  })
  if (length(s$run_labels)) {
    pair <- paste(labels[firsts], labels[firsts + 1L], sep = "-")
  } else {
    pair <- paste(labels, collapse = "-")
  }
  rows <- do.call(rbind, lapply(counts, indices_of))
  if (length(counts) > 1L) {
    counts <- Filter(function(cn) !is.na(cn[["pairs"]]), counts)
    tot <- if (length(counts)) Reduce(`+`, counts) else no_counts(0L, 0L)
    # the pooled area's variance: sum of the pairs' variances of their
    # counts u = A * pairs
    if (length(counts))
      tot[["nap_var"]] <- sum(vapply(counts, function(cn) cn[["nap_var"]] * cn[["pairs"]]^2,
                                     0)) / tot[["pairs"]]^2
    rows <- rbind(rows, indices_of(tot))
    pair <- c(pair, "all pairs")
  }
  cbind(pair = pair, rows, stringsAsFactors = FALSE)
}

# Numbers as table cells, as the report writes them (fmt_report(): `digits`
# significant digits, exponents only for the very large and small), counts
# as whole numbers, NA as an empty cell.
table_cells <- function(df, digits = 3L, whole = character(0)) {
  out <- df
  for (nm in names(df)) {
    if (!is.numeric(df[[nm]])) next
    out[[nm]] <- if (nm %in% whole) fmt_count(df[[nm]]) else fmt_report(df[[nm]], digits)
  }
  out
}

# The tables as users read them: column headers, and cells to `digits`.
phase_table_shown <- function(x, digits = 3L) {
  x <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  table_cells(x, digits, whole = c("n", "missing"))
}

nonoverlap_shown <- function(x, digits = 3L) {
  x <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  attr(x, "direction") <- NULL
  out <- table_cells(x, digits, whole = c("n_a", "n_b"))
  names(out) <- c(if ("case" %in% names(x)) "case", "pair", "n_A", "n_B", "NAP", "NAP_se",
                  "Tau", "Tau_se", "Tau-U", "PND%")
  out
}

#' @rdname phase_table
#' @param x A `phase_table()` result.
#' @param digits Significant digits of the printed numbers.
#' @param ... Ignored.
#' @export
print.quenby_phase_table <- function(x, digits = 3L, ...) {
  cat("Phases: observed values (n), missing sessions, and the within-phase OLS slope",
      "per time unit\n")
  print(phase_table_shown(x, digits), row.names = FALSE, right = TRUE)
  invisible(x)
}

#' @rdname nonoverlap
#' @param x A `nonoverlap()` result.
#' @param digits Significant digits of the printed numbers.
#' @param ... Ignored.
#' @export
print.quenby_nonoverlap <- function(x, digits = 3L, ...) {
  cat(sprintf("Non-overlap (improvement = %s): NAP, Tau (A vs B), Tau-U (A vs B - trend A), PND\n",
              attr(x, "direction")))
  print(nonoverlap_shown(x, digits), row.names = FALSE, right = TRUE)
  invisible(x)
}

# The report's sections of the phase table and the non-overlap indices, as
# lines of text or Markdown.
descriptive_report <- function(fit, format = c("text", "markdown"), digits = 3L) {
  format <- match.arg(format)
  pt <- phase_table_shown(phase_table(fit), digits)
  no <- nonoverlap_shown(nonoverlap(fit), digits)
  section <- function(title, note, tab) {
    if (format == "markdown")
      c("", paste("###", title), "", markdown_table(tab), "", note)
    else c("", title, utils::capture.output(print(tab, row.names = FALSE, right = TRUE)),
           strwrap(note, width = 78))
  }
  c(section("Phases", paste("n: observed values; slope: within-phase OLS slope per time",
                            "unit."), pt),
    section("Non-overlap", paste("NAP (Parker & Vannest 2009) with the Hanley-McNeil",
                                 "standard error; Tau = S / (nA nB) with its sd under no",
                                 "difference; Tau-U: A vs B - trend A (Parker et al. 2011);",
                                 "PND (Scruggs et al. 1987). Improvement is an increase."),
            no))
}

markdown_table <- function(tab) {
  c(paste0("| ", paste(names(tab), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(tab)), collapse = "|"), "|"),
    apply(tab, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
