# The web app's data part: files as spreadsheets write them, the column
# guesses with their reasons, the flags, and the data server on its own.

skip_if_not_installed("shiny")
ns <- asNamespace("Quenby")

bytes_file <- function(bytes, ext = ".csv") {
  f <- tempfile(fileext = ext)
  writeBin(bytes, f)
  f
}
text_bytes <- function(lines, eol = "\n") charToRaw(paste0(paste(lines, collapse = eol), eol))

test_that("CSV, TSV and semicolon files with decimal commas, BOM and Latin-1 read to the same table", {
  score <- c(1.5, 2, 2.25, 1, 3, 2.5, 4, 4.5)
  phase <- rep(c("Grundlinie", "Behandlung"), each = 4)
  comma <- function(x) sub(".", ",", format(x), fixed = TRUE)
  # the first decimal comma only in row 6: the decision is on the whole column
  late <- c("2", "2", "2", "1", "3", "2,5", "4", "4,5")
  files <- list(
    csv = bytes_file(text_bytes(c("session,phase,score", sprintf("%d,%s,%s", 1:8, phase, format(score))))),
    tsv = bytes_file(text_bytes(c("session\tphase\tscore", sprintf("%d\t%s\t%s", 1:8, phase, format(score)))), ".tsv"),
    semi_bom = bytes_file(c(as.raw(c(0xef, 0xbb, 0xbf)), text_bytes(c("session;phase;score",
      sprintf("%d;%s;%s", 1:8, phase, comma(score))), "\r\n"))),
    late_comma = bytes_file(text_bytes(c("session;phase;score", sprintf("%d;%s;%s", 1:8, phase, late)))),
    latin1 = bytes_file(iconv(rawToChar(text_bytes(c("Sitzung;Phase;Größe", sprintf("%d;%s;%s", 1:8,
      c(rep("Grundlinie", 4), rep("Behandlung mit Übung", 4)), comma(score))))), "UTF-8", "latin1",
      toRaw = TRUE)[[1L]]))
  for (k in names(files)) {
    d <- ns$app_read_table(files[[k]])
    expect_identical(nrow(d), 8L, label = k)
    expect_equal(d[[3L]], if (k == "late_comma") as.numeric(sub(",", ".", late)) else score, label = k)
    expect_type(d[[3L]], "double")
    expect_identical(d[[1L]], 1:8, label = k)
  }
  expect_identical(attr(ns$app_read_table(files$latin1), "read")$encoding, "latin1")
  l1 <- ns$app_read_table(files$latin1)
  expect_identical(names(l1)[3L], "Größe")
  expect_identical(unique(l1$Phase)[2L], "Behandlung mit Übung")
  expect_identical(attr(ns$app_read_table(files$semi_bom), "read")[c("sep", "dec", "encoding")],
                   list(sep = ";", dec = ",", encoding = "UTF-8-BOM"))
})

test_that("an Excel file loads, its date column as dates", {
  skip_if_not_installed("readxl")
  path <- test_path("fixtures", "app-dated.xlsx")
  want <- app_xlsx_values()
  d <- ns$app_read_table(path, name = "sessions.xlsx")
  expect_identical(d$date, want$date)
  expect_identical(d$phase, want$phase)
  expect_equal(d$score, want$score)
  g <- ns$app_guess_columns(d)
  expect_identical(g[c("outcome", "phase", "time", "case")],
                   list(outcome = "score", phase = "phase", time = "date", case = ""))
  expect_match(g$reasons[["time"]], "holds dates")
  # named .csv, it is still recognised by its bytes
  renamed <- tempfile(fileext = ".csv")
  file.copy(path, renamed)
  expect_identical(ns$app_read_table(renamed)$date, want$date)
})

test_that("files that cannot be used give a message that says what to do", {
  cases <- list(
    list(bytes_file(as.raw(c(0x89, 0x50, 0x4e, 0x47, 0, 0, 0, 0x0d))), "not a table of text.*Save the table as CSV"),
    list(bytes_file(raw(0)), "empty"),
    list(bytes_file(c(as.raw(c(0xff, 0xfe)), as.raw(c(0x61, 0, 0x2c, 0, 0x62, 0)))), "UTF-16.*CSV UTF-8"),
    list(bytes_file(text_bytes(c("score", "1", "2"))), "Only one column"),
    list(bytes_file(text_bytes("time,phase,score")), "no data rows"),
    list(bytes_file(text_bytes(c("a,", "1,2"))), "own name"),
    list(bytes_file(text_bytes(c("a,b", "\"1,2", "3,4"))), "could not be read|no data rows"),
    list(bytes_file(charToRaw("PK\003\004 not really a zip"), ".xlsx"), "Excel file could not be read"))
  for (cs in cases) expect_error(ns$app_read_table(cs[[1L]]), cs[[2L]])
  many <- bytes_file(text_bytes(c("t,phase,y", sprintf("%d,A,%d", 1:12, 1:12))))
  expect_error(ns$app_read_table(many, max_rows = 10L), "12 rows; the app analyses at most 10")
  expect_error(ns$app_read_table(many, max_bytes = 10), "too large \\(0.0 MB; the limit is 0.0 MB\\)")
  expect_error(ns$app_read_table(text = "  "), "Paste the table")
})

test_that("the column guesses read the layout, not only the names, and give their reasons", {
  set.seed(3)
  y <- round(rnorm(30, 10), 2)
  ph <- rep(c("A", "B"), each = 15)
  long <- data.frame(child = rep(c("ann", "bob", "cy"), each = 10),
                     week = rep(1:10, 3), cond = rep(rep(c("A", "B"), c(4, 6)), 3),
                     y = y, stringsAsFactors = FALSE)
  dated <- data.frame(when = as.Date("2024-01-01") + c(0, 2, 3, 7, 8, 10, 14, 15),
                      phase = rep(c("pre", "post"), each = 4), value = c(3, 4, 3, 5, 7, 6, 8, 7),
                      stringsAsFactors = FALSE)
  table <- list(
    list(data.frame(trial = 1:30, phase = ph, score = y), c("score", "phase", "trial", "")),
    list(data.frame(Sitzung = 1:30, Phase = ph, Wert = y), c("Wert", "Phase", "Sitzung", "")),
    # the measured column first, an unnamed counter after it
    list(data.frame(x = y, k = 1:30, g = ph), c("x", "g", "k", "")),
    list(long, c("y", "cond", "week", "child")),
    list(dated, c("value", "phase", "when", "")),
    list(data.frame(phase = rep(c("pre", "post"), each = 4), y = c(3, 4, 3, 5, 7, 6, 8, 7),
                    at = as.POSIXct("2024-01-01 08:00", tz = "UTC") + 3600 * c(0, 5, 24, 30, 48, 50, 72, 80)),
         c("y", "phase", "at", "")),
    list(data.frame(phase = rep(c("A1", "B1", "A2", "B2"), each = 5), score = y[1:20]),
         c("score", "phase", "", "")),
    list(data.frame(day = 1:30, treatment = rep(0:1, each = 15), y = y), c("y", "treatment", "day", "")))
  for (cs in table) {
    g <- ns$app_guess_columns(cs[[1L]])
    expect_identical(unname(unlist(g[c("outcome", "phase", "time", "case")])), cs[[2L]])
    expect_true(all(nzchar(g$reasons[c("outcome", "phase")])))
  }
  g <- ns$app_guess_columns(data.frame(trial = 1:30, phase = ph, score = y))
  expect_match(g$reasons[["time"]], "'trial' rises by 1 per row: a session counter")
  g <- ns$app_guess_columns(long)
  expect_match(g$reasons[["case"]], "'child' repeats in 3 blocks of rows")
  # no measured column: no outcome is guessed, and the reason asks for one
  g <- ns$app_guess_columns(data.frame(trial = 1:30, phase = ph))
  expect_identical(g$outcome, "")
  expect_match(g$reasons[["outcome"]], "choose the outcome column")
})

test_that("what looks wrong in a choice of columns is flagged in plain words", {
  d <- data.frame(trial = 1:8, phase = rep(c("A", "B"), each = 4),
                  score = c(1, NA, 2, 3, 5, 4, 6, 5), stringsAsFactors = FALSE)
  flags <- ns$app_column_flags(d, list(outcome = "trial", phase = "phase", time = "", case = ""))
  expect_match(flags, "rises by exactly 1 per row", all = FALSE)
  flags <- ns$app_column_flags(d, list(outcome = "score", phase = "phase", time = "trial", case = ""))
  expect_identical(flags, "1 empty outcome cell is analysed as missing sessions.")
  three <- transform(d, phase = c("A", "A", "B", "B", "C", "C", "A", "A"))
  expect_match(ns$app_column_flags(three, list(outcome = "score", phase = "phase", time = "", case = "")),
               "3 kinds of labels", all = FALSE)
  expect_error(ns$app_check_columns(three, list(outcome = "score", phase = "phase", time = "",
                                                case = "", baseline = "A")), "two kinds of labels")
  expect_error(ns$app_check_columns(transform(d, score = as.character(score)) |>
                                      transform(score = replace(score, 3, "n/a")),
                                    list(outcome = "score", phase = "phase", time = "", case = "")),
               "must hold numbers, but row 3 holds 'n/a'")
  expect_error(ns$app_check_columns(d, list(outcome = "score", phase = "phase", time = "phase", case = "")),
               "different columns")
})

test_that("the data part on its own: the preview and the guesses appear as the file loads", {
  set.seed(4)
  d <- data.frame(trial = 1:20, phase = rep(c("A", "B"), each = 10), score = round(rnorm(20, 5), 2))
  f <- tempfile(fileext = ".csv")
  utils::write.csv(d, f, row.names = FALSE)
  shiny::testServer(function(input, output, session) {
    parts <- ns$app_data_server(input, output, session, max_bytes = Inf)
    loaded <- parts$loaded
  }, {
    session$setInputs(source = "upload", upload = data.frame(name = "tps.csv", size = file.size(f),
                                                             type = "text/csv", datapath = f))
    expect_identical(loaded()$data$score, d$score)
    expect_match(output$data_message$html, "20 rows, 3 columns read")
    session$setInputs(outcome = "score", phase = "phase", time = "trial", case = "", baseline = "A")
    expect_match(output$guesses$html, "session counter")
    expect_match(output$preview_table$html, "The first 10 of 20 rows")
    expect_match(output$preview_plot$src, "^data:image/png;base64,")
    expect_match(output$preview_plot$alt, "Preview of score against trial. A 10 sessions, mean")
    session$setInputs(outcome = "trial")
    expect_match(output$guesses$html, "probably not the measurements")
    # pasted text, semicolon-separated with decimal commas, read only when asked to
    text <- paste(c("t;ph;y", sprintf("%d;%s;%s", 1:8, rep(c("pre", "post"), each = 4),
                                      c("1,5", "2", "1", "3", "5", "4,25", "6", "5"))), collapse = "\n")
    session$setInputs(source = "paste", paste = text)
    expect_match(output$data_message$html, "Read the text")
    session$setInputs(read_paste = 1)
    expect_equal(loaded()$data$y, c(1.5, 2, 1, 3, 5, 4.25, 6, 5))
    expect_match(output$data_message$html, "semicolons, decimal commas")
    session$setInputs(source = "example")
    expect_identical(loaded()$data$score, quenby_example$score)
  })
})
