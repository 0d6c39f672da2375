# The web app's generated R code: the script that reproduces every number
# on the page. Every value from the user (file name, pasted text, column
# names, labels) enters it as an R string literal or a backquoted name made
# by deparse(); comments hold only fixed text.

# R source of a value: numbers with as many digits as it takes to read back
# the same double, strings as deparse() writes them (quotes, backslashes,
# newlines and other control characters escaped), formulas deparsed
# (non-syntactic names in backticks).
app_value_code <- function(v) {
  if (inherits(v, "app_code_literal")) return(unclass(v))
  if (is.null(v)) return("NULL")
  if (inherits(v, "formula")) return(paste(deparse(v, width.cutoff = 500L), collapse = " "))
  if (is.character(v)) {
    s <- vapply(enc2utf8(v), function(x)
      if (is.na(x)) "NA_character_" else paste(deparse(x, width.cutoff = 500L), collapse = ""), "",
      USE.NAMES = FALSE)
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

# A call `fun(args)` with its arguments on indented lines of at most `width`
# characters (a longer argument gets a line of its own).
app_call_code <- function(fun, args, width = 78L) {
  nm <- names(args)
  if (is.null(nm)) nm <- rep("", length(args))
  parts <- vapply(seq_along(args), function(i) {
    v <- app_value_code(args[[i]])
    if (nzchar(nm[i])) paste(nm[i], "=", v) else v
  }, "")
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

# Code already written here (not user text), passed through as is.
quote_data <- function(code) structure(code, class = "app_code_literal")

# `d[["col"]]` for any column name.
app_column_code <- function(col) sprintf("d[[%s]]", app_value_code(col))

# The code that turns a column into dates or date-times, as app_convert() does.
app_conversion_code <- function(conv) {
  col <- app_column_code(conv$column)
  args <- list(quote_data(col))
  if (!is.null(conv$format)) args$format <- conv$format
  if (!is.null(conv$tz)) args$tz <- conv$tz
  fun <- if (conv$to == "Date") "as.Date" else "as.POSIXct"
  sprintf("%s <- %s(%s)", col, fun, paste(vapply(seq_along(args), function(i) {
    v <- app_value_code(args[[i]])
    if (nzchar(names(args)[i] %||% "")) paste(names(args)[i], "=", v) else v
  }, ""), collapse = ", "))
}

# The lines that read the data into `d`, with the check of the file's
# fingerprint for an upload.
app_read_code <- function(src) {
  if (src$kind == "example")
    return(c("d <- quenby_example", "d$phase <- as.character(d$phase)"))
  conv <- vapply(src$conversions %||% list(), app_conversion_code, "")
  if (src$kind == "excel") {
    read <- c("# the uploaded Excel file; change the path to where it is on your computer",
              paste0("d <- as.data.frame(", app_call_code("readxl::read_excel",
                list(src$name, sheet = 1L, .name_repair = "minimal")), ")"))
  } else {
    args <- app_csv_args(src$sep, src$dec %||% ".", src$encoding %||% "UTF-8")
    read <- if (src$kind == "upload")
      c("# the uploaded file; change the path to where it is on your computer",
        paste0("d <- ", app_call_code("utils::read.csv", c(list(src$name), args))))
    else paste0("d <- ", app_call_code("utils::read.csv", c(list(text = src$text), args)))
  }
  check <- if (src$kind %in% c("upload", "excel"))
    c("# the file's fingerprint: the first 8 digits of its MD5 sum when it was analysed",
      sprintf("if (file.exists(%s) && substr(unname(tools::md5sum(%s)), 1, 8) != %s)",
              app_value_code(src$name), app_value_code(src$name), app_value_code(src$hash)),
      "  warning(\"this file differs from the one analysed in the app\")")
  c(read, conv, check)
}

# The code that reproduces the page: reading the data, the fit, its
# summary and figures, and the robustness curve of every case.
app_code <- function(choice) {
  fun <- app_fun_name(choice$model)
  args <- app_args(choice)
  random <- app_is_random(choice$method)
  many <- nzchar(choice$case)
  st <- app_stamp(choice)
  out <- c("# Made by the Quenby web app: this script reproduces every number on its pages.",
           "library(Quenby)",
           paste0("stamp <- ", app_call_code("list", list(data = st$data, data_md5 = st$hash,
                                                       settings = st$settings,
                                                       quenby = st$version))),
           "if (as.character(utils::packageVersion(\"Quenby\")) != stamp$quenby)",
           "  message(\"the app used another version of Quenby: numbers may differ slightly\")",
           "", app_read_code(choice$source), "")
  if (random) out <- c(out, sprintf("set.seed(%s)", app_value_code(as.numeric(choice$seed))))
  extra <- c(list(data = quote_data("d")), if (many) list(case = choice$case))
  call <- app_call_code(fun, c(args[1L], extra, args[-1L]))
  out <- c(out, paste("fit <-", call), "print(fit)", "fit$bf", "plot(fit)")
  fits <- if (many) "fit$fits" else NULL
  if (!many) {
    out <- c(out, "summary(fit)",
             if (choice$method != "mc") "plot(fit, type = \"prior\")")
  }
  if (length(choice$scales)) {
    if (many) {
      out <- c(out, "", "# the robustness curve of each case", "rob <- list()")
      for (k in seq_along(choice$case_ids)) {
        id <- app_value_code(choice$case_ids[k])
        if (random) out <- c(out, sprintf("set.seed(%s)", app_value_code(as.numeric(choice$seed + k))))
        out <- c(out, sprintf("rob[[%s]] <- %s", id, app_call_code("bf_robustness",
          list(quote_data(sprintf("fit$fits[[%s]]", id)), scales = choice$scales))))
      }
      out <- c(out, "rob")
    } else {
      if (random) out <- c(out, sprintf("set.seed(%s)", app_value_code(as.numeric(choice$seed + 1))))
      out <- c(out, paste("rob <-", app_call_code("bf_robustness",
                                                  list(quote_data("fit"), scales = choice$scales))),
               "print(rob)")
    }
  }
  paste(c(out, ""), collapse = "\n")
}

# The stamp of a result: where the data came from, their fingerprint, the
# settings in one line and the package version.
app_stamp <- function(choice) {
  src <- choice$source
  list(data = src$name %||% src$kind, hash = src$hash %||% "", settings = app_settings_line(choice),
       version = as.character(utils::packageVersion("Quenby")))
}

app_settings_line <- function(choice) {
  parts <- c(sprintf("outcome %s, phase %s (baseline %s)", choice$outcome, choice$phase,
                     choice$baseline),
             if (nzchar(choice$time)) sprintf("time %s%s", choice$time,
                                              if (!is.null(choice$time_unit)) sprintf(" per %s", choice$time_unit) else ""),
             if (nzchar(choice$case)) sprintf("case %s", choice$case),
             sprintf("%s model, %s method", choice$model, choice$method),
             if (app_is_random(choice$method)) sprintf("%d iterations%s, seed %d",
                                                       as.integer(choice$iterations),
                                                       if (choice$method == "gibbs") sprintf(" x %d chains", as.integer(choice$chains)) else "",
                                                       as.integer(choice$seed)),
             sprintf("prior scale %s%s", format(choice$prior_scale),
                     if (choice$model == "trend") sprintf(", slope %s", format(choice$prior_scale_slope)) else ""),
             sprintf("theta ~ Beta(%s, %s)", format(choice$theta_shape[1L]), format(choice$theta_shape[2L])),
             sprintf("interval [%s, %s]", format(choice$interval[1L]), format(choice$interval[2L])),
             sprintf("direction %s", choice$direction))
  paste(parts, collapse = "; ")
}
