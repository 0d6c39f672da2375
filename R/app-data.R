# The web app's data: reading a table (CSV, TSV, semicolon files with
# decimal commas, UTF-8 with or without a byte order mark, Latin-1, Excel),
# guessing the column roles with the reason for each guess, checking a choice
# of columns, and the server part that loads the data and shows it.

# The most rows the app analyses: a single-case study has tens to hundreds of
# sessions; ten thousand keeps every analysis within seconds.
app_max_rows <- 10000L

# read.csv's arguments besides the file: the same list reads the data and is
# printed into the generated code.
app_csv_args <- function(sep, dec = ".", encoding = "UTF-8") {
  c(if (sep != ",") list(sep = sep), if (dec != ".") list(dec = dec),
    if (encoding == "UTF-8-BOM") list(fileEncoding = "UTF-8-BOM")
    else if (encoding == "latin1") list(fileEncoding = "latin1"),
    list(check.names = FALSE, stringsAsFactors = FALSE, strip.white = TRUE,
         na.strings = c("NA", "")))
}

# The separator of the header line: the commonest of comma, semicolon and
# tab; "" when it has none (a single column).
app_guess_sep <- function(lines) {
  lines <- lines[nzchar(trimws(lines))]
  if (!length(lines)) return("")
  counts <- vapply(c(",", ";", "\t"), function(s)
    lengths(regmatches(lines[1L], gregexpr(s, lines[1L], fixed = TRUE))), 0)
  if (all(counts == 0)) "" else names(counts)[which.max(counts)]
}

# A decimal comma: some field of the data lines (any of them, not only the
# first few) is a number written with a comma, in a file whose separator is
# not the comma.
app_guess_dec <- function(lines, sep) {
  if (sep == "," || length(lines) < 2L) return(".")
  fields <- unlist(strsplit(lines[-1L], sep, fixed = TRUE), use.names = FALSE)
  fields <- gsub("^\\s*\"?|\"?\\s*$", "", fields)
  if (any(grepl("^[-+]?[0-9]*,[0-9]+$", fields))) "," else "."
}

app_is_excel_bytes <- function(head) {
  zip <- length(head) >= 4L && identical(head[1:4], as.raw(c(0x50, 0x4b, 0x03, 0x04)))
  ole <- length(head) >= 4L && identical(head[1:4], as.raw(c(0xd0, 0xcf, 0x11, 0xe0)))
  zip || ole
}

app_plain_stop <- function(...) stop(paste0(...), call. = FALSE)

# Reads an uploaded file (`path`, shown as `name`) or pasted text into a data
# frame. Its attribute "read" says how (kind, name, sep, dec, encoding, the
# column conversions), so that the generated code reads it the same way.
# Every problem is an error in plain words that says what to do.
app_read_table <- function(path = NULL, text = NULL, name = NULL, max_bytes = Inf,
                           max_rows = app_max_rows) {
  if (!is.null(path)) {
    if (is.null(name)) name <- basename(path)
    size <- file.size(path)
    if (is.na(size)) app_plain_stop("The file could not be opened. Try uploading it again.")
    if (size > max_bytes)
      app_plain_stop(sprintf("The file is too large (%.1f MB; the limit is %.1f MB). ",
                             size / 1024^2, max_bytes / 1024^2),
                     "Upload only the columns and rows of the study.")
    if (size == 0) app_plain_stop("The file is empty. Choose the file that holds the table.")
    head <- readBin(path, "raw", min(size, 65536))
    if (app_is_excel_bytes(head) || grepl("\\.xlsx?$", name, ignore.case = TRUE))
      return(app_read_excel(path, name, head, max_rows))
    bytes <- readBin(path, "raw", size)
    if (length(bytes) >= 2L && (identical(bytes[1:2], as.raw(c(0xff, 0xfe))) ||
                                identical(bytes[1:2], as.raw(c(0xfe, 0xff)))))
      app_plain_stop("The file is saved as UTF-16 text. Save it again as ",
                     "\"CSV UTF-8\" (in Excel: File, Save As, CSV UTF-8) and upload that.")
    if (any(bytes == as.raw(0L)))
      app_plain_stop("This is not a table of text (a CSV file): it contains binary data. ",
                     "Save the table as CSV (comma- or semicolon-separated) or as an Excel file.")
    bom <- length(bytes) >= 3L && identical(bytes[1:3], as.raw(c(0xef, 0xbb, 0xbf)))
    txt <- rawToChar(if (bom) bytes[-(1:3)] else bytes)
    encoding <- if (bom) "UTF-8-BOM" else if (validUTF8(txt)) "UTF-8" else "latin1"
    if (encoding == "latin1") txt <- iconv(txt, "latin1", "UTF-8")
    else Encoding(txt) <- "UTF-8"
    kind <- "upload"
  } else {
    if (is.null(text) || !nzchar(trimws(text)))
      app_plain_stop("Paste the table into the text box first, then press \"Read the text\".")
    if (nchar(text, type = "bytes") > max_bytes)
      app_plain_stop(sprintf("The pasted text is too large (the limit is %.1f MB).",
                             max_bytes / 1024^2))
    txt <- text
    encoding <- "UTF-8"
    kind <- "paste"
  }
  lines <- strsplit(txt, "\r?\n")[[1L]]
  sep <- app_guess_sep(lines)
  if (!nzchar(sep))
    app_plain_stop("Only one column was found. The table needs at least an outcome and a ",
                   "phase column, separated by commas, semicolons or tabs.")
  dec <- app_guess_dec(lines, sep)
  args <- app_csv_args(sep, dec, encoding)
  # A file without a final newline only draws a warning; other warnings (an
  # unclosed quote, say) mean the table was not read as written.
  trouble <- NULL
  d <- withCallingHandlers(tryCatch(
    if (kind == "upload") do.call(utils::read.csv, c(list(path), args))
    else do.call(utils::read.csv, c(list(text = text), args)),
    error = function(e) app_plain_stop("The table could not be read: ", conditionMessage(e),
                                       ". Check that it is saved as CSV text.")),
    warning = function(w) {
      if (!grepl("incomplete final line", conditionMessage(w)))
        trouble <<- c(trouble, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (length(trouble))
    app_plain_stop("The table could not be read as written (", trouble[1L], "). ",
                   "Check for a quotation mark that is not closed.")
  app_finish_table(d, list(kind = kind, name = name, sep = sep, dec = dec,
                           encoding = encoding, text = if (kind == "paste") text),
                   max_rows)
}

app_read_excel <- function(path, name, head, max_rows) {
  if (!requireNamespace("readxl", quietly = TRUE))
    app_plain_stop("This is an Excel file, and reading Excel files needs the readxl package ",
                   "(Debian: r-cran-readxl). Or save the sheet as CSV and upload that.")
  d <- tryCatch(suppressMessages(readxl::read_excel(path, sheet = 1L, .name_repair = "minimal")),
                error = function(e)
                  app_plain_stop("This Excel file could not be read (", conditionMessage(e),
                                 "). Save the sheet as CSV and upload that."))
  d <- as.data.frame(d, stringsAsFactors = FALSE)
  app_finish_table(d, list(kind = "excel", name = name, format = "excel"), max_rows)
}

# Checks the size and the header of a table as read, and converts columns
# of dates and date-times (text, or an Excel date-time that is always
# midnight) to Date and POSIXct; the conversions are recorded for the code.
app_finish_table <- function(d, read, max_rows) {
  if (ncol(d) < 2L)
    app_plain_stop("Only one column was found. The table needs at least an outcome and a ",
                   "phase column.")
  if (nrow(d) == 0L) app_plain_stop("The table has a header line but no data rows.")
  if (nrow(d) > max_rows)
    app_plain_stop(sprintf("The table has %d rows; the app analyses at most %d. ", nrow(d),
                           max_rows), "Upload the rows of one study.")
  nm <- names(d)
  if (anyDuplicated(nm) || any(is.na(nm) | !nzchar(trimws(nm))))
    app_plain_stop("Every column needs its own name in the header line (the first row): ",
                   "some names are empty or repeated.")
  conv <- list()
  for (col in nm) {
    how <- app_time_conversion(d[[col]])
    if (!is.null(how)) {
      d[[col]] <- app_convert(d[[col]], how)
      conv[[length(conv) + 1L]] <- c(list(column = col), how)
    }
  }
  read$conversions <- conv
  attr(d, "read") <- read
  d
}

# How a column becomes dates or date-times: NULL when it holds something
# else. Text: "2024-03-01", "01.03.2024" (day first), "2024-03-01 14:30" or
# with seconds or a "T"; Excel date-times all at midnight become dates.
app_time_conversion <- function(x) {
  if (inherits(x, "POSIXct")) {
    ok <- x[!is.na(x)]
    if (length(ok) && all(format(ok, "%H:%M:%S", tz = "UTC") == "00:00:00"))
      return(list(to = "Date"))
    return(NULL)
  }
  if (!is.character(x)) return(NULL)
  v <- trimws(x[!is.na(x)])
  if (!length(v)) return(NULL)
  pats <- list(
    list(re = "^[0-9]{4}-[0-9]{2}-[0-9]{2}$", to = "Date", format = "%Y-%m-%d"),
    list(re = "^[0-9]{1,2}\\.[0-9]{1,2}\\.[0-9]{4}$", to = "Date", format = "%d.%m.%Y"),
    list(re = "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}$", to = "POSIXct",
         format = "%Y-%m-%d %H:%M"),
    list(re = "^[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}:[0-9]{2}$", to = "POSIXct",
         format = if (any(grepl("T", v, fixed = TRUE))) "%Y-%m-%dT%H:%M:%S" else "%Y-%m-%d %H:%M:%S"))
  for (p in pats) {
    if (all(grepl(p$re, v))) {
      how <- list(to = p$to, format = p$format)
      if (p$to == "POSIXct") how$tz <- "UTC"
      if (!anyNA(app_convert(v, how))) return(how)
    }
  }
  NULL
}

# The conversion itself; app_conversion_code() writes the same call.
app_convert <- function(x, how) {
  if (how$to == "Date") {
    if (is.null(how$format)) as.Date(x) else as.Date(x, format = how$format)
  } else {
    as.POSIXct(x, format = how$format, tz = how$tz)
  }
}

app_time_kind <- function(x)
  if (inherits(x, "Date")) "date" else if (inherits(x, "POSIXct")) "datetime" else
    if (is.numeric(x)) "number" else "other"

# A short fingerprint of the data: the first 8 hex digits of the MD5 sum of
# the file's bytes (the pasted text's, or the serialised example), so that
# a result can be matched with the file it came from (tools::md5sum in the
# generated code checks the same digits).
app_data_hash <- function(path = NULL, text = NULL, data = NULL) {
  if (is.null(path)) {
    path <- tempfile()
    on.exit(unlink(path), add = TRUE)
    if (!is.null(text)) writeBin(charToRaw(enc2utf8(text)), path)
    else writeBin(serialize(data, NULL, version = 3L), path)
  }
  substr(unname(tools::md5sum(path)), 1L, 8L)
}

# ---- guessing the columns -------------------------------------------------------

app_re <- list(
  phase = "phase|condition|cond$|stage|bedingung|fase|period|treat",
  time = "^(time|session|sess|day|days|week|date|datum|zeit|sitzung|tag|t|mt|occasion|trial|obs|observation)$|time|date|session|datum",
  case = "^(case|id|subject|participant|child|person|pupil|student|fall|kind|name)$",
  outcome = "score|outcome|value|^y$|response|count|rate|wert|punkte|result|measure|freq|percent|correct")

# The rows of each case as a list of row indices (one block without a case
# column).
app_blocks <- function(d, case) {
  if (nzchar(case) && case %in% names(d))
    split(seq_len(nrow(d)), factor(as.character(d[[case]]), levels = unique(as.character(d[[case]]))))
  else list(seq_len(nrow(d)))
}

# A session counter: whole numbers rising by exactly 1 from row to row
# (within each block of rows).
app_is_counter <- function(x, blocks) {
  if (!is.numeric(x) || anyNA(x) || length(x) < 3L) return(FALSE)
  all(vapply(blocks, function(i) length(i) < 2L || all(diff(x[i]) == 1), NA))
}

app_is_increasing <- function(x, blocks) {
  if (!(is.numeric(x) || inherits(x, c("Date", "POSIXct"))) || anyNA(x)) return(FALSE)
  v <- as.numeric(x)
  all(vapply(blocks, function(i) length(i) < 2L || all(diff(v[i]) > 0), NA))
}

# Values that occupy one contiguous block of rows each (at least two blocks
# of at least two rows): the layout of a case column in long format.
app_is_blocked <- function(x) {
  v <- as.character(x)
  if (anyNA(v)) return(FALSE)
  r <- rle(v)
  length(r$values) >= 2L && !anyDuplicated(r$values) && all(r$lengths >= 2L)
}

# Phase labels with a trailing run number dropped: A1, B1, A2, B2 are two
# phases.
app_phase_stems <- function(x) unique(sub("[ _.-]*[0-9]+$", "", as.character(x[!is.na(x)])))

# First guesses of the column roles, each with its reason: a list with
# outcome, phase, time, case (column names or "") and `reasons` (named
# character: one plain sentence per role).
app_guess_columns <- function(d) {
  nm <- names(d)
  named <- function(role, cols) cols[grepl(app_re[[role]], cols, ignore.case = TRUE)]
  n_distinct <- vapply(d, function(x) length(unique(x[!is.na(x)])), 0L)
  textual <- vapply(d, function(x) is.character(x) || is.factor(x) || is.logical(x), NA)
  reasons <- c(outcome = "", phase = "", time = "", case = "")
  # phase: few labels that come in runs of rows
  # (a 0/1 column counts when its name says it is the phase)
  coded <- nm[!textual & n_distinct == 2L & grepl(app_re$phase, nm, ignore.case = TRUE)]
  cand <- c(nm[textual & n_distinct >= 2L & n_distinct <= 12L], coded)
  two <- cand[vapply(cand, function(c) length(app_phase_stems(d[[c]])) == 2L, NA)]
  phase <- c(intersect(named("phase", nm), cand), two, cand)[1L]
  if (is.na(phase)) {
    phase <- ""
    reasons[["phase"]] <- "No column holds a few labels such as A and B: choose the phase column."
  } else {
    labs <- app_phase_stems(d[[phase]])
    reasons[["phase"]] <- sprintf("'%s' holds the labels %s.", phase,
                                  paste(utils::head(unique(as.character(d[[phase]][!is.na(d[[phase]])])), 6L),
                                        collapse = ", "))
  }
  # case: values in blocks of rows, each block holding more than one phase
  rest <- setdiff(nm, phase)
  case <- ""
  if (nzchar(phase)) {
    for (c in rest) {
      if (!app_is_blocked(d[[c]])) next
      bl <- app_blocks(d, c)
      if (length(bl) < 2L || length(bl) > nrow(d) / 3) next
      both <- all(vapply(bl, function(i) length(app_phase_stems(d[[phase]][i])) >= 2L, NA))
      if (both) {
        case <- c
        reasons[["case"]] <- sprintf(
          "'%s' repeats in %d blocks of rows, each with its own baseline and treatment phase: one block per case.",
          c, length(bl))
        break
      }
    }
  }
  blocks <- app_blocks(d, case)
  # time: dates, else a rising column (a named one first)
  rest <- setdiff(nm, c(phase, case))
  dated <- rest[vapply(rest, function(c) inherits(d[[c]], c("Date", "POSIXct")), NA)]
  rising <- rest[vapply(rest, function(c) app_is_increasing(d[[c]], blocks), NA)]
  counters <- rest[vapply(rest, function(c) app_is_counter(d[[c]], blocks), NA)]
  time <- c(dated, intersect(named("time", rising), rising), counters, rising)[1L]
  if (is.na(time)) {
    time <- ""
    reasons[["time"]] <- "No column rises from row to row: the sessions are taken as equally spaced, in row order."
  } else if (time %in% dated) {
    reasons[["time"]] <- sprintf("'%s' holds %s: the session times.", time,
                                 if (inherits(d[[time]], "Date")) "dates" else "dates and times")
  } else if (time %in% counters) {
    reasons[["time"]] <- sprintf("'%s' rises by 1 per row: a session counter, used as the time.", time)
  } else {
    reasons[["time"]] <- sprintf("'%s' rises from row to row: the session times.", time)
  }
  # outcome: a number that is none of the above and not a counter
  rest <- setdiff(nm, c(phase, case, time))
  num <- rest[vapply(rest, function(c) is.numeric(d[[c]]) && n_distinct[[c]] > 2L, NA)]
  num <- setdiff(num, counters)
  outcome <- c(intersect(named("outcome", num), num), num)[1L]
  if (is.na(outcome)) {
    outcome <- ""
    reasons[["outcome"]] <- paste("No column looks like the measurements (numbers that vary",
                                  "and are not a session counter): choose the outcome column.")
  } else {
    reasons[["outcome"]] <- sprintf("'%s' holds measured numbers (%d different values).",
                                    outcome, n_distinct[[outcome]])
  }
  list(outcome = outcome, phase = phase, time = time, case = case, reasons = reasons)
}

# The phase labels in time order (the first is the natural baseline).
app_phase_labels <- function(d, phase, time = "") {
  if (!nzchar(phase) || !phase %in% names(d)) return(character(0))
  p <- d[[phase]]
  if (nzchar(time) && time %in% names(d) && app_time_kind(d[[time]]) != "other")
    p <- p[order(as.numeric(d[[time]]))]
  unique(as.character(p[!is.na(p)]))
}

# What looks wrong with a choice of columns, as plain sentences (empty when
# nothing does). These do not stop the analysis; app_check_columns() does.
app_column_flags <- function(d, cols) {
  nm <- names(d)
  has <- function(c) nzchar(c %||% "") && c %in% nm
  out <- character(0)
  blocks <- app_blocks(d, if (has(cols$case)) cols$case else "")
  if (has(cols$outcome)) {
    y <- d[[cols$outcome]]
    if (app_is_counter(y, blocks))
      out <- c(out, sprintf(paste("The outcome '%s' rises by exactly 1 per row, like a session",
                                  "counter, so it is probably not the measurements: choose the",
                                  "column with the measured values as the outcome."), cols$outcome))
    if (is.numeric(y)) {
      miss <- sum(is.na(y))
      if (miss) out <- c(out, sprintf("%d empty outcome cell%s analysed as missing sessions.",
                                      miss, if (miss == 1L) " is" else "s are"))
      if (length(unique(y[!is.na(y)])) <= 2L)
        out <- c(out, sprintf("The outcome '%s' holds at most two different values: the analysis expects measurements on a scale.",
                              cols$outcome))
    }
  }
  if (has(cols$time)) {
    tm <- d[[cols$time]]
    if (app_time_kind(tm) %in% c("number", "date", "datetime")) {
      v <- as.numeric(tm)
      dup <- any(vapply(blocks, function(i) anyDuplicated(v[i][!is.na(v[i])]) > 0L, NA))
      if (dup) out <- c(out, sprintf("Two rows%s have the same time in '%s': each session needs its own time.",
                                     if (length(blocks) > 1L) " of one case" else "", cols$time))
      else if (!app_is_increasing(tm, blocks))
        out <- c(out, sprintf("The rows are not in the order of '%s': they are analysed in time order.",
                              cols$time))
    }
  } else {
    dated <- nm[vapply(d, function(x) inherits(x, c("Date", "POSIXct")), NA)]
    if (length(dated))
      out <- c(out, sprintf("'%s' holds dates but is not chosen as the time: the sessions are taken as equally spaced.",
                            dated[1L]))
  }
  if (has(cols$phase)) {
    stems <- app_phase_stems(d[[cols$phase]])
    if (length(stems) > 2L)
      out <- c(out, sprintf("The phase column '%s' has %d kinds of labels (%s): only two phases, baseline and treatment, can be compared.",
                            cols$phase, length(stems), paste(utils::head(stems, 6L), collapse = ", ")))
  }
  out
}

# Checks the column choices against the data; stops with a plain message
# when they cannot be analysed.
app_check_columns <- function(d, cols) {
  nm <- names(d)
  need <- function(col, what)
    if (!nzchar(col %||% "") || !col %in% nm)
      app_plain_stop(sprintf("Choose the %s column.", what))
  need(cols$outcome, "outcome")
  need(cols$phase, "phase")
  used <- c(cols$outcome, cols$phase, cols$time, cols$case)
  used <- used[nzchar(used)]
  if (anyDuplicated(used))
    app_plain_stop("The outcome, phase, time and case must be different columns: ",
                   "choose each column for one role only.")
  y <- d[[cols$outcome]]
  if (!(is.numeric(y) || (is.logical(y) && all(is.na(y))))) {
    bad <- which(!is.na(y) & is.na(suppressWarnings(as.numeric(as.character(y)))))[1L]
    if (is.na(bad)) bad <- which(!is.na(y))[1L]
    app_plain_stop(sprintf("The outcome column '%s' must hold numbers, but row %d holds '%s'. ",
                           cols$outcome, bad, as.character(y[bad])),
                   "Choose the column with the measurements, or correct that cell.")
  }
  if (nzchar(cols$time)) {
    need(cols$time, "time")
    if (app_time_kind(d[[cols$time]]) == "other")
      app_plain_stop(sprintf("The time column '%s' must hold numbers or dates (such as 2024-03-01). ",
                             cols$time), "Choose another time column, or \"(none)\".")
  }
  if (nzchar(cols$case)) {
    need(cols$case, "case")
    if (anyNA(d[[cols$case]]))
      app_plain_stop(sprintf("The case column '%s' has empty cells: fill them in.", cols$case))
  }
  if (anyNA(d[[cols$phase]]))
    app_plain_stop(sprintf("The phase column '%s' has empty cells: give every session its phase.",
                           cols$phase))
  stems <- app_phase_stems(d[[cols$phase]])
  if (length(stems) != 2L)
    app_plain_stop(sprintf("The phase column '%s' must hold two kinds of labels, the baseline and the treatment phase (runs may be numbered, A1, B1, A2, B2); it holds %s. ",
                           cols$phase, paste(utils::head(unique(as.character(d[[cols$phase]])), 6L),
                                             collapse = ", ")),
                   "Choose the phase column, or keep only the rows of two phases.")
  labels <- app_phase_labels(d, cols$phase, cols$time)
  if (nzchar(cols$baseline %||% "") && !cols$baseline %in% labels)
    app_plain_stop(sprintf("The baseline label '%s' is not in the phase column '%s'. Choose one of: %s.",
                           cols$baseline, cols$phase, paste(labels, collapse = ", ")))
  invisible(TRUE)
}

# ---- the preview ----------------------------------------------------------------

# The series as loaded, before any analysis: the outcome against the time
# (or the row number), one panel per case, the phases in two colours and a
# dashed line at every phase change.
app_draw_preview <- function(d, cols) {
  nm <- names(d)
  has <- function(c) nzchar(c %||% "") && c %in% nm
  if (!has(cols$outcome) || !is.numeric(d[[cols$outcome]])) {
    graphics::plot.new()
    graphics::text(0.5, 0.5, "Choose a numeric outcome column to see the series.", cex = 1.1)
    return(invisible())
  }
  blocks <- app_blocks(d, if (has(cols$case)) cols$case else "")
  k <- length(blocks)
  op <- graphics::par(mfrow = c(k, 1L), mar = c(if (k > 1L) 1.5 else 4.1, 4.1, 1.6, 1),
                      oma = c(if (k > 1L) 2.5 else 0, 0, 0, 0))
  on.exit(graphics::par(op), add = TRUE)
  stems <- if (has(cols$phase)) app_phase_stems(d[[cols$phase]]) else character(0)
  base <- cols$baseline %||% ""
  base_stem <- if (nzchar(base)) sub("[ _.-]*[0-9]+$", "", base) else stems[1L]
  for (j in seq_len(k)) {
    i <- blocks[[j]]
    x <- if (has(cols$time) && app_time_kind(d[[cols$time]]) != "other") d[[cols$time]][i] else seq_along(i)
    y <- d[[cols$outcome]][i]
    ph <- if (has(cols$phase)) sub("[ _.-]*[0-9]+$", "", as.character(d[[cols$phase]][i])) else rep("", length(i))
    treat <- !is.na(ph) & ph != base_stem
    o <- order(as.numeric(x))
    graphics::plot(x[o], y[o], type = "n", xlab = if (j == k) (if (has(cols$time)) cols$time else "row") else "",
                   ylab = cols$outcome,
                   main = if (k > 1L) paste(cols$case, names(blocks)[j], sep = " ") else "")
    graphics::lines(x[o], y[o], col = "grey70")
    graphics::points(x[o], y[o], pch = ifelse(treat[o], 17, 19),
                     col = ifelse(treat[o], "firebrick", "grey25"))
    ch <- which(diff(treat[o]) != 0)
    xs <- as.numeric(x[o])
    if (length(ch)) graphics::abline(v = (xs[ch] + xs[ch + 1L]) / 2, lty = 2, col = "grey40")
    if (j == 1L && length(stems) == 2L)
      graphics::legend("topleft", legend = c(base_stem, setdiff(stems, base_stem)[1L]),
                       pch = c(19, 17), col = c("grey25", "firebrick"), bty = "n", cex = 0.85,
                       horiz = TRUE)
  }
  invisible()
}

# The preview figure in words, from the data.
app_preview_alt <- function(d, cols) {
  nm <- names(d)
  has <- function(c) nzchar(c %||% "") && c %in% nm
  if (!has(cols$outcome) || !is.numeric(d[[cols$outcome]]))
    return("No figure yet: choose a numeric outcome column.")
  blocks <- app_blocks(d, if (has(cols$case)) cols$case else "")
  y <- d[[cols$outcome]]
  parts <- vapply(seq_along(blocks), function(j) {
    i <- blocks[[j]]
    who <- if (length(blocks) > 1L) sprintf("%s %s: ", cols$case, names(blocks)[j]) else ""
    if (has(cols$phase)) {
      ph <- as.character(d[[cols$phase]][i])
      labs <- unique(ph[!is.na(ph)])
      paste0(who, paste(vapply(labs, function(l) {
        v <- y[i][ph %in% l]
        sprintf("%s %d sessions, mean %s", l, length(v), fmt_num(mean(v, na.rm = TRUE)))
      }, ""), collapse = "; "))
    } else sprintf("%s%d sessions", who, length(i))
  }, "")
  sprintf("Preview of %s against %s. %s.", cols$outcome,
          if (has(cols$time)) cols$time else "row number", paste(parts, collapse = ". "))
}

# ---- the server part ---------------------------------------------------------------

# Loads the data (upload, pasted text or the example), fills the column
# choices with first guesses, and shows the preview, the first rows, the
# guesses with their reasons and the flags. Returns the reactive `loaded`:
# list(data, source) or list(error) or list(waiting).
app_data_server <- function(input, output, session, max_bytes) {
  example <- getExportedValue("Quenby", "quenby_example")
  loaded <- shiny::reactive({
    src <- input$source %||% "upload"
    tryCatch({
      if (src == "example") {
        d <- example
        d$phase <- as.character(d$phase)
        list(data = d, source = list(kind = "example", name = "quenby_example",
                                     hash = app_data_hash(data = example)))
      } else if (src == "upload") {
        f <- input$upload
        if (is.null(f)) return(list(waiting = "Choose a file: CSV, TSV or Excel."))
        d <- app_read_table(f$datapath[1L], name = f$name[1L], max_bytes = max_bytes)
        list(data = d, source = c(attr(d, "read"), list(hash = app_data_hash(f$datapath[1L]))))
      } else {
        if (!isTRUE(input$read_paste > 0))
          return(list(waiting = "Paste the table, then press \"Read the text\"."))
        txt <- shiny::isolate(input$paste)
        d <- app_read_table(text = txt, max_bytes = max_bytes)
        list(data = d, source = c(attr(d, "read"), list(name = "pasted text",
                                                         hash = app_data_hash(text = txt))))
      }
    }, error = function(e) list(error = conditionMessage(e)))
  })
  # new data bring the tab that shows them forward
  shiny::observeEvent(loaded(), {
    if (!is.null(loaded()$data)) shiny::updateTabsetPanel(session, "tabs", selected = "data")
  })
  guesses <- shiny::reactive({
    d <- loaded()$data
    if (is.null(d)) NULL else app_guess_columns(d)
  })

  output$data_message <- shiny::renderUI({
    l <- loaded()
    if (!is.null(l$error)) app_message(paste("The data could not be used.", l$error))
    else if (!is.null(l$waiting)) shiny::tags$p(class = "quenby-help", l$waiting)
    else if (!is.null(l$data)) {
      enc <- switch(l$source$encoding %||% "", latin1 = ", Latin-1 text",
                    "UTF-8-BOM" = ", UTF-8 text with a byte order mark", "")
      how <- if (identical(l$source$kind, "excel")) ", first sheet of the Excel file"
             else if (!is.null(l$source$sep))
               sprintf(", columns separated by %s%s%s",
                       c("," = "commas", ";" = "semicolons", "\t" = "tabs")[[l$source$sep]],
                       if (identical(l$source$dec, ",")) ", decimal commas" else "", enc)
             else ""
      shiny::tags$div(class = "quenby-loaded",
                      sprintf("%d rows, %d columns read%s.", nrow(l$data), ncol(l$data), how))
    }
  })

  # New data: fill the column choices with first guesses.
  shiny::observe({
    d <- loaded()$data
    nm <- if (is.null(d)) character(0) else names(d)
    g <- guesses() %||% list(outcome = "", phase = "", time = "", case = "")
    opt <- c("(none)" = "", stats::setNames(nm, nm))
    shiny::updateSelectInput(session, "outcome", choices = c("(choose)" = "", stats::setNames(nm, nm)),
                             selected = g$outcome)
    shiny::updateSelectInput(session, "phase", choices = c("(choose)" = "", stats::setNames(nm, nm)),
                             selected = g$phase)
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
  # dates and date-times offer the units of the AR(1) process
  output$time_unit_choice <- shiny::renderUI({
    d <- loaded()$data
    tm <- input$time %||% ""
    kind <- if (is.null(d) || !nzchar(tm) || !tm %in% names(d)) "none" else app_time_kind(d[[tm]])
    if (!kind %in% c("date", "datetime")) return(NULL)
    shiny::tagList(
      shiny::selectInput("time_unit", "Time unit of the sessions",
                         c("day" = "day", "week" = "week", "hour" = "hour", "minute" = "min"),
                         selected = "day", selectize = FALSE),
      shiny::tags$p(class = "quenby-help", id = "time_unit_help",
                    "The autocorrelation runs per this unit: sessions a day apart are one step apart."))
  })

  cols <- shiny::reactive(list(outcome = input$outcome %||% "", phase = input$phase %||% "",
                               time = input$time %||% "", case = input$case %||% "",
                               baseline = input$baseline %||% ""))

  output$guesses <- shiny::renderUI({
    g <- guesses()
    d <- loaded()$data
    if (is.null(g)) return(NULL)
    flags <- app_column_flags(d, cols())
    roles <- c(outcome = "Outcome", phase = "Phase", time = "Time", case = "Case")
    shiny::tagList(
      shiny::tags$ul(class = "quenby-guesses",
                     lapply(names(roles), function(r) if (nzchar(g$reasons[[r]]))
                       shiny::tags$li(shiny::tags$strong(paste0(roles[[r]], ": ")), g$reasons[[r]]))),
      if (length(flags))
        shiny::tags$div(class = "quenby-flags alert alert-warning", role = "alert",
                        shiny::tags$strong("Check: "),
                        shiny::tags$ul(lapply(flags, shiny::tags$li))))
  })

  output$preview_plot <- shiny::renderPlot({
    d <- loaded()$data
    shiny::req(d)
    app_draw_preview(d, cols())
  }, height = function() {
    d <- loaded()$data
    k <- if (is.null(d)) 1L else length(app_blocks(d, if ((input$case %||% "") %in% names(d)) input$case else ""))
    if (k == 1L) 320 else min(180 * k + 40, 1400)
  }, alt = shiny::reactive({
    d <- loaded()$data
    if (is.null(d)) "No data loaded yet." else app_preview_alt(d, cols())
  }))

  output$preview_table <- shiny::renderUI({
    d <- loaded()$data
    if (is.null(d)) return(shiny::tags$p(class = "quenby-help",
      "No data yet: upload a file, paste a table or load the example."))
    shiny::tags$div(class = "quenby-scroll",
                    shiny::tags$p(class = "quenby-help", sprintf("The first %d of %d rows.",
                                                                 min(10L, nrow(d)), nrow(d))),
                    app_html_table(d, max_rows = 10L, caption = "The first rows of the data"))
  })

  output$data_table <- shiny::renderUI({
    d <- loaded()$data
    if (is.null(d)) return(NULL)
    shiny::tags$div(class = "quenby-scroll quenby-data",
                    if (nrow(d) > 500) shiny::tags$p(class = "quenby-help",
                                                     sprintf("The first 500 of %d rows.", nrow(d))),
                    app_html_table(d, max_rows = 500, caption = "All rows of the data"))
  })
  list(loaded = loaded, cols = cols)
}
