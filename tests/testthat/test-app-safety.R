# The web app with hostile labels: column names, case labels, phase labels
# and file names that hold newlines, quotes, backticks, R code, </script>
# and spreadsheet formulas. The generated script, sourced in a fresh R
# process, runs nothing planted; the page and the report escape them; the
# CSV downloads keep them from being read as formulas.

skip_if_not_installed("shiny")
skip_if_not_installed("callr")
ns <- asNamespace("Quenby")

hostile <- c(
  "x\nsystem('touch PLANTED_NL')\n#",
  "a\"; system('touch PLANTED_QUOTE'); \"",
  "b`); system('touch PLANTED_TICK'); (`",
  "c'\r\nsystem('touch PLANTED_CR')",
  "</script><script>alert(1)</script>",
  "=HYPERLINK(\"http://example.com\",\"click\")",
  "\\\"); system('touch PLANTED_BS'); #")

test_that("values written as code read back as the same values", {
  vals <- c(list(0.1, 1 / 3, c(-0.2, 1e-300, 123456789.123), 2000L, "a\"b\\c\n", c(TRUE, NA),
                 NA_real_, c(a = 1)[[1L]], "Größe \u00e9\u4e2d"), as.list(hostile))
  for (v in vals) expect_identical(eval(parse(text = ns$app_value_code(v))), v)
  for (h in hostile) {
    f <- eval(call("~", as.name(h), as.name("if")))
    expect_identical(all.vars(parse(text = ns$app_value_code(f))[[1L]]), c(h, "if"))
  }
})

test_that("a script made from hostile labels runs nothing planted when sourced", {
  dir <- tempfile("app-hostile")
  dir.create(dir)
  d <- quenby_example
  # three cases labelled with hostile text, a hostile phase label and
  # hostile column names
  k <- 3L
  long <- do.call(rbind, lapply(seq_len(k), function(i) {
    di <- d[(1:16) + 2L * i, ]
    data.frame(who = hostile[c(1L, 6L, 3L)][i], t = seq_len(nrow(di)),
               ph = ifelse(seq_len(nrow(di)) <= 7L + i, hostile[5L], "treat"),
               y = di$score, stringsAsFactors = FALSE)
  }))
  names(long) <- c(hostile[6L], hostile[7L], hostile[2L], hostile[1L])
  file_name <- "data\n system('touch PLANTED_FILE') .csv"
  path <- file.path(dir, "upload.csv")
  utils::write.csv(long, path, row.names = FALSE)
  x <- ns$app_read_table(path, name = file_name)
  expect_identical(names(x), names(long))
  g <- ns$app_guess_columns(x)
  expect_identical(g[c("outcome", "phase", "time", "case")],
                   list(outcome = hostile[1L], phase = hostile[2L], time = hostile[7L], case = hostile[6L]))
  choice <- list(data = x, source = c(attr(x, "read"), list(hash = ns$app_data_hash(path))),
                 outcome = g$outcome, phase = g$phase, time = g$time, case = g$case,
                 baseline = hostile[5L], model = "level", method = "quadrature", time_unit = NULL,
                 case_ids = unique(x[[g$case]]), prior_scale = 0.5, theta_shape = c(1, 1),
                 interval = c(-0.2, 0.2), direction = "both", seed = 0L, scales = c(0.5, 1))
  res <- ns$app_analyse(choice)
  # comments hold no user text: every line starting with # is one of ours
  lines <- strsplit(res$code, "\n", fixed = TRUE)[[1L]]
  comments <- grep("^\\s*#", lines, value = TRUE)
  expect_false(any(grepl("PLANTED|HYPERLINK|</script", comments)))
  # sourced in a fresh R process, from the directory with the file under its
  # (hostile) name, it reproduces the table and plants nothing
  file.copy(path, file.path(dir, file_name))
  script <- file.path(dir, "analysis.R")
  writeLines(enc2utf8(res$code), script, useBytes = TRUE)
  out <- callr::r(function(script, dir) {
    setwd(dir)
    grDevices::pdf(NULL)
    env <- new.env()
    utils::capture.output(source(script, local = env))
    env$fit$bf
  }, args = list(script = script, dir = dir), libpath = .libPaths())
  expect_identical(out, res$fit$bf)
  expect_identical(list.files(dir, pattern = "^PLANTED"), character(0))
  expect_identical(list.files(tempdir(), pattern = "^PLANTED"), character(0))

  # the page and the report escape every label
  for (html in c(as.character(ns$app_headline_ui(res)), as.character(ns$app_bf_table_ui(res)),
                 as.character(ns$app_stamp_ui(res)),
                 ns$app_report_html(res, tempdir()))) {
    expect_no_match(html, "</script><script>", fixed = TRUE)
  }
  report <- ns$app_report_html(res, tempdir())
  expect_match(report, "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;", fixed = TRUE)

  # CSV downloads: a cell or a header that a spreadsheet would evaluate
  # starts with an apostrophe
  f <- tempfile(fileext = ".csv")
  ns$app_write_csv(ns$app_stamp_columns(ns$app_bf_table(res, formatted = FALSE), res), f)
  back <- utils::read.csv(f, check.names = FALSE, stringsAsFactors = FALSE)
  text <- vapply(back, is.character, NA)
  cells <- c(names(back), unlist(back[text]))
  expect_false(any(grepl("^[=+@-]", cells[!is.na(cells)])))
  expect_true(paste0("'", hostile[6L]) %in% back$case)
  numeric_cols <- vapply(back[c("log_bf10", "bf10")], is.numeric, NA)
  expect_true(all(numeric_cols))
})

test_that("spreadsheet formulas are neutralised in every text cell and header, numbers untouched", {
  df <- data.frame(a = c("=1+1", "+A1", "-cmd", "@SUM(A1)", "\tx", "plain", NA),
                   n = c(-1, 2, 3, 4, 5, 6, 7), stringsAsFactors = FALSE)
  names(df)[2L] <- "=bad"
  out <- ns$app_csv_safe(df)
  expect_identical(out$a, c("'=1+1", "'+A1", "'-cmd", "'@SUM(A1)", "'\tx", "plain", NA))
  expect_identical(out[[2L]], df[[2L]])
  expect_identical(names(out), c("a", "'=bad"))
})
