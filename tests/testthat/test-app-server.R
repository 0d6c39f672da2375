# The web app: reading files, the server's outputs against direct calls of
# the analysis functions, and the generated R code evaluated to the same numbers.

skip_if_not_installed("shiny")
ns <- asNamespace("Quenby")

write_fixture <- function(d, ...) {
  f <- tempfile(fileext = ".csv")
  utils::write.csv(d, f, row.names = FALSE, ...)
  f
}

upload_input <- function(path, name = basename(path))
  data.frame(name = name, size = file.size(path), type = "text/csv", datapath = path,
             stringsAsFactors = FALSE)

base_spec <- function(data, ...) {
  s <- list(data = data, source = list(kind = "example"), outcome = "score",
            phase = "phase", time = "time", case = "", baseline = "baseline",
            model = "level", method = "mc", prior_scale = 0.5, prior_scale_slope = 0.3,
            theta_shape = c(1, 1.5), interval = c(-0.2, 0.3), interval_slope = c(-0.2, 0.3),
            direction = "both", iterations = 60, chains = 2, seed = 11L,
            scales = c(0.3, 1))
  utils::modifyList(s, list(...))
}

# Runs the generated code in a fresh environment, from the directory where an
# uploaded file would be.
run_code <- function(code, dir = tempdir()) {
  env <- new.env(parent = globalenv())
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  utils::capture.output(eval(parse(text = code), envir = env))
  env
}

test_that("the generated code reproduces every Bayes factor, for each source, model and method", {
  d <- quenby_example
  d$phase <- as.character(d$phase)
  # names that are not syntactic, one of them R code that must stay a name
  odd <- d
  names(odd) <- c("t (days)", "ph`ase", "system('touch x')")
  odd_text <- paste(utils::capture.output(utils::write.csv(odd, row.names = FALSE)),
                    collapse = "\n")
  up <- write_fixture(d, na = "")
  # a spreadsheet's export: byte order mark, semicolons, decimal commas
  euro <- tempfile(fileext = ".csv")
  writeBin(c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw(paste0(paste(c("time;phase;score",
    sprintf("%d;%s;%s", d$time, d$phase, sub(".", ",", format(d$score), fixed = TRUE))),
    collapse = "\r\n"), "\r\n"))), euro)
  euro_d <- ns$app_read_csv(euro)
  expect_equal(euro_d$score, d$score)
  two <- rbind(cbind(who = "A", d), cbind(who = "B \"2\"", d[-(1:4), ]))
  two$score[two$who != "A"] <- two$score[two$who != "A"] * 2
  two_text <- paste(utils::capture.output(utils::write.csv(two, row.names = FALSE)),
                    collapse = "\n")
  cases <- list(
    list(choice = base_spec(ns$app_read_csv(up), method = "gibbs",
                          source = list(kind = "upload", name = basename(up), sep = ","))),
    list(choice = base_spec(euro_d, source = c(list(kind = "upload", name = basename(euro)),
                                             attr(euro_d, "read")))),
    list(choice = base_spec(ns$app_read_csv(text = odd_text), model = "trend",
                          outcome = "system('touch x')", phase = "ph`ase", time = "t (days)",
                          source = list(kind = "paste", text = odd_text, sep = ","))),
    list(choice = base_spec(ns$app_read_csv(text = two_text), case = "who",
                          direction = "less", scales = numeric(0),
                          source = list(kind = "paste", text = two_text, sep = ","))))
  if ("quadrature" %in% ns$app_methods())
    cases[[4L]] <- list(choice = base_spec(quenby_example, method = "quadrature"))
  for (cs in cases) {
    sp <- cs$choice
    res <- ns$app_analyse(sp)
    expect_no_error(parse(text = res$code))
    env <- run_code(res$code, tempdir())
    expect_false(file.exists(file.path(tempdir(), "x")))
    if (nzchar(sp$case)) {
      expect_identical(names(env$fits), res$cases)
      for (k in res$cases) expect_identical(env$fits[[k]]$bf, res$fits[[k]]$bf)
    } else {
      expect_identical(env$fit$bf, res$fits[[1L]]$bf)
      if (length(sp$scales))
        expect_identical(unclass(env$rob), unclass(res$robs[[1L]]))
    }
    if (ns$app_is_random(sp$method)) expect_match(res$code, "set.seed(11)", fixed = TRUE)
    else expect_no_match(res$code, "set.seed", fixed = TRUE)
  }
})

test_that("a case column gives one analysis per case, each as a direct call on its rows", {
  d <- quenby_example
  d$phase <- as.character(d$phase)
  two <- rbind(cbind(id = 7, d), cbind(id = 3, d[-(1:4), ]))
  res <- ns$app_analyse(base_spec(two, case = "id", scales = numeric(0)))
  expect_identical(res$cases, c("7", "3"))
  set.seed(12L)
  direct <- level_change_bf(score ~ phase, data = d[-(1:4), ], time = "time",
                            prior_scale = 0.5, theta_shape = c(1, 1.5), method = "mc",
                            iterations = 60L, interval = c(-0.2, 0.3), progress = FALSE)
  expect_identical(res$fits[["3"]]$bf, direct$bf)
  tab <- ns$app_bf_table(res, formatted = FALSE)
  expect_identical(tab$case, c(rep(c("7", "3"), each = nrow(direct$bf)),
                               rep("combined", nrow(res$combined))))
  expect_identical(tab$bf10[tab$case == "3"], direct$bf$bf10)
  # the combined rows are those of one call on all the data, as the code says
  set.seed(13L)
  all <- level_change_bf(score ~ phase, data = two, time = "time", case = "id",
                         prior_scale = 0.5, theta_shape = c(1, 1.5), method = "mc",
                         iterations = 60L, interval = c(-0.2, 0.3), progress = FALSE)
  expect_identical(res$combined$test, c("average effect", "heterogeneity", "common effect",
                                         "all cases", "each case"))
  expect_identical(res$combined, all$bf[all$bf$case == "combined", names(direct$bf)])
  expect_identical(tab$bf10[tab$case == "combined"], res$combined$bf10)
  expect_match(res$code, "set.seed(13)\nall <- level_change_bf(", fixed = TRUE)
  env <- new.env()
  assign("d", two, envir = env)
  code <- sub("^.*?(set.seed\\(13\\))", "\\1", res$code)
  eval(parse(text = code), env)
  expect_identical(env$all$bf[env$all$bf$case == "combined", names(direct$bf)], res$combined)
})

test_that("bad files and bad column choices give a readable message", {
  d <- data.frame(time = 1:8, phase = rep(c("A", "B"), each = 4),
                  score = c(1, 2, 1, 3, 5, 4, 6, 5), stringsAsFactors = FALSE)
  raw_file <- function(bytes) {
    f <- tempfile()
    writeBin(bytes, f)
    f
  }
  text_file <- function(lines) {
    f <- tempfile(fileext = ".csv")
    writeLines(lines, f)
    f
  }
  read_cases <- list(
    list(raw_file(as.raw(c(0x89, 0x50, 0x4e, 0x47, 0, 0, 0, 0x0d))), "not a CSV file"),
    list(raw_file(raw(0)), "empty"),
    list(text_file(c("score", "1", "2")), "only one column"),
    list(text_file("time,phase,score"), "no data rows"),
    list(text_file(c("a,b", "1,2,3,4", "\"unclosed,5")), "could not be read|only one column|a,b"),
    list(text_file(c("a,", "1,2")), "own non-empty name"),
    list(text_file(c("a,b", "\"1,2", "3,4")), "could not be read as CSV|no data rows"))
  for (cs in read_cases)
    expect_error(ns$app_read_csv(cs[[1L]]), cs[[2L]])
  nonl <- tempfile(fileext = ".csv")
  writeChar("a,b\n1,x\n2,y", nonl, eos = NULL)
  expect_identical(ns$app_read_csv(nonl)$b, c("x", "y"))
  big <- write_fixture(d)
  expect_error(ns$app_read_csv(big, max_bytes = 10), "too large")
  expect_error(ns$app_read_csv(text = "  "), "paste the table")

  cols <- list(outcome = "score", phase = "phase", time = "time", case = "", baseline = "A")
  with_cols <- function(...) utils::modifyList(cols, list(...))
  d3 <- d
  d3$phase[8] <- "C"
  dtext <- d
  dtext$score[3] <- "n/a"
  column_cases <- list(
    list(dtext, cols, "outcome column 'score' is not numeric: row 3 holds 'n/a'"),
    list(d3, cols, "two labels.*has 3"),
    list(d, with_cols(baseline = "Z"), "'Z' is not a value of the phase column"),
    list(d, with_cols(baseline = "B"), "must come first.*phase 'A'"),
    list(d, with_cols(outcome = ""), "choose the outcome column"),
    list(d, with_cols(time = "score"), "must be different columns"),
    list(transform(d, time = as.character(time)), cols, "time column 'time' is not numeric"))
  for (cs in column_cases)
    expect_error(ns$app_cases(cs[[1L]], cs[[2L]]), cs[[3L]])
  # a time column puts the rows in time order before the phases are read
  shuffled <- d[c(5:8, 1:4), ]
  expect_length(ns$app_cases(shuffled, cols), 1L)
  expect_error(ns$app_parse_scales("0.5, x"), "positive numbers")
  expect_identical(ns$app_parse_scales(" 0.5; 1 2,"), c(0.5, 1, 2))
})

test_that("values are written as code that reads back the same values", {
  vals <- list(0.1, 1 / 3, c(-0.2, 1e-300, 123456789.123), 2000L, "a\"b\\c\n", c(TRUE, NA),
               NA_real_, c(a = 1)[[1L]])
  for (v in vals) expect_identical(eval(parse(text = ns$app_value_code(v))), v)
  f <- eval(call("~", as.name("a`b c"), as.name("if")))
  expect_identical(all.vars(parse(text = ns$app_value_code(f))[[1L]]), c("a`b c", "if"))
})

test_that("the server's outputs match a direct call, and a bad file leaves it working", {
  d <- quenby_example
  good <- write_fixture(d, na = "")
  bad <- tempfile(fileext = ".csv")
  writeLines(c("score", "1", "2"), bad)
  shiny::testServer(ns$app_server, {
    session$setInputs(source = "upload", upload = upload_input(good, "series.csv"),
                      outcome = "score", phase = "phase", time = "time", case = "",
                      baseline = "baseline", model = "trend", method = "gibbs",
                      iterations = 80, chains = 2, seed = 5, prior_scale = 0.7,
                      prior_scale_slope = 0.2, theta_a = 1, theta_b = 2,
                      interval_lo = -0.1, interval_hi = 0.1, direction = "greater",
                      scales = "0.5, 1", detail_case = "")
    expect_match(output$data_message$html, "40 rows, 3 columns")
    expect_untrusted(session$setInputs(run = 1))
    r <- results()
    expect_null(r$error)
    set.seed(5)
    direct <- expect_untrusted(
      trend_change_bf(score ~ phase, data = utils::read.csv(good), time = "time",
                      prior_scale = 0.7, prior_scale_slope = 0.2,
                      theta_shape = c(1, 2), iterations = 80, chains = 2,
                      interval = c(-0.1, 0.1), interval_slope = c(-0.1, 0.1),
                      direction = "greater", method = "gibbs", progress = FALSE))
    expect_identical(r$fits[[1L]]$bf, direct$bf)
    expect_identical(r$robs[[1L]]$bf10,
                     expect_untrusted(bf_robustness(direct, scales = c(0.5, 1)))$bf10)
    # the headline carries the primary BF10 in full precision
    v <- regmatches(output$headline$html, regexpr("data-value=\"[^\"]+\"", output$headline$html))
    expect_equal(as.numeric(sub("^data-value=\"(.*)\"$", "\\1", v)), direct$bf$bf10[1L],
                 tolerance = 1e-15)
    expect_match(output$bf_table$html, fmt_bf(direct$bf$bf10[2L]), fixed = TRUE)
    expect_match(output$report$html, "evidence for H")
    expect_match(output$code, "read.csv(\n  \"series.csv\"", fixed = TRUE)
    expect_match(output$posterior, "Posterior")
    expect_type(output$fit_plot$src, "character")
    expect_match(output$fit_plot$src, "^data:image/png;base64,")
    csv <- utils::read.csv(output$dl_bf)
    expect_equal(csv$bf10, direct$bf$bf10)
    html <- paste(readLines(output$dl_report, warn = FALSE), collapse = "\n")
    expect_match(html, "data:image/png;base64,", fixed = TRUE)
    expect_match(html, "trend_change_bf(", fixed = TRUE)

    session$setInputs(upload = upload_input(bad, "bad.csv"))
    expect_match(output$data_message$html, "quenby-error.*only one column")
    session$setInputs(run = 2)
    expect_match(results()$error, "only one column")
    expect_match(output$run_message$html, "could not be run")

    session$setInputs(upload = upload_input(good, "series.csv"), method = "mc",
                      iterations = 50, model = "level", run = 3)
    set.seed(5)
    direct <- level_change_bf(score ~ phase, data = utils::read.csv(good), time = "time",
                              prior_scale = 0.7, theta_shape = c(1, 2), method = "mc",
                              iterations = 50, interval = c(-0.1, 0.1),
                              direction = "greater", progress = FALSE)
    expect_identical(results()$fits[[1L]]$bf, direct$bf)
    # the Monte Carlo method has no posterior draws: the figure says so
    expect_match(output$prior_plot$src, "^data:image/png")

    # pasted text, semicolon-separated, read only when asked to
    text <- paste(c("t;ph;y", sprintf("%d;%s;%s", 1:8, rep(c("pre", "post"), each = 4),
                                      c(1, 2, 1, 3, 5, 4, 6, 5))), collapse = "\n")
    session$setInputs(source = "paste", paste = text)
    expect_match(output$data_message$html, "Read the text")
    session$setInputs(read_paste = 1, outcome = "y", phase = "ph", time = "t",
                      baseline = "pre", scales = "", run = 4)
    set.seed(5)
    direct <- level_change_bf(c(1, 2, 1, 3), c(5, 4, 6, 5), time = 1:8, prior_scale = 0.7,
                              theta_shape = c(1, 2), method = "mc", iterations = 50,
                              interval = c(-0.1, 0.1), direction = "greater",
                              progress = FALSE)
    expect_identical(results()$fits[[1L]]$bf, direct$bf)
    expect_match(output$code, "sep = \";\"", fixed = TRUE)
  })
})

test_that("each model starts from its analysis function's default method", {
  expect_identical(ns$app_default_method("level"), eval(formals(level_change_bf)$method)[1L])
  expect_identical(ns$app_default_method("trend"), eval(formals(trend_change_bf)$method)[1L])
  expect_identical(ns$app_default_method("trend"), "quadrature")
})
