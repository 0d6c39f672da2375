# The web app's "Plan a study" tab: a Bayes factor design analysis
# (bf_design()) of a planned AB, ABAB or multiple-baseline design, or the
# number of sessions (or cases) a study needs (plan_sessions()), with their
# figures and the sentence for the methods section (design_sentence()).
# Settings are read and bounded here; runs expected to take more than a
# second go to the analysis' background worker (app_start_job()).

# Bounds of what one request may ask for. At most 2,000 simulated series per
# setting (a rate's binomial standard error is then at most 0.011) and 12
# settings; a run whose estimated time (app_plan_seconds()) exceeds
# `seconds` is refused, so that no request holds a worker for long.
app_plan_bounds <- list(
  n_sim = c(10, 2000), settings = 12L, seconds = 300, effect = c(-5, 5), theta = c(0, 0.95),
  slope = c(-2, 2), threshold = c(1, 1000), sessions = c(2, 100), cases = c(2, 8),
  prior_scale = c(0.01, 10), prior_scale_slope = c(0.001, 10), missing = c(0, 0.5),
  probability = c(0.05, 0.99), sizes = c(2, 60), seed = c(0, 2^31 - 1))

# Seconds per analysed series with the quadrature on one core, measured with
# bf_design(): a series of 20 sessions (1,500 level series in 0.97 s, 600
# trend series in 5.3 s) and a study of three cases of 14 sessions (60 level
# studies in 5.1 s, 3 trend studies in 1.5 s); other sizes in proportion to
# their sessions.
app_plan_cost <- list(level = 6.4e-4, trend = 8.8e-3, cases_level = 0.085, cases_trend = 0.51)

# Numbers from a comma-separated field, read as numbers (never as code):
# at most `most` of them, each within `range`.
app_plan_numbers <- function(text, what, range, most = 12L) {
  parts <- strsplit(trimws(text %||% ""), "[,; ]+")[[1L]]
  parts <- parts[nzchar(parts)]
  v <- suppressWarnings(as.numeric(parts))
  if (!length(v) || anyNA(v) || length(v) > most || any(v < range[1L] | v > range[2L]))
    app_plain_stop(sprintf("Enter %s as %s from %s to %s separated by commas, such as %s.",
                           what, if (most == 1L) "one number" else sprintf("up to %d numbers", most),
                           app_fmt_plain(range[1L]), app_fmt_plain(range[2L]),
                           if (most == 1L) "1" else if (range[1L] < 0) "0, 0.5, 1" else "0.3"))
  unique(v)
}

# The settings of one planning run from the tab's inputs (ids plan_*), every
# value checked; a problem stops with a plain message naming the field.
app_plan_settings <- function(input) {
  num <- function(id, what, range, whole = FALSE) {
    v <- input[[id]]
    if (!is.numeric(v) || length(v) != 1L || is.na(v))
      app_plain_stop(sprintf("Enter a number for %s.", what))
    if (whole && v != round(v)) app_plain_stop(sprintf("Enter a whole number for %s.", what))
    if (v < range[1L] || v > range[2L])
      app_plain_stop(sprintf("Enter a number from %s to %s for %s.", app_fmt_plain(range[1L]),
                             app_fmt_plain(range[2L]), what))
    as.double(v)
  }
  b <- app_plan_bounds
  goal <- if (identical(input$plan_goal, "sessions")) "sessions" else "rates"
  kind <- input$plan_design %||% "AB"
  if (!kind %in% c("AB", "ABAB", "cases")) kind <- "AB"
  model <- if (identical(input$plan_model, "trend")) "trend" else "level"
  if (model == "trend" && kind == "ABAB")
    app_plain_stop("The trend model needs one baseline followed by one treatment phase: ",
                   "choose the AB design or several cases, or the level model.")
  n_sim <- num("plan_n_sim", "the number of simulated series", b$n_sim, whole = TRUE)
  ch <- list(goal = goal, kind = kind, model = model, n_sim = n_sim,
             threshold = num("plan_threshold", "the evidence threshold", b$threshold),
             prior_scale = num("plan_prior_scale", "the prior scale of the effect", b$prior_scale),
             prior_scale_slope = if (model == "trend")
               num("plan_prior_scale_slope", "the prior scale of the slope change", b$prior_scale_slope),
             missing = num("plan_missing", "the share of missing sessions", b$missing),
             seed = as.integer(num("plan_seed", "the random seed", b$seed, whole = TRUE)))
  # the design: its phases, or for a search the phases of each size
  if (kind == "cases") {
    per <- num("plan_case_sessions", "the sessions per case", b$sessions, whole = TRUE)
    first <- num("plan_first_baseline", "the first case's baseline sessions", b$sessions, whole = TRUE)
    step <- num("plan_stagger", "the sessions between the cases' starts", c(0, b$sessions[2L]), whole = TRUE)
    ch$case_sessions <- per
    ch$first_baseline <- first
    ch$stagger <- step
  }
  if (goal == "rates") {
    ch$effect <- app_plan_numbers(input$plan_effects, "the true effects", b$effect)
    ch$theta <- app_plan_numbers(input$plan_theta, "the autocorrelations", b$theta, most = 3L)
    ch$slope <- if (model == "trend")
      app_plan_numbers(input$plan_slopes, "the slope changes", b$slope, most = 3L) else 0
    ch$phases <- switch(kind,
      AB = c(A = num("plan_baseline", "the baseline sessions", b$sessions, whole = TRUE),
             B = num("plan_treatment", "the treatment sessions", b$sessions, whole = TRUE)),
      ABAB = app_plan_abab(input$plan_phase_sessions),
      cases = app_plan_cases(num("plan_cases", "the number of cases", b$cases, whole = TRUE),
                             ch$case_sessions, ch$first_baseline, ch$stagger))
    ch$sequential <- kind != "cases" && isTRUE(input$plan_sequential)
    if (ch$sequential) {
      last <- ch$phases[[length(ch$phases)]]
      ch$min_sessions <- num("plan_min_sessions", "the treatment sessions before the first look",
                             c(1, last), whole = TRUE)
    }
    settings <- length(ch$effect) * length(ch$theta) * length(ch$slope)
    if (settings > b$settings)
      app_plain_stop(sprintf(paste("That is %d settings (effects times autocorrelations%s);",
                                   "at most %d run at once. Give fewer values."),
                             settings, if (model == "trend") " times slope changes" else "",
                             b$settings))
  } else {
    ch$effect <- app_plan_numbers(input$plan_effect, "the effect to detect", b$effect, most = 1L)
    if (ch$effect == 0)
      app_plain_stop("The effect to detect must not be 0: enter the smallest effect that matters.")
    ch$theta <- app_plan_numbers(input$plan_theta, "the autocorrelation", b$theta, most = 1L)
    ch$p_h1 <- num("plan_p_h1", "the wanted chance of evidence for the effect", b$probability)
    p0 <- num("plan_p_h0", "the wanted chance of evidence for no effect", c(0, b$probability[2L]))
    ch$p_h0 <- if (p0 > 0) max(p0, b$probability[1L])
    lo <- num("plan_size_from", "the smallest size to try", b$sizes, whole = TRUE)
    hi <- num("plan_size_to", "the largest size to try", b$sizes, whole = TRUE)
    if (lo >= hi) app_plain_stop("The smallest size to try must be below the largest.")
    if (kind == "cases" && hi > b$cases[2L])
      app_plain_stop(sprintf("Try at most %d cases.", b$cases[2L]))
    ch$sizes <- seq(lo, hi)
  }
  ch$seconds <- app_plan_seconds(ch)
  if (ch$seconds > b$seconds)
    app_plain_stop(sprintf(paste("This plan would take about %s minutes; plans of up to %d",
                                 "minutes run here. Use fewer simulated series, settings or",
                                 "sizes, or run it in R (the R code below)."),
                           app_fmt_plain(ceiling(ch$seconds / 60)), b$seconds / 60))
  ch
}

# The four phase lengths of an ABAB design from a field: one number for
# all four phases, or four numbers.
app_plan_abab <- function(text) {
  v <- suppressWarnings(as.numeric(strsplit(trimws(text %||% ""), "[,; ]+")[[1L]]))
  r <- app_plan_bounds$sessions
  if (!length(v) %in% c(1L, 4L) || anyNA(v) || any(v != round(v)) || any(v < r[1L] | v > r[2L]))
    app_plain_stop(sprintf(paste("Enter the sessions of the four phases as one whole number for",
                                 "all of them, or four separated by commas, such as 5, 5, 6, 6",
                                 "(each from %d to %d)."), r[1L], r[2L]))
  stats::setNames(rep_len(v, 4L), c("A", "B", "A", "B"))
}

# A multiple-baseline design of k cases of `per` sessions each, the first
# with `first` baseline sessions and each next one starting `step` later.
app_plan_cases <- function(k, per, first, step) {
  base <- first + step * (seq_len(k) - 1)
  if (any(base < 2) || any(per - base < 2))
    app_plain_stop(sprintf(paste("With %d cases of %d sessions, baselines of %s leave a phase",
                                 "with fewer than 2 sessions: use more sessions per case, a",
                                 "shorter first baseline or a smaller step."),
                           k, per, words_list(base)))
  lapply(base, function(a) c(A = a, B = per - a))
}

# The phases of a candidate size n of a search: n sessions per phase (AB,
# ABAB) or n cases.
app_plan_phases_of <- function(ch) {
  switch(ch$kind,
         AB = function(n) c(A = n, B = n),
         ABAB = function(n) c(A = n, B = n, A = n, B = n),
         cases = function(n) app_plan_cases(n, ch$case_sessions, ch$first_baseline, ch$stagger))
}

# An upper bound of the run's seconds on one core: series x settings x
# looks (a sequential design analyses every look until it stops) x sizes
# evaluated, each at the cost of its design (app_plan_cost). A search by
# bisection evaluates at most log2 of the candidate sizes plus one, each
# with the effect and no effect; counted at the largest size.
app_plan_seconds <- function(ch) {
  one <- function(phases) {
    cases <- if (is.list(phases)) phases else list(phases)
    n <- sum(vapply(cases, sum, 0))
    key <- paste0(if (length(cases) > 1L) "cases_" else "", ch$model)
    app_plan_cost[[key]] * n / if (length(cases) > 1L) 42 else 20
  }
  # a sequential design: at most one analysis per look
  looks <- if (isTRUE(ch$sequential)) ch$phases[[length(ch$phases)]] - ch$min_sessions + 1 else 1
  if (ch$goal == "rates")
    return(ch$n_sim * length(ch$effect) * length(ch$theta) * length(ch$slope) * looks *
             one(ch$phases))
  looks <- ceiling(log2(length(ch$sizes))) + 1
  largest <- app_plan_phases_of(ch)(max(ch$sizes))
  ch$n_sim * 2 * looks * one(largest)
}

# The analysis arguments of bf_design() and plan_sessions() besides the
# design: the model, its priors and the missing sessions.
app_plan_args <- function(ch) {
  a <- list(model = ch$model, prior_scale = ch$prior_scale)
  if (ch$model == "trend") a$prior_scale_slope <- ch$prior_scale_slope
  a$missing <- ch$missing
  a
}

# Runs the plan: bf_design() for the rates of a design, plan_sessions() for
# a search. `step(detail, fraction)` reports progress; with `progress` the
# design analysis prints its progress bar (which the background worker
# reads). Warnings are kept with the result in the page's words.
app_plan_run <- function(ch, step = function(detail, fraction) NULL, progress = FALSE) {
  started <- Sys.time()
  warns <- character(0)
  keep <- function(w) {
    warns <<- c(warns, app_plain(conditionMessage(w)))
    invokeRestart("muffleWarning")
  }
  run <- function(expr) tryCatch(withCallingHandlers(expr, warning = keep),
                                 error = function(e) app_plain_stop(app_plain(conditionMessage(e))))
  if (ch$goal == "rates") {
    step("Bayes factors", 0)
    out <- run(do.call(bf_design, c(list(ch$phases, effect = ch$effect, theta = ch$theta,
                                          n_sim = ch$n_sim, threshold = ch$threshold),
                                     app_plan_args(ch),
                                     list(slope = ch$slope, sequential = ch$sequential,
                                          min_sessions = ch$min_sessions, seed = ch$seed,
                                          progress = isTRUE(progress)))))
  } else {
    step("searching for the number of sessions", 0)
    out <- run(do.call(plan_sessions, c(list(effect = ch$effect, theta = ch$theta,
                                             p_h1 = ch$p_h1, p_h0 = ch$p_h0,
                                             threshold = ch$threshold,
                                             design = if (ch$kind == "cases") app_plan_phases_of(ch) else ch$kind,
                                             sizes = ch$sizes, n_sim = ch$n_sim),
                                        app_plan_args(ch),
                                        list(seed = ch$seed, progress = FALSE))))
  }
  step("done", 1)
  list(choice = ch, key = app_plan_key(ch), result = out, warnings = unique(warns),
       seconds = as.numeric(Sys.time() - started, units = "secs"))
}

app_plan_key <- function(ch)
  paste(deparse(ch[setdiff(names(ch), "seconds")], control = c("keepNA", "niceNames", "digits17")),
        collapse = "")

# ---- what the page shows ----------------------------------------------------------

app_plan_percent <- function(p) ifelse(is.na(p), "\u2013", sprintf("%.1f%%", 100 * p))

# The rates of a design analysis as shown: one row per setting.
app_plan_table <- function(des) {
  thr <- app_fmt_plain(attr(des, "design")$threshold)
  df <- data.frame(`True effect d` = app_fmt_plain(des$effect), check.names = FALSE,
                   stringsAsFactors = FALSE)
  if (!is.null(des$slope)) df$`Slope change` <- app_fmt_plain(des$slope)
  df$Autocorrelation <- app_fmt_plain(des$theta)
  df[[sprintf("Evidence for an effect (BF10 \u2265 %s)", thr)]] <- app_plan_percent(des$p_h1)
  df[[sprintf("Evidence for no effect (BF01 \u2265 %s)", thr)]] <- app_plan_percent(des$p_h0)
  df$Inconclusive <- app_plan_percent(des$p_inconclusive)
  df$`Typical BF10 (median)` <- app_fmt_plain(exp(des$log_bf10_median))
  if (isTRUE(attr(des, "design")$sequential)) {
    df$`Stopped for the wrong answer` <- app_plan_percent(des$p_wrong)
    df$`Sessions to the stop (median)` <- app_fmt_plain(des$sessions_median)
    df$`(mean)` <- formatC(des$sessions_mean, digits = 1L, format = "f")
  }
  df$`Series analysed` <- format(des$n_sim - des$n_failed, big.mark = ",")
  df
}

# The rates of a search as shown: one row per size evaluated.
app_plan_search_table <- function(plan) {
  r <- plan$rates
  what <- if (plan$design_kind == "custom") "Cases" else "Sessions per phase"
  df <- data.frame(size = format(r$size), check.names = FALSE, stringsAsFactors = FALSE)
  names(df) <- what
  df[[sprintf("Evidence for the effect d = %s (BF10 \u2265 %s)", app_fmt_plain(plan$effect),
              app_fmt_plain(plan$threshold))]] <- app_plan_percent(r$p_h1)
  df[[sprintf("Evidence for no effect when there is none (BF01 \u2265 %s)",
              app_fmt_plain(plan$threshold_h0))]] <- app_plan_percent(r$p_h0)
  df[[sprintf("Misleading evidence for an effect (BF10 \u2265 %s without one)",
              app_fmt_plain(plan$threshold))]] <- app_plan_percent(r$p_h1_null)
  df$`Meets the targets` <- ifelse(r$met, "yes", "no")
  df
}

# The answer in one or two plain sentences.
app_plan_answer <- function(res) {
  x <- res$result
  ch <- res$choice
  if (ch$goal == "sessions") {
    what <- if (ch$kind == "cases") "cases" else "sessions per phase"
    if (is.na(x$size))
      return(sprintf(paste("None of the sizes tried (up to %d %s) reaches the targets. Try",
                           "larger sizes, a larger effect or a lower threshold."),
                     max(ch$sizes), what))
    row <- x$rates[x$rates$size == x$size, ]
    return(sprintf(paste("Plan %d %s: %s. With a true effect of d = %s, %s of the simulated",
                         "studies gave BF10 of %s or more (wanted: %s)."),
                   as.integer(x$size), what, design_words(x$phases), app_fmt_plain(ch$effect),
                   app_plan_percent(row$p_h1), app_fmt_plain(ch$threshold),
                   app_plan_percent(ch$p_h1)))
  }
  d <- attr(x, "design")
  w <- design_words(d$phases, d$sequential, d$min_sessions, d$max_sessions)
  sprintf("%s: %s simulated series per setting, each analysed as the study would be.",
          paste0(toupper(substr(w, 1L, 1L)), substring(w, 2L)), format(ch$n_sim, big.mark = ","))
}

# The design analysis whose evidence distributions are drawn: the run's, or
# a search's at the size found (else its largest size).
app_plan_design <- function(res)
  if (res$choice$goal == "rates") res$result else res$result$design

# The evidence figure in words, from the data: per setting the median BF10
# and the shares reaching each threshold.
app_plan_evidence_alt <- function(des) {
  b <- design_evidence_boxes(des)
  thr <- app_fmt_plain(attr(des, "design")$threshold)
  parts <- sprintf("%s: median BF10 %s, %s of the series with BF10 of %s or more, %s with BF01 of %s or more",
                   gsub("\n", ", ", b$labels), app_fmt_plain(exp(des$log_bf10_median)),
                   app_plan_percent(des$p_h1), thr, app_plan_percent(des$p_h0), thr)
  sprintf("Distribution of log BF10 over %s simulated series per setting. %s.",
          format(des$n_sim[1L], big.mark = ","), paste(parts, collapse = "; "))
}

app_plan_rates_alt <- function(res) {
  x <- res$result
  if (res$choice$goal == "rates" && isTRUE(res$choice$sequential)) {
    cur <- design_stopping_curves(x)
    lab <- gsub("\n", ", ", design_evidence_boxes(x)$labels)
    end <- cur[cur$sessions == max(cur$sessions), ]
    return(sprintf("Share of the series stopped by each session of the last phase: %s.",
                   paste(sprintf("%s, by session %d %s stopped for an effect and %s for no effect",
                                 lab[end$setting], as.integer(end$sessions),
                                 app_plan_percent(end$stopped_h1), app_plan_percent(end$stopped_h0)),
                         collapse = "; ")))
  }
  if (res$choice$goal == "rates") {
    if (length(unique(x$effect)) < 2L)
      return("No figure of the rates against the effect: give two or more true effects.")
    return(sprintf("Rates of evidence against the true effect: %s.",
                   paste(sprintf("at d = %s, %s for an effect and %s for no effect",
                                 app_fmt_plain(x$effect), app_plan_percent(x$p_h1),
                                 app_plan_percent(x$p_h0)), collapse = "; ")))
  }
  r <- x$rates
  what <- if (res$choice$kind == "cases") "cases" else "sessions per phase"
  sprintf("Rates of evidence against the %s: %s.%s", what,
          paste(sprintf("at %d, %s for the effect and %s for no effect", as.integer(r$size),
                        app_plan_percent(r$p_h1), app_plan_percent(r$p_h0)), collapse = "; "),
          if (is.na(x$size)) " No size meets the targets."
          else sprintf(" The plan: %d.", as.integer(x$size)))
}

app_plan_draw_rates <- function(res) {
  x <- res$result
  app_draw_or_say(function() {
    if (res$choice$goal == "sessions")
      return(plot(x, xlab = if (res$choice$kind == "cases") "number of cases" else "sessions per phase"))
    if (isTRUE(res$choice$sequential)) return(plot(x, type = "stopping"))
    if (length(unique(x$effect)) < 2L)
      stop("the rates against the effect need two or more true effects", call. = FALSE)
    plot(x, type = "rates")
  })
}

# The R code that gives the same numbers: every value a number or a fixed
# word (the settings hold no text the user typed), written with 15
# significant digits, which give back the numbers as entered.
app_plan_code <- function(ch) {
  dp <- function(v) paste(deparse(v, control = c("keepNA", "niceNames")), collapse = "")
  call <- function(target, fun, args)
    sprintf("%s <- %s(\n  %s\n)\n", target, fun,
            paste(ifelse(nzchar(names(args)), paste(names(args), "= "), ""), args,
                  sep = "", collapse = ",\n  "))
  extra <- vapply(app_plan_args(ch), dp, "")
  if (ch$goal == "rates")
    return(paste0("library(Quenby)\n",
                  call("des", "bf_design", c(
                    stats::setNames(dp(ch$phases), ""), effect = dp(ch$effect), theta = dp(ch$theta),
                    n_sim = as.integer(ch$n_sim), threshold = dp(ch$threshold), extra,
                    if (ch$model == "trend") c(slope = dp(ch$slope)),
                    if (ch$sequential) c(sequential = "TRUE", min_sessions = dp(ch$min_sessions)),
                    seed = ch$seed)),
                  sprintf("des\nplot(des)\nplot(des, type = \"%s\")\ndesign_sentence(des)\n",
                          if (ch$sequential) "stopping" else "rates")))
  design <- if (ch$kind == "cases")
    sprintf("function(n) lapply(%s + %s * (seq_len(n) - 1), function(a) c(A = a, B = %s - a))",
            dp(ch$first_baseline), dp(ch$stagger), dp(ch$case_sessions))
  else dp(ch$kind)
  paste0("library(Quenby)\n",
         call("plan", "plan_sessions", c(
           effect = dp(ch$effect), theta = dp(ch$theta), p_h1 = dp(ch$p_h1), p_h0 = dp(ch$p_h0),
           threshold = dp(ch$threshold), design = design, sizes = dp(ch$sizes),
           n_sim = as.integer(ch$n_sim), extra, seed = ch$seed)),
         "plan\nplot(plan)\nplot(plan$design)\ndesign_sentence(plan)\n")
}

# ---- the page ------------------------------------------------------------------------

# The ids of the tab's run bar (app_runbar()).
app_plan_run_ids <- list(run = "plan_run", cancel = "plan_cancel", box = "plan_progress_box",
                         bar = "plan_progress", text = "plan_progress_text")

app_plan_css <- "
.quenby-plan-table td{white-space:nowrap}
.quenby-plan-table th{min-width:6rem;vertical-align:bottom}
#plan_code{white-space:pre-wrap;word-break:break-word;font-size:.8rem}
.quenby-sentence{border-left:4px solid #b8c7da;padding:.2rem 0 .2rem .9rem;margin:.3rem 0}
"

#' The "Plan a study" tab of the web app
#'
#' The tab's content: the settings on the left (every input labelled; ids
#' `plan_*`), the run bar, and the answers on the right (`plan_answer`,
#' `plan_table`, `plan_evidence_plot`, `plan_rates_plot`, `plan_sentence`,
#' `plan_code` inside `plan_results`).
#' @return A shiny tag.
#' @keywords internal
#' @noRd
app_plan_ui <- function() {
  s <- shiny::tags
  help <- function(...) s$p(class = "quenby-help", ...)
  card <- function(title, ..., id = NULL)
    s$section(class = "card quenby-card", id = id, `aria-label` = title,
              s$div(class = "card-header", title), s$div(class = "card-body", ...))
  b <- app_plan_bounds
  whole <- function(id, label, value, range)
    shiny::numericInput(id, label, value, min = range[1L], max = range[2L], step = 1)
  goal_card <- card("1. The question",
    shiny::radioButtons("plan_goal", "What do you want to know?",
                        c("How often does a design give clear evidence?" = "rates",
                          "How many sessions does the study need?" = "sessions")),
    help("The app simulates many studies from the model of the analysis and analyses each one."))
  design_card <- card("2. The design",
    shiny::radioButtons("plan_design", "Design",
                        c("AB (baseline, then treatment)" = "AB",
                          "ABAB (reversal)" = "ABAB",
                          "Several cases (multiple baseline)" = "cases")),
    shiny::conditionalPanel("input.plan_goal == 'rates' && input.plan_design == 'AB'",
      s$div(class = "row",
        s$div(class = "col-6", whole("plan_baseline", "Baseline sessions", 10, b$sessions)),
        s$div(class = "col-6", whole("plan_treatment", "Treatment sessions", 10, b$sessions)))),
    shiny::conditionalPanel("input.plan_goal == 'rates' && input.plan_design == 'ABAB'",
      shiny::textInput("plan_phase_sessions", "Sessions of the four phases (A, B, A, B)", "5, 5, 5, 5"),
      help("One number for all four phases, or four separated by commas.")),
    shiny::conditionalPanel("input.plan_goal == 'rates' && input.plan_design != 'cases'",
      shiny::checkboxInput("plan_sequential", "Stop early once the evidence is clear (sequential design)"),
      shiny::conditionalPanel("input.plan_sequential",
        whole("plan_min_sessions", "Sessions of the last phase before the first look", 3,
              c(1, b$sessions[2L])),
        help("From then on the Bayes factor is looked at after every session of the last phase; the study stops when it reaches the threshold either way, or at the last session planned."))),
    shiny::conditionalPanel("input.plan_design == 'cases'",
      shiny::conditionalPanel("input.plan_goal == 'rates'",
        whole("plan_cases", "Number of cases", 3, b$cases)),
      whole("plan_case_sessions", "Sessions per case", 14, b$sessions),
      s$div(class = "row",
        s$div(class = "col-6", whole("plan_first_baseline", "Baseline sessions of the first case", 4, b$sessions)),
        s$div(class = "col-6", whole("plan_stagger", "Each next case starts later by", 3, c(0, b$sessions[2L])))),
      help("The cases are measured side by side; their treatments start one after the other.")),
    shiny::conditionalPanel("input.plan_goal == 'sessions'",
      s$div(class = "row",
        s$div(class = "col-6", whole("plan_size_from", "Smallest size to try", 3, b$sizes)),
        s$div(class = "col-6", whole("plan_size_to", "Largest size to try", 20, b$sizes))),
      help("Sessions per phase (AB, ABAB) or the number of cases (several cases).")),
    shiny::numericInput("plan_missing", "Share of sessions missed", 0, min = 0, max = 0.5, step = 0.05),
    help("From 0 (none) to 0.5: each session is missed with this chance."))
  truth_card <- card("3. The effects to expect",
    shiny::conditionalPanel("input.plan_goal == 'rates'",
      shiny::textInput("plan_effects", "True effects d (separated by commas)", "0, 1, 2"),
      help("Standardised: the change in level in units of the session-to-session noise. Include 0 to see how often a study without an effect misleads.")),
    shiny::conditionalPanel("input.plan_goal == 'sessions'",
      shiny::textInput("plan_effect", "Effect to detect d", "1"),
      shiny::numericInput("plan_p_h1", "Wanted chance of evidence for the effect", 0.8,
                          min = b$probability[1L], max = b$probability[2L], step = 0.05),
      shiny::numericInput("plan_p_h0", "Wanted chance of evidence for no effect when there is none",
                          0, min = 0, max = b$probability[2L], step = 0.05),
      help("0: no target for this; evidence for no effect grows slowly with the sessions.")),
    shiny::textInput("plan_theta", "Autocorrelation of the series", "0.3"),
    help("From 0 to 0.95: how much each session resembles the one before. Several values (up to 3) separated by commas when the question is how often."),
    shiny::conditionalPanel("input.plan_model == 'trend' && input.plan_goal == 'rates'",
      shiny::textInput("plan_slopes", "True slope changes (per session, standardised)", "0")))
  analysis_card <- card("4. The analysis",
    shiny::radioButtons("plan_model", "Question of the analysis",
                        c("Did the level change?" = "level",
                          "Did the level or the trend change?" = "trend")),
    shiny::numericInput("plan_threshold", "Evidence threshold (Bayes factor)", 10,
                        min = b$threshold[1L], max = b$threshold[2L], step = 1),
    help("A Bayes factor of this or more counts as clear evidence: 10 is strong, 3 moderate."),
    shiny::numericInput("plan_prior_scale", "Prior scale of the effect", 0.5,
                        min = b$prior_scale[1L], max = b$prior_scale[2L], step = 0.05),
    shiny::conditionalPanel("input.plan_model == 'trend'",
      shiny::numericInput("plan_prior_scale_slope", "Prior scale of the slope change", 0.5,
                          min = b$prior_scale_slope[1L], max = b$prior_scale_slope[2L], step = 0.05)),
    shiny::numericInput("plan_n_sim", "Simulated studies per setting", 200,
                        min = b$n_sim[1L], max = b$n_sim[2L], step = 100),
    help(sprintf("From %d to %s: more give steadier rates but take longer.", b$n_sim[1L],
                 format(b$n_sim[2L], big.mark = ","))),
    shiny::numericInput("plan_seed", "Random seed", 2024, min = 0, step = 1),
    help("The same seed gives the same numbers."))
  runbar <- app_runbar("plan_runbar", app_plan_run_ids, "Run the plan", "Progress of the plan")
  results <- s$div(id = "plan_results",
    shiny::uiOutput("plan_stale"),
    s$div(class = "quenby-result",
      card("The answer", shiny::uiOutput("plan_answer"), id = "plan_answer_card"),
      card("Rates of evidence", shiny::uiOutput("plan_table")),
      card("How strong the evidence gets", shiny::plotOutput("plan_evidence_plot", height = "420px")),
      card("Rates of evidence in a figure", shiny::plotOutput("plan_rates_plot", height = "420px")),
      card("For the methods section", shiny::uiOutput("plan_sentence")),
      card("The R code of this plan", shiny::verbatimTextOutput("plan_code"))))
  s$div(class = "row",
    s$style(shiny::HTML(app_plan_css)),
    s$div(class = "col-lg-4", goal_card, design_card, truth_card, analysis_card),
    s$div(class = "col-lg-8", runbar, shiny::uiOutput("plan_message"), results))
}

# ---- the server part -----------------------------------------------------------------

#' The server part of the "Plan a study" tab
#'
#' Runs a plan when its Run is pressed: in this process when it is expected
#' to take under a second, else in the analysis' background worker with
#' progress and Cancel; marks a result whose settings have changed.
#' @param input,output,session Those of the shiny server.
#' @return list(result, failure, busy, current) of reactives.
#' @keywords internal
#' @noRd
app_plan_server <- function(input, output, session) {
  result <- shiny::reactiveVal(NULL)
  failure <- shiny::reactiveVal(NULL)
  done <- function(r) if (!is.null(r$error)) failure(r$error) else result(r)
  worker <- app_job_driver(session, done, ids = app_plan_run_ids)
  busy <- worker$busy
  current <- shiny::reactive(tryCatch({
    ch <- app_plan_settings(input)
    list(choice = ch, key = app_plan_key(ch))
  }, error = function(e) list(error = conditionMessage(e))))
  stale <- shiny::reactive({
    r <- result()
    !is.null(r) && !identical(current()$key, r$key)
  })

  shiny::observeEvent(input$plan_run, {
    if (busy()) return()
    cur <- current()
    failure(NULL)
    if (!is.null(cur$error)) return(failure(cur$error))
    if (cur$choice$seconds > 1 && requireNamespace("callr", quietly = TRUE)) {
      return(worker$start(cur$choice, "app_plan_run"))
    }
    done(tryCatch(app_plan_run(cur$choice), error = function(e) list(error = conditionMessage(e))))
  })
  shiny::observeEvent(input$plan_cancel, {
    if (!worker$cancel()) return()
    failure("The run was cancelled. Use fewer simulated studies or settings and run again.")
  })

  ok <- function() {
    r <- result()
    shiny::req(r)
    r
  }
  output$plan_message <- shiny::renderUI({
    f <- failure()
    if (!is.null(f)) app_message(paste("The plan could not be run.", f))
  })
  output$plan_stale <- shiny::renderUI({
    if (!stale()) return(NULL)
    cur <- current()
    shiny::tags$div(class = "quenby-stale-banner alert alert-secondary", role = "alert",
                    shiny::tags$strong("Settings changed: run again."),
                    paste0(" The results below are from the earlier settings",
                           if (!is.null(cur$error)) paste0(" (", cur$error, ")"), "."))
  })
  shiny::observe(session$sendCustomMessage("quenby-stale", list(stale = isTRUE(stale()),
                                                                id = "plan_results")))
  output$plan_answer <- shiny::renderUI({
    r <- ok()
    shiny::tagList(
      shiny::tags$p(class = "quenby-answer", app_plan_answer(r)),
      if (length(r$warnings))
        shiny::tags$div(class = "quenby-badge quenby-badge-amber", role = "status",
                        shiny::tags$span(class = "quenby-badge-label", "Check"), r$warnings[1L]),
      shiny::tags$p(class = "quenby-stamp",
                    sprintf("Seed %d. Quenby %s. Took %s s.", r$choice$seed,
                            utils::packageVersion("Quenby"), app_fmt_plain(r$seconds, 2L))))
  })
  output$plan_table <- shiny::renderUI({
    r <- ok()
    tab <- if (r$choice$goal == "rates") app_plan_table(r$result) else app_plan_search_table(r$result)
    shiny::tagList(
      shiny::tags$div(class = "quenby-scroll",
                      app_html_table(tab, class = "table table-sm table-striped quenby-plan-table",
                                     caption = "Rates of evidence")),
      shiny::tags$p(class = "quenby-help", sprintf(paste(
        "Shares of %s simulated studies per setting; each share is within about %s of its",
        "true value (twice its largest standard error)."), format(r$choice$n_sim, big.mark = ","),
        app_plan_percent(1 / sqrt(r$choice$n_sim))),
        if (isTRUE(r$choice$sequential))
          "Sessions to the stop: sessions of the last phase until a Bayes factor reached the threshold, or all of them."))
  })
  output$plan_evidence_plot <- shiny::renderPlot(plot(app_plan_design(ok()), type = "evidence"),
                                                 alt = shiny::reactive(app_plan_evidence_alt(app_plan_design(ok()))))
  output$plan_rates_plot <- shiny::renderPlot(app_plan_draw_rates(ok()),
                                              alt = shiny::reactive(app_plan_rates_alt(ok())))
  output$plan_sentence <- shiny::renderUI({
    r <- ok()
    shiny::tagList(shiny::tags$blockquote(class = "quenby-sentence", design_sentence(r$result)),
                   shiny::tags$p(class = "quenby-help", "Copy this paragraph into the methods section of the report."))
  })
  output$plan_code <- shiny::renderText(app_plan_code(ok()$choice))
  list(result = result, failure = failure, busy = busy, current = current)
}
