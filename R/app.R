#' A web app for the analysis, with the R code that reproduces it
#'
#' Starts a point-and-click interface to [level_change_bf()],
#' [trend_change_bf()] and [bf_robustness()] for users who do not write R.
#' The app reads a CSV file (uploaded or pasted) or the example data
#' [quenby_example], lets the user pick the outcome, phase, time and
#' (optionally) case columns and the baseline phase label, the model, method
#' and priors, and shows the Bayes factor table with the primary result and
#' its evidence category, the posterior summary, the data and fit figure (one
#' panel per case), the prior and posterior densities, the robustness curve
#' over prior scales and a report sentence. Its "R code" tab holds the exact
#' calls that reproduce every number on the page; tables (CSV), figures
#' (PNG), a short report (HTML) and the code can be downloaded.
#'
#' With a case column every case is analysed on its own, case `i` after
#' `set.seed(seed + i - 1)`.
#'
#' The app evaluates no text the user enters: column names reach the analysis
#' as symbols and appear in the generated code quoted, and uploads larger than
#' `max_upload_mb` are refused. It listens on the loopback address unless
#' `host` says otherwise (`host = "0.0.0.0"` makes it reachable from other
#' machines).
#'
#' @param port TCP port; `NULL` picks a free one.
#' @param host Address to listen on (default: the loopback address only).
#' @param launch.browser Open the app in a web browser.
#' @param max_upload_mb Largest CSV file accepted, in megabytes.
#' @return Does not return until the app is stopped.
#' @seealso [level_change_bf()], [trend_change_bf()], [bf_robustness()]
#' @examples
#' if (interactive() && requireNamespace("shiny", quietly = TRUE)) {
#'   quenby_app()
#' }
#' @export
quenby_app <- function(port = NULL, host = "127.0.0.1",
                       launch.browser = interactive(), max_upload_mb = 5) {
  if (!requireNamespace("shiny", quietly = TRUE))
    stop("the app needs the shiny package (Debian: r-cran-shiny; or install.packages(\"shiny\"))",
         call. = FALSE)
  limit <- check_positive(max_upload_mb, "max_upload_mb") * 1024^2
  op <- options(shiny.maxRequestSize = limit)
  on.exit(options(op), add = TRUE)
  app <- shiny::shinyApp(app_ui(), app_server)
  shiny::runApp(app, port = port, host = host, launch.browser = launch.browser)
}

# ---- reading the data ---------------------------------------------------------

# read.csv's arguments besides the file: the same list is used to read the
# data and printed into the generated code. A decimal comma goes with
# semicolons; spreadsheet programs often start the file with a byte order mark.
app_csv_args <- function(sep, dec = ".", bom = FALSE) {
  c(if (sep != ",") list(sep = sep), if (dec != ".") list(dec = dec),
    if (isTRUE(bom)) list(fileEncoding = "UTF-8-BOM"),
    list(check.names = FALSE, stringsAsFactors = FALSE, strip.white = TRUE,
         na.strings = c("NA", "")))
}

# The separator of the first non-empty line: the commonest of comma,
# semicolon and tab; "" when the line has none (a single column).
app_guess_sep <- function(lines) {
  lines <- lines[nzchar(trimws(lines))]
  if (!length(lines)) return("")
  counts <- vapply(c(",", ";", "\t"), function(s)
    lengths(regmatches(lines[1L], gregexpr(s, lines[1L], fixed = TRUE))), 0)
  if (all(counts == 0)) "" else names(counts)[which.max(counts)]
}

# Reads a CSV file (`path`) or pasted text into a data frame; every problem
# becomes an error whose message can be shown as it is.
app_read_csv <- function(path = NULL, text = NULL, max_bytes = Inf) {
  if (!is.null(path)) {
    size <- file.size(path)
    if (is.na(size)) stop("the file could not be opened", call. = FALSE)
    if (size > max_bytes)
      stopf("the file is too large (%.1f MB; the limit is %.1f MB)",
            size / 1024^2, max_bytes / 1024^2)
    if (size == 0) stop("the file is empty", call. = FALSE)
    head <- readBin(path, "raw", min(size, 65536))
    if (any(head == as.raw(0L)))
      stop("this is not a CSV file: it contains binary data (save the table as CSV, ",
           "comma- or semicolon-separated text)", call. = FALSE)
    bom <- length(head) >= 3L && identical(head[1:3], as.raw(c(0xef, 0xbb, 0xbf)))
    lines <- readLines(path, n = 5L, warn = FALSE, encoding = "UTF-8")
    if (bom) lines[1L] <- sub("^\ufeff", "", lines[1L])
  } else {
    if (is.null(text) || !nzchar(trimws(text)))
      stop("paste the table into the text box first", call. = FALSE)
    if (nchar(text, type = "bytes") > max_bytes)
      stop("the pasted text is too large", call. = FALSE)
    lines <- strsplit(text, "\r?\n")[[1L]][1:5]
    lines <- lines[!is.na(lines)]
    bom <- FALSE
  }
  sep <- app_guess_sep(lines)
  if (!nzchar(sep))
    stop("only one column was found: the table needs at least an outcome and a phase ",
         "column, separated by commas (or semicolons or tabs)", call. = FALSE)
  # "1,5;2,5" is a decimal comma
  dec <- if (sep == ";" && any(grepl("(^|;)\\s*-?[0-9]+,[0-9]+\\s*(;|$)", lines[-1L]))) "," else "."
  args <- app_csv_args(sep, dec, bom)
  # A file without a final newline only draws a warning; other warnings (an
  # unclosed quote, say) mean the table was not read as written.
  trouble <- NULL
  d <- withCallingHandlers(tryCatch(
    if (!is.null(path)) do.call(utils::read.csv, c(list(path), args))
    else do.call(utils::read.csv, c(list(text = text), args)),
    error = function(e) stopf("the table could not be read as CSV: %s", conditionMessage(e))),
    warning = function(w) {
      if (!grepl("incomplete final line", conditionMessage(w)))
        trouble <<- c(trouble, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (length(trouble)) stopf("the table could not be read as CSV: %s", trouble[1L])
  if (ncol(d) < 2L)
    stop("only one column was found: the table needs at least an outcome and a phase column",
         call. = FALSE)
  if (nrow(d) == 0L) stop("the table has a header line but no data rows", call. = FALSE)
  if (anyDuplicated(names(d)) || any(!nzchar(names(d))))
    stop("every column needs its own non-empty name in the header line", call. = FALSE)
  attr(d, "read") <- list(sep = sep, dec = dec, bom = bom)
  d
}

# First guesses of the column roles, from the names and types.
app_guess_columns <- function(d) {
  nm <- names(d)
  pick <- function(re, ok = rep(TRUE, length(nm))) {
    i <- which(grepl(re, nm, ignore.case = TRUE) & ok)
    if (length(i)) nm[i[1L]] else ""
  }
  num <- vapply(d, is.numeric, TRUE)
  phase <- pick("phase|condition")
  if (!nzchar(phase) && any(!num)) phase <- nm[which(!num)[1L]]
  time <- pick("^(time|session|day|week|date|t)$", num)
  case <- pick("^(case|id|subject|participant)$")
  outcome <- setdiff(nm[num], c(time, case, phase))
  list(outcome = if (length(outcome)) outcome[1L] else nm[1L], phase = phase,
       time = time, case = case)
}

# The phase labels in time order (the first is the natural baseline).
app_phase_labels <- function(d, phase, time = "") {
  if (!nzchar(phase) || !phase %in% names(d)) return(character(0))
  p <- d[[phase]]
  if (nzchar(time) && time %in% names(d) && is.numeric(d[[time]]))
    p <- p[order(d[[time]])]
  unique(as.character(p[!is.na(p)]))
}

# ---- what to run ----------------------------------------------------------------

app_methods <- function() eval(formals(level_change_bf)$method)

# The default method of the model's analysis function.
app_default_method <- function(model)
  eval(formals(if (identical(model, "trend")) trend_change_bf else level_change_bf)$method)[1L]

# The method draws random numbers unless it is the deterministic quadrature.
app_is_random <- function(method) method != "quadrature"

# Checks the column choices against the data and splits it into cases: a
# list of data frames named by case (one unnamed element without a case
# column). The analysis functions check the rest.
app_cases <- function(d, cols) {
  nm <- names(d)
  need <- function(col, what)
    if (!nzchar(col) || !col %in% nm) stopf("choose the %s column", what)
  need(cols$outcome, "outcome")
  need(cols$phase, "phase")
  used <- c(cols$outcome, cols$phase, cols$time, cols$case)
  used <- used[nzchar(used)]
  if (anyDuplicated(used))
    stop("the outcome, phase, time and case columns must be different columns", call. = FALSE)
  y <- d[[cols$outcome]]
  if (!(is.numeric(y) || (is.logical(y) && all(is.na(y))))) {
    bad <- which(!is.na(y) & is.na(suppressWarnings(as.numeric(as.character(y)))))[1L]
    if (is.na(bad)) bad <- which(!is.na(y))[1L]
    stopf("the outcome column '%s' is not numeric: row %d holds '%s'", cols$outcome,
          bad, as.character(y[bad]))
  }
  if (nzchar(cols$time)) {
    need(cols$time, "time")
    if (!is.numeric(d[[cols$time]]))
      stopf("the time column '%s' is not numeric", cols$time)
  }
  ids <- list(NULL)
  if (nzchar(cols$case)) {
    need(cols$case, "case")
    if (anyNA(d[[cols$case]])) stopf("the case column '%s' has empty cells", cols$case)
    ids <- as.list(unique(d[[cols$case]]))
  }
  out <- lapply(ids, function(id) {
    dk <- if (is.null(id)) d else d[d[[cols$case]] == id, , drop = FALSE]
    labels <- app_phase_labels(dk, cols$phase, cols$time)
    where <- if (is.null(id)) "" else sprintf(" in case %s", as.character(id))
    if (anyNA(dk[[cols$phase]])) stopf("the phase column has empty cells%s", where)
    if (length(labels) != 2L)
      stopf("the phase column '%s' must hold two labels, the baseline and the treatment phase; it has %d%s: %s",
            cols$phase, length(labels), where, paste(utils::head(labels, 6L), collapse = ", "))
    if (!cols$baseline %in% labels)
      stopf("the baseline label '%s' is not a value of the phase column '%s'%s (its values: %s)",
            cols$baseline, cols$phase, where, paste(labels, collapse = ", "))
    if (labels[1L] != cols$baseline)
      stopf("the baseline phase must come first: the first session%s is in phase '%s', not '%s'",
            where, labels[1L], cols$baseline)
    dk
  })
  names(out) <- if (is.null(ids[[1L]])) "" else vapply(ids, as.character, "")
  attr(out, "ids") <- ids
  out
}

# The analysis function's arguments besides the data, as values; the same
# list is used for the call and printed into the generated code.
app_args <- function(choice) {
  f <- eval(call("~", as.name(choice$outcome), as.name(choice$phase)))
  environment(f) <- globalenv()
  a <- list(f)
  if (nzchar(choice$time)) a$time <- choice$time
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

app_fun_name <- function(model) if (model == "level") "level_change_bf" else "trend_change_bf"

# Runs every case: the fit, then the robustness curve. `step(detail)` is
# called before each run (for a progress bar).
app_analyse <- function(choice, step = function(detail) NULL) {
  cases <- app_cases(choice$data, choice)
  fun <- match.fun(app_fun_name(choice$model))
  args <- app_args(choice)
  fits <- robs <- vector("list", length(cases))
  warns <- character(0)
  for (i in seq_along(cases)) {
    label <- if (nzchar(names(cases)[i])) sprintf("case %s: ", names(cases)[i]) else ""
    collect <- function(w) {
      warns <<- c(warns, paste0(label, conditionMessage(w)))
      invokeRestart("muffleWarning")
    }
    step(paste0(label, "Bayes factors"))
    if (app_is_random(choice$method)) set.seed(choice$seed + i - 1L)
    fits[[i]] <- withCallingHandlers(do.call(fun, c(args, list(data = cases[[i]]))),
                                     warning = collect)
    if (length(choice$scales)) {
      step(paste0(label, "robustness over prior scales"))
      robs[i] <- list(withCallingHandlers(bf_robustness(fits[[i]], scales = choice$scales),
                                          warning = collect))
    }
  }
  names(fits) <- names(robs) <- names(cases)
  # Several cases: the evidence combined across them (an effect in every
  # case; one common effect), from one call on all the data.
  combined <- NULL
  if (length(cases) > 1L) {
    step("combined evidence across the cases")
    collect <- function(w) {
      warns <<- c(warns, paste0("combined: ", conditionMessage(w)))
      invokeRestart("muffleWarning")
    }
    if (app_is_random(choice$method)) set.seed(choice$seed + length(cases))
    all <- withCallingHandlers(do.call(fun, c(args, list(data = choice$data,
                                                         case = choice$case))),
                               warning = collect)
    combined <- all$bf[all$bf$case == "combined", names(fits[[1L]]$bf), drop = FALSE]
  }
  list(choice = choice, cases = names(cases), fits = fits, robs = robs, combined = combined,
       warnings = unique(warns), code = app_code(choice, attr(cases, "ids")))
}

# ---- the generated R code ---------------------------------------------------------

# R source of a value: numbers with as many digits as it takes to read back
# the same double, strings escaped, formulas deparsed (non-syntactic names in
# backticks).
app_value_code <- function(v) {
  if (inherits(v, "app_code_literal")) return(unclass(v))
  if (is.null(v)) return("NULL")
  if (inherits(v, "formula")) return(paste(deparse(v, width.cutoff = 500L), collapse = " "))
  if (is.character(v)) {
    s <- encodeString(v, quote = "\"")
  } else if (is.logical(v)) {
    s <- ifelse(is.na(v), "NA", ifelse(v, "TRUE", "FALSE"))
  } else if (is.integer(v)) {
    s <- ifelse(is.na(v), "NA_integer_", paste0(v, "L"))
  } else if (is.numeric(v)) {
    s <- formatC(v, digits = 15L, format = "g")
    off <- !is.na(v) & suppressWarnings(as.numeric(s)) != v
    s[off] <- formatC(v[off], digits = 17L, format = "g")
    s <- trimws(s)
    s[is.na(v)] <- "NA_real_"
  } else {
    stop("no code for a value of class ", class(v)[1L], call. = FALSE)
  }
  if (length(s) == 1L) s else paste0("c(", paste(s, collapse = ", "), ")")
}

app_call_code <- function(fun, args, width = 78L) {
  nm <- names(args)
  if (is.null(nm)) nm <- rep("", length(args))
  parts <- vapply(seq_along(args), function(i) {
    v <- app_value_code(args[[i]])
    if (nzchar(nm[i])) paste(nm[i], "=", v) else v
  }, "")
  # the arguments on indented lines of at most `width` characters
  lines <- character(0)
  cur <- ""
  for (i in seq_along(parts)) {
    piece <- paste0(parts[i], if (i < length(parts)) "," else "")
    if (nzchar(cur) && nchar(cur) + 1L + nchar(piece) > width) {
      lines <- c(lines, cur)
      cur <- paste0("  ", piece)
    } else {
      cur <- if (nzchar(cur)) paste(cur, piece) else paste0("  ", piece)
    }
  }
  paste0(fun, "(\n", paste(c(lines, cur), collapse = "\n"), ")")
}

# The code that reproduces the page: reading the data, the fits, summaries,
# figures and robustness curves.
app_code <- function(choice, ids = list(NULL)) {
  src <- choice$source
  if (src$kind != "example") args <- app_csv_args(src$sep, src$dec %||% ".", src$bom)
  read <- switch(src$kind,
    example = "d <- quenby_example",
    upload = paste0("# the uploaded file; change the path to where it is on your computer\n",
                    "d <- ", app_call_code("read.csv", c(list(src$name), args))),
    paste0("d <- ", app_call_code("read.csv", c(list(text = src$text), args))))
  fun <- app_fun_name(choice$model)
  args <- app_args(choice)
  random <- app_is_random(choice$method)
  many <- !is.null(ids[[1L]])
  out <- c("library(Quenby)", "", read, "")
  if (many) out <- c(out, "fits <- list()", if (length(choice$scales)) "robs <- list()", "")
  for (i in seq_along(ids)) {
    key <- if (many) sprintf("[[%s]]", app_value_code(as.character(ids[[i]]))) else ""
    fit <- paste0(if (many) "fits" else "fit", key)
    rob <- paste0(if (many) "robs" else "rob", key)
    data <- if (many)
      sprintf("d[d[[%s]] == %s, , drop = FALSE]", app_value_code(choice$case),
              app_value_code(ids[[i]]))
    else "d"
    if (many) out <- c(out, sprintf("# case %s", as.character(ids[[i]])))
    if (random) out <- c(out, sprintf("set.seed(%s)", app_value_code(as.numeric(choice$seed + i - 1L))))
    call <- app_call_code(fun, c(args[1L], list(data = quote_data(data)), args[-1L]))
    out <- c(out, paste(fit, "<-", call), paste0("print(", fit, ")"),
             paste0(fit, "$bf"), paste0("summary(", fit, ")"),
             paste0("plot(", fit, ")"),
             if (choice$method == "gibbs") paste0("plot(", fit, ", type = \"prior\")")
             else "# (the prior and posterior plot needs method = \"gibbs\")")
    if (length(choice$scales))
      out <- c(out, paste(rob, "<-", app_call_code("bf_robustness",
                                                   c(list(quote_data(fit)),
                                                     list(scales = choice$scales)))),
               paste0("print(", rob, ")"), paste0("plot(", rob, ")"))
    out <- c(out, "")
  }
  if (many && length(ids) > 1L) {
    out <- c(out, "# the evidence combined across the cases (an effect in every case; one common effect)")
    if (random)
      out <- c(out, sprintf("set.seed(%s)", app_value_code(as.numeric(choice$seed + length(ids)))))
    call <- app_call_code(fun, c(args[1L], list(data = quote_data("d"), case = choice$case),
                                 args[-1L]))
    out <- c(out, paste("all <-", call), "all$bf[all$bf$case == \"combined\", ]", "")
  }
  paste(out, collapse = "\n")
}

# Code already written by app_code (not user text), passed through as is.
quote_data <- function(code) structure(code, class = "app_code_literal")

# ---- reading the results -----------------------------------------------------------

# Evidence category of BF10 on the Jeffreys scale as revised by Lee and
# Wagenmakers (2013).
app_evidence <- function(bf10) {
  ns <- asNamespace("Quenby")
  if (exists("bf_evidence", envir = ns, inherits = FALSE))
    return(get("bf_evidence", envir = ns)(bf10))
  b <- ifelse(bf10 >= 1, bf10, 1 / bf10)
  cat <- as.character(cut(b, c(1, 3, 10, 30, 100, Inf), right = FALSE,
                          labels = c("anecdotal", "moderate", "strong", "very strong", "extreme")))
  out <- paste(cat, "evidence for", ifelse(bf10 >= 1, "H1", "H0"))
  out[!is.na(bf10) & bf10 == 1] <- "no evidence either way"
  out[is.na(bf10)] <- NA_character_
  out
}

# The row of the primary Bayes factor: the one the fit names, else the first.
app_primary <- function(fit) {
  p <- fit$primary
  i <- if (is.character(p)) match(p, fit$bf$test) else NA_integer_
  if (is.na(i)) 1L else i
}

app_error_label <- function(method)
  if (method == "quadrature") "error bound (log BF)" else "MC s.e. (log BF)"

# The Bayes factor table of every case as shown and downloaded.
# The rows of one Bayes-factor table `bf` under the case label `case` ("":
# one series), `primary` marking the primary row.
app_bf_rows <- function(bf, case, primary, res, formatted) {
  if (!formatted)
    return(cbind(case = if (nzchar(case)) case else NA_character_,
                 primary = primary, bf, evidence = app_evidence(bf$bf10),
                 stringsAsFactors = FALSE))
  df <- data.frame(primary = ifelse(primary, "\u2605", ""), test = bf$test, H1 = bf$h1,
                   H0 = bf$h0, BF10 = fmt_bf(bf$bf10), BF01 = fmt_bf(bf$bf01),
                   `log BF10` = formatC(bf$log_bf10, digits = 2L, format = "f"),
                   err = ifelse(is.na(bf$se_log_bf), "NA",
                                formatC(bf$se_log_bf, digits = 3L, format = "f")),
                   evidence = app_evidence(bf$bf10), check.names = FALSE,
                   stringsAsFactors = FALSE)
  names(df)[names(df) == "err"] <- app_error_label(res$choice$method)
  if (nzchar(case)) df <- cbind(case = case, df, stringsAsFactors = FALSE)
  df
}

app_bf_table <- function(res, formatted = TRUE) {
  rows <- lapply(seq_along(res$fits), function(i) {
    bf <- res$fits[[i]]$bf
    app_bf_rows(bf, res$cases[i], seq_len(nrow(bf)) == app_primary(res$fits[[i]]), res,
                formatted)
  })
  if (!is.null(res$combined)) {
    # the rows across the cases, as one more "case"
    rows[[length(rows) + 1L]] <- app_bf_rows(res$combined, "combined",
                                             rep(FALSE, nrow(res$combined)), res, formatted)
  }
  do.call(rbind, rows)
}

# One short paragraph per case for a report: the primary Bayes factor in a
# sentence, then the data, priors and method it came from.
app_report_sentences <- function(res) {
  vapply(seq_along(res$fits), function(i) {
    fit <- res$fits[[i]]
    r <- fit$bf[app_primary(fit), ]
    head <- summary(fit)$header
    what <- if (res$choice$model == "level") "a change in level" else "changes in level and trend"
    err <- if (is.na(r$se_log_bf)) ""
           else sprintf(", %s %s", if (res$choice$method == "quadrature") "integration error bound"
                                   else "Monte Carlo standard error",
                        formatC(r$se_log_bf, digits = 3L, format = "f"))
    sprintf(paste("%sThe Bayes factor for %s (%s against %s) is BF10 = %s (log BF10 = %s%s):",
                  "%s. Data: %s. %s; AR(1) errors; %s."),
            if (nzchar(res$cases[i])) sprintf("Case %s. ", res$cases[i]) else "",
            what, r$h1, r$h0, fmt_bf(r$bf10), formatC(r$log_bf10, digits = 2L, format = "f"),
            err, app_evidence(r$bf10), head[2L], head[3L], head[1L])
  }, "")
}

# ---- figures -----------------------------------------------------------------

app_draw_fit <- function(res) {
  n <- length(res$fits)
  nc <- if (n == 1L) 1L else 2L
  op <- graphics::par(mfrow = c(ceiling(n / nc), nc))
  on.exit(graphics::par(op), add = TRUE)
  for (i in seq_len(n)) {
    plot(res$fits[[i]])
    if (nzchar(res$cases[i]))
      graphics::mtext(paste("case", res$cases[i]), side = 3, line = 0.2, adj = 0, cex = 0.9)
  }
}

app_fit_height <- function(res) {
  n <- length(res$fits)
  if (n == 1L) 420 else 330 * ceiling(n / 2)
}

# A figure the method cannot draw becomes a frame with the reason in it.
app_draw_or_say <- function(draw) {
  msg <- tryCatch({
    draw()
    NULL
  }, error = function(e) conditionMessage(e))
  if (!is.null(msg)) {
    graphics::plot.new()
    graphics::text(0.5, 0.5, paste("Not available:", msg), cex = 1.1)
  }
}

app_case_index <- function(res, case) {
  if (!length(case)) return(1L)
  i <- match(case[1L], res$cases)
  if (is.na(i)) 1L else i
}

app_draw_prior <- function(res, case = NULL)
  app_draw_or_say(function() plot(res$fits[[app_case_index(res, case)]], type = "prior"))

app_draw_robustness <- function(res, case = NULL) {
  rob <- res$robs[[app_case_index(res, case)]]
  app_draw_or_say(function() {
    if (is.null(rob)) stop("no prior scales were given", call. = FALSE)
    plot(rob)
  })
}

app_png <- function(file, draw, width = 900, height = 520) {
  grDevices::png(file, width = width, height = height)
  on.exit(grDevices::dev.off())
  draw()
}

# ---- HTML pieces -------------------------------------------------------------------

# A data frame as an HTML table; the text is escaped by htmltools.
app_html_table <- function(df, class = "table table-condensed quenby-table",
                           row_class = NULL, max_rows = Inf) {
  tags <- shiny::tags
  shown <- utils::head(df, max_rows)
  cells <- function(i) lapply(shown, function(col) {
    v <- col[i]
    tags$td(if (is.na(v)) "NA" else format(v))
  })
  tags$table(class = class,
             tags$thead(tags$tr(lapply(names(df), tags$th))),
             tags$tbody(lapply(seq_len(nrow(shown)), function(i)
               tags$tr(class = row_class[i], cells(i)))))
}

app_report_html <- function(res, dir) {
  tags <- shiny::tags
  figs <- c(fit = "Data and fit", prior = "Prior and posterior", robustness = "Robustness")
  imgs <- lapply(names(figs), function(k) {
    f <- file.path(dir, paste0(k, ".png"))
    switch(k,
           fit = app_png(f, function() app_draw_fit(res), height = app_fit_height(res)),
           prior = app_png(f, function() app_draw_prior(res, res$cases[1L])),
           robustness = app_png(f, function() app_draw_robustness(res, res$cases[1L])))
    tags$figure(tags$img(src = knitr::image_uri(f), style = "max-width: 100%;"),
                tags$figcaption(figs[[k]], if (nzchar(res$cases[1L]) && k != "fit")
                  sprintf("(case %s)", res$cases[1L])))
  })
  tab <- app_bf_table(res)
  body <- tags$body(
    tags$h1("Bayes factor analysis"),
    tags$p(sprintf("%s, Quenby %s", format(Sys.time(), "%Y-%m-%d %H:%M"),
                   as.character(utils::packageVersion("Quenby")))),
    tags$h2("Result"), lapply(app_report_sentences(res), tags$p),
    tags$h2("Bayes factors"), app_html_table(tab),
    tags$p("\u2605 marks the primary Bayes factor. BF10 > 1 favours H1, BF01 > 1 favours H0."),
    tags$h2("Figures"), imgs,
    tags$h2("R code"), tags$pre(res$code))
  # htmltools moves a <head> out of a tag tree: the page's head is written here
  paste0("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Quenby report</title>\n",
         "<style>body{font-family:sans-serif;max-width:60em;margin:2em auto;}",
         "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 6px}",
         "pre{background:#f4f4f4;padding:1em;overflow-x:auto}</style>\n</head>\n",
         as.character(body), "\n</html>\n")
}

# ---- the app ------------------------------------------------------------------------

app_method_help <- function(m) {
  switch(m,
         quadrature = paste("quadrature: deterministic integration, no random error",
                            "(the trend model's takes a few hundredths of a second)"),
         gibbs = "gibbs: posterior sampling, Savage-Dickey ratio; gives the prior/posterior plot",
         mc = "mc: Monte Carlo marginal likelihoods from the priors",
         m)
}

app_ui <- function() {
  s <- shiny::tags
  help <- function(...) shiny::helpText(...)
  methods <- app_methods()
  sidebar <- shiny::sidebarPanel(
    width = 4,
    s$h4("1. Data"),
    shiny::radioButtons("source", NULL, inline = TRUE,
                        c("Upload a CSV file" = "upload", "Paste text" = "paste",
                          "Example data" = "example")),
    shiny::conditionalPanel("input.source == 'upload'",
      shiny::fileInput("upload", NULL, accept = c(".csv", ".txt", "text/csv", "text/plain")),
      help("One row per session; a header line with the column names.")),
    shiny::conditionalPanel("input.source == 'paste'",
      shiny::textAreaInput("paste", NULL, rows = 6,
                           placeholder = "time,phase,score\n1,A,3.1\n2,A,2.8\n..."),
      shiny::actionButton("read_paste", "Read the text")),
    shiny::uiOutput("data_message"),
    shiny::selectInput("outcome", "Outcome", character(0), selectize = FALSE),
    shiny::selectInput("phase", "Phase", character(0), selectize = FALSE),
    shiny::selectInput("baseline", "Baseline phase label", character(0), selectize = FALSE),
    help("The phase column has two labels; the baseline phase comes first in time."),
    shiny::selectInput("time", "Session time (optional)", c("(none)" = ""), selectize = FALSE),
    help("Without it the sessions are taken as equally spaced, in row order."),
    shiny::selectInput("case", "Case (optional)", c("(none)" = ""), selectize = FALSE),
    help("With a case column each case is analysed on its own, then the evidence",
         "is combined: an effect in every case, and one common effect."),
    s$h4("2. Model"),
    shiny::radioButtons("model", NULL, inline = TRUE,
                        c("Level change" = "level", "Level and trend change" = "trend")),
    help("Level: did the mean change between the phases? Trend: did the level at the",
         "intervention and the slope change?"),
    shiny::selectInput("method", "Method", methods, selected = methods[1L], selectize = FALSE),
    help(lapply(methods, function(m) s$div(app_method_help(m)))),
    shiny::conditionalPanel("input.method == 'gibbs' || input.method == 'mc'",
      shiny::numericInput("iterations", "Iterations", 2000, min = 20, step = 100),
      help("Sweeps per chain (gibbs) or draws (mc): more gives a smaller Monte Carlo error."),
      shiny::numericInput("seed", "Random seed", 2024, step = 1),
      help("The same seed gives the same numbers.")),
    shiny::conditionalPanel("input.method == 'gibbs'",
      shiny::numericInput("chains", "Chains", 4, min = 1, step = 1),
      help("Independent chains; at least 2 for a Monte Carlo error.")),
    shiny::numericInput("prior_scale", "Prior scale of the effect", 0.5, min = 0.01, step = 0.1),
    help("Scale of the Cauchy prior of the standardised effect (in sd units of the",
         "errors): 0.5 expects a medium effect."),
    shiny::conditionalPanel("input.model == 'trend'",
      shiny::numericInput("prior_scale_slope", "Prior scale of the slope change", 0.5,
                          min = 0.001, step = 0.05),
      help("Per unit of time: choose it smaller for long series.")),
    s$label("Prior of the autocorrelation theta: Beta(a, b)"),
    shiny::fluidRow(
      shiny::column(6, shiny::numericInput("theta_a", "a", 1, min = 0.01, step = 0.5)),
      shiny::column(6, shiny::numericInput("theta_b", "b", 1, min = 0.01, step = 0.5))),
    help("Beta(1, 1) is uniform on [0, 1]."),
    s$label("Interval of negligible effects"),
    shiny::fluidRow(
      shiny::column(6, shiny::numericInput("interval_lo", "from", -0.2, step = 0.05)),
      shiny::column(6, shiny::numericInput("interval_hi", "to", 0.2, step = 0.05))),
    help("The interval Bayes factor weighs effects outside it against effects inside."),
    shiny::selectInput("direction", "Expected direction of the effect",
                       c("either way" = "both", "increase" = "greater", "decrease" = "less"),
                       selectize = FALSE),
    help("Chooses the one-sided Bayes factors that are reported."),
    shiny::textInput("scales", "Prior scales for the robustness curve", "0.1, 0.25, 0.5, 1, 2"),
    help("Numbers separated by commas; leave empty to skip the curve."))
  main <- shiny::mainPanel(
    width = 8,
    s$div(class = "quenby-run",
          shiny::actionButton("run", "Run the analysis", class = "btn-primary"),
          s$span(class = "help-block", style = "display:inline; margin-left:1em;",
                 "Choose the data and the model on the left, then run.")),
    shiny::uiOutput("run_message"),
    shiny::tabsetPanel(
      id = "tabs",
      shiny::tabPanel("Data", value = "data", shiny::uiOutput("data_table")),
      shiny::tabPanel("Results", value = "results",
        shiny::uiOutput("headline"),
        shiny::uiOutput("bf_table"),
        shiny::uiOutput("report"),
        shiny::plotOutput("fit_plot", height = "auto"),
        s$h4("Posterior summary"),
        shiny::verbatimTextOutput("posterior")),
      shiny::tabPanel("Prior and robustness", value = "robustness",
        shiny::uiOutput("detail_case_choice"),
        shiny::plotOutput("prior_plot", height = "400px"),
        help("The ratio of the posterior to the prior density at 0 is BF01 (Gibbs method)."),
        shiny::plotOutput("robustness_plot", height = "400px"),
        help("The Bayes factor for each prior scale; dotted lines at 3 and 10 either way.")),
      shiny::tabPanel("R code", value = "code",
        help("Run this in R to get every number on these pages."),
        shiny::verbatimTextOutput("code"),
        shiny::downloadButton("dl_code", "R script")),
      shiny::tabPanel("Downloads", value = "downloads",
        s$p(shiny::downloadButton("dl_report", "Report (HTML)")),
        s$p(shiny::downloadButton("dl_bf", "Bayes factors (CSV)"),
            shiny::downloadButton("dl_robustness", "Robustness (CSV)"),
            shiny::downloadButton("dl_posterior", "Posterior summary (CSV)")),
        s$p(shiny::downloadButton("dl_fit_png", "Data and fit (PNG)"),
            shiny::downloadButton("dl_prior_png", "Prior and posterior (PNG)"),
            shiny::downloadButton("dl_robustness_png", "Robustness (PNG)")))))
  shiny::fluidPage(
    title = "Quenby",
    s$head(s$style(shiny::HTML(
      ".quenby-error{color:#a94442;background:#f2dede;border:1px solid #ebccd1;padding:8px;margin:6px 0;border-radius:4px}
       .quenby-warning{color:#8a6d3b;background:#fcf8e3;border:1px solid #faebcc;padding:8px;margin:6px 0;border-radius:4px}
       tr.primary td{font-weight:bold;background:#eef5ff}
       .quenby-headline{font-size:1.3em;margin:10px 0}
       .quenby-data{max-height:500px;overflow:auto}"))),
    shiny::titlePanel("Quenby: Bayes factors for single-case data"),
    shiny::sidebarLayout(sidebar, main))
}

app_message <- function(text, class = "quenby-error")
  if (length(text) && any(nzchar(text))) shiny::tags$div(class = class, lapply(text, shiny::tags$div))

# Positive numbers from a comma-separated list, read as numbers (not code).
app_parse_scales <- function(text) {
  parts <- strsplit(trimws(text %||% ""), "[,; ]+")[[1L]]
  parts <- parts[nzchar(parts)]
  if (!length(parts)) return(numeric(0))
  v <- suppressWarnings(as.numeric(parts))
  if (anyNA(v) || any(!is.finite(v)) || any(v <= 0))
    stop("the prior scales of the robustness curve must be positive numbers separated by commas",
         call. = FALSE)
  v
}

`%||%` <- function(a, b) if (is.null(a)) b else a

app_server <- function(input, output, session) {
  example <- getExportedValue("Quenby", "quenby_example")
  max_bytes <- getOption("shiny.maxRequestSize", 5 * 1024^2)

  loaded <- shiny::reactive({
    src <- input$source %||% "upload"
    tryCatch({
      if (src == "example") {
        list(data = example, source = list(kind = "example"))
      } else if (src == "upload") {
        f <- input$upload
        if (is.null(f)) return(list(waiting = "Choose a CSV file."))
        d <- app_read_csv(f$datapath[1L], max_bytes = max_bytes)
        list(data = d, source = c(list(kind = "upload", name = f$name[1L]), attr(d, "read")))
      } else {
        if (!isTRUE(input$read_paste > 0))
          return(list(waiting = "Paste the table, then press \"Read the text\"."))
        txt <- shiny::isolate(input$paste)
        d <- app_read_csv(text = txt, max_bytes = max_bytes)
        list(data = d, source = c(list(kind = "paste", text = txt), attr(d, "read")))
      }
    }, error = function(e) list(error = conditionMessage(e)))
  })

  output$data_message <- shiny::renderUI({
    l <- loaded()
    if (!is.null(l$error)) app_message(paste("The data could not be used:", l$error))
    else if (!is.null(l$waiting)) shiny::helpText(l$waiting)
    else if (!is.null(l$data))
      shiny::tags$div(class = "quenby-loaded", sprintf("%d rows, %d columns read.",
                                                      nrow(l$data), ncol(l$data)))
  })

  # New data: fill the column choices with first guesses.
  shiny::observe({
    d <- loaded()$data
    nm <- if (is.null(d)) character(0) else names(d)
    g <- if (is.null(d)) list(outcome = "", phase = "", time = "", case = "")
         else app_guess_columns(d)
    opt <- c("(none)" = "", stats::setNames(nm, nm))
    shiny::updateSelectInput(session, "outcome", choices = nm, selected = g$outcome)
    shiny::updateSelectInput(session, "phase", choices = nm, selected = g$phase)
    shiny::updateSelectInput(session, "time", choices = opt, selected = g$time)
    shiny::updateSelectInput(session, "case", choices = opt, selected = g$case)
  })
  shiny::observe({
    d <- loaded()$data
    labels <- if (is.null(d)) character(0)
              else app_phase_labels(d, input$phase %||% "", input$time %||% "")
    shiny::updateSelectInput(session, "baseline", choices = labels,
                             selected = if (length(labels)) labels[1L])
  })
  # Each model starts from its analysis function's default method.
  shiny::observeEvent(input$model, {
    shiny::updateSelectInput(session, "method", selected = app_default_method(input$model))
  }, ignoreInit = TRUE)
  shiny::observeEvent(input$method, {
    if (input$method == "mc" && identical(input$iterations, 2000))
      shiny::updateNumericInput(session, "iterations", value = 10000)
    if (input$method == "gibbs" && identical(input$iterations, 10000))
      shiny::updateNumericInput(session, "iterations", value = 2000)
  }, ignoreInit = TRUE)

  output$data_table <- shiny::renderUI({
    d <- loaded()$data
    if (is.null(d)) return(shiny::helpText("No data yet: upload a CSV file, paste a table or load the example."))
    shiny::tags$div(class = "quenby-data",
                    if (nrow(d) > 500) shiny::helpText(sprintf("The first 500 of %d rows.", nrow(d))),
                    app_html_table(d, max_rows = 500))
  })

  choice <- function() {
    l <- loaded()
    if (is.null(l$data))
      stop(l$error %||% "load data first: upload a CSV file, paste a table or use the example",
           call. = FALSE)
    num <- function(id, what) {
      v <- input[[id]]
      if (!is.numeric(v) || length(v) != 1L || is.na(v)) stopf("enter a number for %s", what)
      as.double(v)
    }
    method <- input$method %||% app_methods()[1L]
    random <- app_is_random(method)
    list(data = l$data, source = l$source,
         outcome = input$outcome %||% "", phase = input$phase %||% "",
         time = input$time %||% "", case = input$case %||% "",
         baseline = input$baseline %||% "",
         model = input$model %||% "level", method = method,
         prior_scale = num("prior_scale", "the prior scale"),
         prior_scale_slope = if (identical(input$model, "trend"))
           num("prior_scale_slope", "the prior scale of the slope change"),
         theta_shape = c(num("theta_a", "the theta prior's a"), num("theta_b", "the theta prior's b")),
         interval = c(num("interval_lo", "the interval's lower end"),
                      num("interval_hi", "the interval's upper end")),
         interval_slope = c(num("interval_lo", "the interval's lower end"),
                            num("interval_hi", "the interval's upper end")),
         direction = input$direction %||% "both",
         iterations = if (random) num("iterations", "the iterations"),
         chains = if (method == "gibbs") num("chains", "the chains"),
         seed = if (random) as.integer(num("seed", "the seed")) else 0L,
         scales = app_parse_scales(input$scales))
  }

  results <- shiny::eventReactive(input$run, {
    tryCatch({
      sp <- choice()
      shiny::withProgress(message = "Analysing", value = 0, {
        n_steps <- max(1L, length(app_cases(sp$data, sp))) * (1L + (length(sp$scales) > 0))
        app_analyse(sp, step = function(detail)
          shiny::incProgress(1 / n_steps, detail = detail))
      })
    }, error = function(e) list(error = conditionMessage(e)))
  })

  shiny::observeEvent(results(), {
    if (is.null(results()$error)) shiny::updateTabsetPanel(session, "tabs", selected = "results")
  })

  # The results of a run that worked; the outputs stay empty otherwise (the
  # message says why).
  ok <- function() {
    r <- results()
    shiny::req(is.null(r$error))
    r
  }

  output$detail_case_choice <- shiny::renderUI({
    r <- ok()
    if (length(r$cases) > 1L)
      shiny::selectInput("detail_case", "Case", r$cases, selected = r$cases[1L], selectize = FALSE)
  })

  output$run_message <- shiny::renderUI({
    r <- results()
    if (!is.null(r$error)) app_message(paste("The analysis could not be run:", r$error))
    else app_message(r$warnings, "quenby-warning")
  })

  output$headline <- shiny::renderUI({
    r <- ok()
    lapply(seq_along(r$fits), function(i) {
      fit <- r$fits[[i]]
      row <- fit$bf[app_primary(fit), ]
      shiny::tags$div(class = "quenby-headline",
        if (nzchar(r$cases[i])) paste0("Case ", r$cases[i], ": "),
        sprintf("%s against %s: BF10 = ", row$h1, row$h0),
        shiny::tags$span(class = "primary-bf10", `data-value` = format(row$bf10, digits = 17L),
                         fmt_bf(row$bf10)),
        sprintf(" (%s)", app_evidence(row$bf10)))
    })
  })

  output$bf_table <- shiny::renderUI({
    r <- ok()
    tab <- app_bf_table(r)
    shiny::tagList(
      app_html_table(tab, row_class = ifelse(tab$primary == "\u2605", "primary", "")),
      shiny::helpText("\u2605 the primary Bayes factor. BF10 > 1 favours H1, BF01 > 1 favours H0.",
                      "Evidence categories after Lee and Wagenmakers (2013).",
                      if (r$choice$method == "quadrature") "Error: bound on the integration error of log BF10."
                      else "MC s.e.: Monte Carlo standard error of log BF10."))
  })

  output$report <- shiny::renderUI({
    r <- ok()
    shiny::tags$div(class = "quenby-report", shiny::tags$h4("Report"),
                    lapply(app_report_sentences(r), shiny::tags$p))
  })

  output$posterior <- shiny::renderText({
    r <- ok()
    paste(unlist(lapply(seq_along(r$fits), function(i)
      c(if (nzchar(r$cases[i])) paste("Case", r$cases[i]),
        utils::capture.output(print(summary(r$fits[[i]]))), ""))), collapse = "\n")
  })

  output$fit_plot <- shiny::renderPlot(app_draw_fit(ok()),
                                       height = function() {
                                         r <- results()
                                         if (is.null(r$fits)) 100 else app_fit_height(r)
                                       })
  output$prior_plot <- shiny::renderPlot(app_draw_prior(ok(), input$detail_case))
  output$robustness_plot <- shiny::renderPlot(app_draw_robustness(ok(), input$detail_case))
  output$code <- shiny::renderText(ok()$code)

  csv <- function(name, table) shiny::downloadHandler(
    filename = function() paste0("quenby-", name, ".csv"),
    content = function(file) utils::write.csv(table(ok()), file, row.names = FALSE))
  output$dl_bf <- csv("bayes-factors", function(r) app_bf_table(r, formatted = FALSE))
  output$dl_robustness <- csv("robustness", function(r) {
    rows <- lapply(seq_along(r$robs), function(i) if (!is.null(r$robs[[i]]))
      cbind(case = if (nzchar(r$cases[i])) r$cases[i] else NA_character_,
            as.data.frame(unclass(r$robs[[i]]), stringsAsFactors = FALSE)))
    do.call(rbind, rows)
  })
  output$dl_posterior <- csv("posterior", function(r) {
    do.call(rbind, lapply(seq_along(r$fits), function(i) {
      s <- summary(r$fits[[i]])
      p <- if (!is.null(s$posterior)) s$posterior
           else if (!is.null(s$log_ml)) data.frame(log_ml = s$log_ml)
      if (is.null(p)) return(NULL)
      cbind(case = if (nzchar(r$cases[i])) r$cases[i] else NA_character_,
            quantity = rownames(p), p, row.names = NULL)
    }))
  })
  png_dl <- function(name, draw, height = function(r) 520) shiny::downloadHandler(
    filename = function() paste0("quenby-", name, ".png"),
    content = function(file) {
      r <- ok()
      app_png(file, function() draw(r), height = height(r))
    })
  output$dl_fit_png <- png_dl("fit", app_draw_fit, app_fit_height)
  output$dl_prior_png <- png_dl("prior", function(r) app_draw_prior(r, input$detail_case))
  output$dl_robustness_png <- png_dl("robustness",
                                     function(r) app_draw_robustness(r, input$detail_case))
  output$dl_report <- shiny::downloadHandler(
    filename = function() "quenby-report.html",
    content = function(file) {
      dir <- tempfile("quenby-report")
      dir.create(dir)
      on.exit(unlink(dir, recursive = TRUE), add = TRUE)
      writeLines(app_report_html(ok(), dir), file, useBytes = TRUE)
    })
  output$dl_code <- shiny::downloadHandler(
    filename = function() "quenby-analysis.R",
    content = function(file) writeLines(ok()$code, file))
}
