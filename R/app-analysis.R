# The web app's analysis: the settings read from the page (with their
# bounds), the call of the analysis functions, the background worker for
# long runs, and the server part that runs, cancels, re-runs and marks a
# result whose settings have changed.

app_methods <- function() eval(formals(level_change_bf)$method)

# The default method of the model's analysis function.
app_default_method <- function(model)
  eval(formals(if (identical(model, "trend")) trend_change_bf else level_change_bf)$method)[1L]

# The method draws random numbers unless it is the deterministic quadrature.
app_is_random <- function(method) method != "quadrature"

app_fun_name <- function(model) if (model == "level") "level_change_bf" else "trend_change_bf"

# Bounds of the numbers a user may enter. Iterations: 10^7 Monte Carlo draws
# take about 6 s for 40 sessions; the Gibbs sampler's sweeps cost more. The
# Beta shapes of theta: from 0.1 (a prior piled at 0) to 100 (a prior
# concentrated within +-0.05), beyond which the quadrature's integrand is
# a spike no rule resolves in reasonable time.
app_bounds <- list(
  iterations = list(mc = c(100, 1e7), gibbs = c(100, 2e5)),
  chains = c(1, 16), theta = c(0.1, 100), prior_scale = c(0.01, 10),
  prior_scale_slope = c(0.001, 10), interval = c(-10, 10), seed = c(0, 2^31 - 1))

# Which method is slow enough for the background worker: the sampling
# methods, and the trend model's several cases (its common effects take
# about a second for three cases). Without the callr package everything
# runs in the app's process.
app_in_background <- function(choice)
  (app_is_random(choice$method) || (nzchar(choice$case) && choice$model == "trend")) &&
    requireNamespace("callr", quietly = TRUE)

# The settings of one analysis from the page's inputs: `data` and `source`
# from the loaded data. Every value is checked; a problem stops with a
# plain message naming the field.
app_settings <- function(input, loaded) {
  if (is.null(loaded$data))
    app_plain_stop(loaded$error %||% "Load data first: upload a file, paste a table or use the example.")
  num <- function(id, what, range = NULL, whole = FALSE) {
    v <- input[[id]]
    if (!is.numeric(v) || length(v) != 1L || is.na(v))
      app_plain_stop(sprintf("Enter a number for %s.", what))
    if (whole && v != round(v)) app_plain_stop(sprintf("Enter a whole number for %s.", what))
    if (!is.null(range) && (v < range[1L] || v > range[2L]))
      app_plain_stop(sprintf("Enter a number from %s to %s for %s.", app_fmt_plain(range[1L]),
                             app_fmt_plain(range[2L]), what))
    as.double(v)
  }
  model <- input$model %||% "level"
  method <- input$method %||% app_methods()[1L]
  if (!method %in% app_methods()) method <- app_methods()[1L]
  random <- app_is_random(method)
  d <- loaded$data
  cols <- list(outcome = input$outcome %||% "", phase = input$phase %||% "",
               time = input$time %||% "", case = input$case %||% "",
               baseline = input$baseline %||% "")
  app_check_columns(d, cols)
  theta <- c(num("theta_a", "the first shape (a) of the autocorrelation prior", app_bounds$theta),
             num("theta_b", "the second shape (b) of the autocorrelation prior", app_bounds$theta))
  if (method == "gibbs" && theta[1L] < 1)
    app_plain_stop("The gibbs method needs the first shape (a) of the autocorrelation prior ",
                   "to be at least 1. Choose 1 or more, or the quadrature method.")
  interval <- c(num("interval_lo", "the lower end of the negligible effects", app_bounds$interval),
                num("interval_hi", "the upper end of the negligible effects", app_bounds$interval))
  if (interval[1L] >= interval[2L])
    app_plain_stop("The lower end of the negligible effects must be below the upper end.")
  kind <- if (nzchar(cols$time)) app_time_kind(d[[cols$time]]) else "none"
  time_unit <- if (kind %in% c("date", "datetime")) input$time_unit %||% "day"
  if (!is.null(time_unit) && !time_unit %in% c("day", "week", "hour", "min")) time_unit <- "day"
  ids <- if (nzchar(cols$case)) unique(as.character(d[[cols$case]])) else character(0)
  c(cols, list(
    data = d, source = loaded$source, model = model, method = method,
    time_unit = time_unit, case_ids = ids,
    prior_scale = num("prior_scale", "the prior scale of the effect", app_bounds$prior_scale),
    prior_scale_slope = if (model == "trend")
      num("prior_scale_slope", "the prior scale of the slope change", app_bounds$prior_scale_slope),
    theta_shape = theta, interval = interval,
    interval_slope = if (model == "trend") interval,
    direction = if ((input$direction %||% "both") %in% c("both", "greater", "less")) input$direction %||% "both" else "both",
    iterations = if (random) num("iterations", "the iterations", app_bounds$iterations[[method]], whole = TRUE),
    chains = if (method == "gibbs") num("chains", "the chains", app_bounds$chains, whole = TRUE),
    seed = if (random) as.integer(num("seed", "the random seed", app_bounds$seed, whole = TRUE)) else 0L,
    scales = app_parse_scales(input$scales)))
}

# What identifies a result: the data's fingerprint and every setting. Two
# settings with the same key give the same numbers.
app_key <- function(choice) {
  keep <- choice[setdiff(names(choice), c("data", "source"))]
  paste(choice$source$hash %||% "", choice$source$name %||% "",
        paste(deparse(keep, control = c("keepNA", "digits17")), collapse = ""))
}

# Positive numbers from a comma-separated list, read as numbers (not code).
app_parse_scales <- function(text) {
  parts <- strsplit(trimws(text %||% ""), "[,; ]+")[[1L]]
  parts <- parts[nzchar(parts)]
  if (!length(parts)) return(numeric(0))
  v <- suppressWarnings(as.numeric(parts))
  if (anyNA(v) || any(!is.finite(v)) || any(v <= 0) || length(v) > 30L)
    app_plain_stop("The prior scales of the robustness curve must be up to 30 positive ",
                   "numbers separated by commas, such as 0.25, 0.5, 1.")
  sort(unique(v))
}

# The analysis function's arguments besides the data, as values; the same
# list is used for the call and printed into the generated code.
app_args <- function(choice) {
  f <- eval(call("~", as.name(choice$outcome), as.name(choice$phase)))
  environment(f) <- globalenv()
  a <- list(f)
  if (nzchar(choice$time)) a$time <- choice$time
  if (!is.null(choice$time_unit)) a$time_unit <- choice$time_unit
  if (nzchar(choice$baseline %||% "")) a$baseline <- choice$baseline
  a$prior_scale <- choice$prior_scale
  if (choice$model == "trend") a$prior_scale_slope <- choice$prior_scale_slope
  a$theta_shape <- choice$theta_shape
  a$method <- choice$method
  if (choice$method %in% c("gibbs", "mc")) a$iterations <- as.integer(choice$iterations)
  if (choice$method == "gibbs") a$chains <- as.integer(choice$chains)
  a$interval <- choice$interval
  if (choice$model == "trend") a$interval_slope <- choice$interval_slope
  a$direction <- choice$direction
  a$progress <- FALSE
  a
}

# Messages of the analysis functions in the page's words: argument names
# become the names of the fields, advice on R functions is dropped.
app_plain <- function(msg) {
  words <- c(prior_scale_slope = "the prior scale of the slope change",
             prior_scale = "the prior scale", theta_shape = "the autocorrelation prior",
             iterations = "the iterations", chains = "the chains",
             interval_slope = "the negligible slope changes",
             interval = "the negligible effects", time_unit = "the time unit",
             time = "the time column", case = "the case column", baseline = "the baseline label",
             direction = "the expected direction", method = "the method")
  for (w in names(words)) msg <- gsub(sprintf("`%s`", w), words[[w]], msg, fixed = TRUE)
  msg <- gsub("theta_shape\\[1\\]", "the first shape (a) of the autocorrelation prior", msg)
  funs <- c(level_change_bf = "the level model (\"Did the level change?\")",
            trend_change_bf = "the trend model", bf_robustness = "the robustness curve")
  for (f in names(funs)) msg <- gsub(sprintf("`?%s\\(\\)`?", f), funs[[f]], msg)
  msg <- gsub(";? ?(see|call) [A-Za-z_.:]+\\(\\)[^.;]*", "", msg)
  msg <- gsub(" ?\\(\\?[A-Za-z_][A-Za-z_.]*\\)", "", msg)
  msg <- gsub(",? ?\\?[A-Za-z_][A-Za-z_.]*", "", msg)
  msg <- gsub("method = \"([a-z]+)\"", "the \\1 method", msg)
  msg <- gsub("`", "'", msg, fixed = TRUE)
  msg
}

# Runs the analysis: one call of the analysis function on all the data
# (with the case column for several cases), then the robustness curve of
# every case. `step(detail, fraction)` reports progress; `progress = TRUE`
# lets the sampling methods print their progress bar (the background worker
# reads it; the numbers are the same). Warnings are kept with the result, in
# the page's words.
app_analyse <- function(choice, step = function(detail, fraction) NULL, progress = FALSE) {
  started <- Sys.time()
  fun <- if (choice$model == "level") level_change_bf else trend_change_bf
  args <- app_args(choice)
  args$progress <- isTRUE(progress) && app_is_random(choice$method)
  warns <- character(0)
  collect <- function(label) function(w) {
    warns <<- c(warns, paste0(label, app_plain(conditionMessage(w))))
    invokeRestart("muffleWarning")
  }
  many <- nzchar(choice$case)
  n_rob <- if (length(choice$scales)) max(1L, length(choice$case_ids)) else 0L
  step("Bayes factors", 0)
  if (app_is_random(choice$method)) set.seed(choice$seed)
  extra <- c(list(data = choice$data), if (many) list(case = choice$case))
  fit <- tryCatch(withCallingHandlers(do.call(fun, c(args[1L], extra, args[-1L])),
                                      warning = collect("")),
                  error = function(e) app_plain_stop(app_plain(conditionMessage(e))))
  fits <- if (many) fit$fits else list(fit)
  names(fits) <- if (many) names(fit$fits) else "fit"
  robs <- vector("list", length(fits))
  names(robs) <- names(fits)
  if (n_rob) {
    for (k in seq_along(fits)) {
      if (is.character(fits[[k]])) next
      step(sprintf("robustness over prior scales%s", if (many) sprintf(", case %d of %d", k, length(fits)) else ""),
           k / (n_rob + 1))
      if (app_is_random(choice$method)) set.seed(choice$seed + k)
      robs[k] <- list(tryCatch(withCallingHandlers(
        bf_robustness(fits[[k]], scales = choice$scales),
        warning = collect(if (many) sprintf("case %s, robustness: ", names(fits)[k]) else "robustness: ")),
        error = function(e) NULL))
    }
  }
  step("done", 1)
  list(choice = choice, key = app_key(choice), fit = fit, fits = fits, robs = robs,
       many = many, warnings = unique(warns), summaries = new.env(parent = emptyenv()), code = app_code(choice),
       stamp = app_stamp(choice), seconds = as.numeric(Sys.time() - started, units = "secs"),
       made = format(Sys.time(), "%Y-%m-%d %H:%M"))
}

# ---- the background worker ---------------------------------------------------------

# Starts app_analyse(choice) in a separate R process (callr), which a Cancel
# kills: list(proc, progress file, state). The worker writes its steps as
# "fraction<TAB>detail" lines into the file, and the sampler's progress bar
# ("|====   |  45%") to its output, read as it comes.
app_start_job <- function(choice) {
  progress <- tempfile("quenby-progress")
  file.create(progress)
  proc <- callr::r_bg(function(choice, progress) {
    step <- function(detail, fraction)
      cat(sprintf("%.3f\t%s\n", fraction, detail), file = progress, append = TRUE)
    tryCatch(utils::getFromNamespace("app_analyse", "Quenby")(choice, step, progress = TRUE),
             error = function(e) list(error = conditionMessage(e)))
  }, args = list(choice = choice, progress = progress), libpath = .libPaths(),
  supervise = TRUE)
  state <- new.env(parent = emptyenv())
  state$percent <- NA_real_
  list(proc = proc, progress = progress, started = Sys.time(), state = state)
}

# The worker's progress: its last step, and within the Bayes factors the
# last percentage of the sampler's progress bar.
app_job_progress <- function(job) {
  out <- tryCatch(job$proc$read_output(), error = function(e) "")
  pct <- regmatches(out, gregexpr("[0-9]+(?=%)", out, perl = TRUE))[[1L]]
  if (length(pct)) job$state$percent <- as.numeric(pct[length(pct)])
  lines <- tryCatch(readLines(job$progress, warn = FALSE), error = function(e) character(0))
  if (!length(lines)) return(list(fraction = 0, detail = "starting"))
  last <- strsplit(lines[length(lines)], "\t", fixed = TRUE)[[1L]]
  p <- list(fraction = as.numeric(last[1L]), detail = last[2L])
  if (identical(p$detail, "Bayes factors") && !is.na(job$state$percent)) {
    p$fraction <- job$state$percent / 100
    p$detail <- sprintf("Bayes factors, %d%%", as.integer(job$state$percent))
  }
  p
}

app_end_job <- function(job) {
  if (job$proc$is_alive()) job$proc$kill()
  unlink(job$progress)
}

# ---- the server part ---------------------------------------------------------------

# Runs the analysis when Run is pressed: in this process for the quadrature
# (and again, debounced, whenever a setting changes, once a run took under a
# second), in the background worker otherwise, with progress, Cancel and Run
# disabled while it runs. Returns list(result, current, stale, busy).
app_analysis_server <- function(input, output, session, data) {
  result <- shiny::reactiveVal(NULL)
  failure <- shiny::reactiveVal(NULL)
  busy <- shiny::reactiveVal(FALSE)
  job <- NULL
  # the settings on the page now (or the reason they cannot be analysed)
  current <- shiny::reactive(tryCatch({
    ch <- app_settings(input, data$loaded())
    list(choice = ch, key = app_key(ch))
  }, error = function(e) list(error = conditionMessage(e))))
  stale <- shiny::reactive({
    r <- result()
    !is.null(r) && !identical(current()$key, r$key)
  })

  set_busy <- function(on) {
    busy(on)
    session$sendCustomMessage("quenby-busy", list(busy = on))
  }

  run <- function(ch) {
    failure(NULL)
    if (app_in_background(ch)) {
      job <<- app_start_job(ch)
      set_busy(TRUE)
      return(invisible())
    }
    r <- tryCatch(app_analyse(ch), error = function(e) list(error = conditionMessage(e)))
    if (!is.null(r$error)) failure(r$error) else result(r)
  }

  shiny::observeEvent(input$run, {
    if (busy()) return()
    cur <- current()
    if (!is.null(cur$error)) {
      failure(cur$error)
      return()
    }
    run(cur$choice)
  })

  # Quick results follow the settings: a changed setting re-runs the
  # analysis after a pause of 600 ms without changes. New data do not: they
  # are to be checked first, and Run analyses them.
  settled <- shiny::debounce(current, 600)
  shiny::observeEvent(settled(), {
    r <- shiny::isolate(result())
    cur <- settled()
    if (is.null(r) || busy() || !is.null(cur$error) || identical(cur$key, r$key)) return()
    if (app_in_background(cur$choice) || app_in_background(r$choice) || r$seconds > 1) return()
    if (!identical(cur$choice$source[c("name", "hash")], r$choice$source[c("name", "hash")])) return()
    run(cur$choice)
  }, ignoreInit = TRUE)

  # The worker: polled four times a second, so that this process (and every
  # other user's session) stays free while it runs.
  shiny::observe({
    shiny::req(busy())
    shiny::invalidateLater(250)
    if (is.null(job)) return()
    if (job$proc$is_alive()) {
      p <- app_job_progress(job)
      session$sendCustomMessage("quenby-progress", list(
        fraction = p$fraction, detail = p$detail,
        seconds = round(as.numeric(Sys.time() - job$started, units = "secs"))))
      return()
    }
    r <- tryCatch(job$proc$get_result(),
                  error = function(e) list(error = paste("The background run failed:",
                                                         conditionMessage(e))))
    app_end_job(job)
    job <<- NULL
    set_busy(FALSE)
    if (!is.null(r$error)) failure(r$error) else result(r)
  })

  shiny::observeEvent(input$cancel, {
    if (is.null(job)) return()
    app_end_job(job)
    job <<- NULL
    set_busy(FALSE)
    failure("The run was cancelled. Change the settings (fewer iterations, say) and run again.")
  })
  session$onSessionEnded(function() if (!is.null(job)) app_end_job(job))

  # Each model starts from its analysis function's default method; the
  # iterations follow the method while they hold the other method's default.
  shiny::observeEvent(input$model, {
    shiny::updateSelectInput(session, "method", selected = app_default_method(input$model))
  }, ignoreInit = TRUE)
  shiny::observeEvent(input$method, {
    it <- app_iterations_for(input$method, input$iterations)
    if (!is.null(it)) shiny::updateNumericInput(session, "iterations", value = it)
  }, ignoreInit = TRUE)

  list(result = result, failure = failure, current = current, stale = stale, busy = busy)
}

# The iterations a newly chosen method starts from: its own default when
# the field holds the other sampling method's default (compared as numbers:
# shiny sends 2000 as the integer 2000L), else NULL (leave the field).
app_iterations_for <- function(method, iterations) {
  it <- suppressWarnings(as.numeric(iterations))
  if (length(it) != 1L || is.na(it) || !method %in% c("gibbs", "mc")) return(NULL)
  other <- if (method == "mc") "gibbs" else "mc"
  if (it == app_default_iterations(other)) app_default_iterations(method) else NULL
}

# The analysis functions' default iterations per method (gibbs: sweeps per
# chain, mc: draws).
app_default_iterations <- function(method) if (method == "mc") 10000 else 2000
