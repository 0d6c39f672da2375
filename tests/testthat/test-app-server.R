# The web app: the server's outputs against direct calls of the analysis
# functions, the generated R code run in a fresh R process to the same
# numbers, the stamps and the marking of stale results, the background
# worker and its Cancel.

skip_if_not_installed("shiny")
skip_if_not_installed("callr")
ns <- asNamespace("Quenby")

write_fixture <- function(d, ...) {
  f <- tempfile(fileext = ".csv")
  utils::write.csv(d, f, row.names = FALSE, ...)
  f
}

upload_input <- function(path, name = basename(path))
  data.frame(name = name, size = file.size(path), type = "text/csv", datapath = path,
             stringsAsFactors = FALSE)

# The settings of one analysis, as app_settings() makes them from the page.
base_spec <- function(data, ...) {
  s <- list(data = data, source = list(kind = "example", name = "quenby_example", hash = "x"),
            outcome = "score", phase = "phase", time = "time", case = "", baseline = "",
            model = "level", method = "mc", time_unit = NULL, case_ids = character(0),
            prior_scale = 0.5, prior_scale_slope = 0.3,
            theta_shape = c(1, 1.5), interval = c(-0.2, 0.3), interval_slope = c(-0.2, 0.3),
            direction = "both", iterations = 60, chains = 2, seed = 11L, scales = c(0.3, 1))
  s <- utils::modifyList(s, list(...))
  if (nzchar(s$case)) s$case_ids <- unique(as.character(s$data[[s$case]]))
  s
}

# Sources the generated script in a fresh R process, in `dir` (where an
# uploaded file lies), and gives back its fit's table and robustness curves.
run_script <- function(code, dir) {
  script <- file.path(dir, "analysis.R")
  writeLines(enc2utf8(code), script, useBytes = TRUE)
  callr::r(function(script, dir) {
    setwd(dir)
    grDevices::pdf(NULL)
    env <- new.env()
    utils::capture.output(sys.source(script, envir = env, keep.source = FALSE))
    list(bf = env$fit$bf, rob = if (exists("rob", env)) env$rob)
  }, args = list(script = script, dir = dir), libpath = .libPaths())
}

test_that("the generated script reproduces every Bayes factor, for each source, design, model and method", {
  d <- quenby_example
  d$phase <- as.character(d$phase)
  dir <- tempfile("app-code")
  dir.create(dir)
  put <- function(name, bytes) {
    writeBin(bytes, file.path(dir, name))
    file.path(dir, name)
  }
  csv_text <- function(df) paste0(paste(utils::capture.output(utils::write.csv(df, row.names = FALSE)),
                                        collapse = "\n"), "\n")
  # a spreadsheet's export: byte order mark, semicolons, decimal commas
  euro <- put("euro.csv", c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw(paste0(paste(c("time;phase;score",
    sprintf("%d;%s;%s", d$time, d$phase, sub(".", ",", format(d$score), fixed = TRUE))),
    collapse = "\r\n"), "\r\n"))))
  latin <- put("latin.csv", iconv(paste0(paste(c("Zeit;Phase;Größe", sprintf("%d;%s;%s", d$time,
    ifelse(d$phase == "baseline", "Ausgangslage", "Übung"), sub(".", ",", format(d$score), fixed = TRUE))),
    collapse = "\n"), "\n"), "UTF-8", "latin1", toRaw = TRUE)[[1L]])
  # names that are not syntactic, one of them R code that must stay a name
  odd <- d
  names(odd) <- c("t (days)", "ph`ase", "system('touch x')")
  dated <- transform(d, time = format(as.Date("2024-02-01") + cumsum(c(0, rep(c(1, 3), 19), 2))))
  dated_file <- put("dated.csv", charToRaw(csv_text(dated)))
  stamped <- transform(d, time = format(as.POSIXct("2024-02-01 09:00", tz = "UTC") +
                                          3600 * cumsum(c(0, rep(c(20, 30), 19), 48)), "%Y-%m-%d %H:%M"))
  stamped_file <- put("stamped.csv", charToRaw(csv_text(stamped)))
  abab <- data.frame(session = 1:24, phase = rep(c("A1", "B1", "A2", "B2"), each = 6),
                     score = round(d$score[1:24] + rep(c(0, 1, 0, 1), each = 6), 2))
  abab_file <- put("abab.csv", charToRaw(csv_text(abab)))
  three <- do.call(rbind, lapply(c("ann", "bob", "cy"), function(k)
    data.frame(child = k, week = 1:14, phase = rep(c("A", "B"), c(5 + match(k, c("ann", "bob", "cy")),
                                                                 9 - match(k, c("ann", "bob", "cy")))),
               score = round(d$score[1:14] * (1 + 0.1 * match(k, c("ann", "bob", "cy"))), 2))))
  three_file <- put("three.csv", charToRaw(csv_text(three)))
  up <- function(path, name = basename(path)) {
    x <- ns$app_read_table(path, name = name)
    list(data = x, source = c(attr(x, "read"), list(hash = ns$app_data_hash(path))))
  }
  pasted <- ns$app_read_table(text = csv_text(odd))
  cases <- list(
    c(up(euro), list(method = "gibbs")),
    c(up(latin), list(outcome = "Größe", phase = "Phase", time = "Zeit", method = "quadrature",
                      model = "trend")),
    list(data = pasted, source = c(attr(pasted, "read"), list(hash = "p")), model = "trend",
         outcome = "system('touch x')", phase = "ph`ase", time = "t (days)"),
    c(up(dated_file), list(method = "quadrature", time_unit = "week")),
    c(up(stamped_file), list(method = "quadrature", time_unit = "day", model = "trend")),
    c(up(abab_file), list(time = "session", method = "quadrature")),
    c(up(abab_file), list(time = "session", method = "mc")),
    c(up(three_file), list(case = "child", time = "week", method = "quadrature")),
    c(up(three_file), list(case = "child", time = "week", method = "mc", model = "trend",
                           scales = numeric(0))),
    list(data = quenby_example, method = "quadrature", model = "trend"))
  if (requireNamespace("readxl", quietly = TRUE)) {
    file.copy(test_path("fixtures", "app-dated.xlsx"), file.path(dir, "dated.xlsx"))
    cases[[length(cases) + 1L]] <- c(up(file.path(dir, "dated.xlsx")),
                                     list(time = "date", method = "quadrature", time_unit = "day"))
  }
  for (cs in cases) {
    sp <- do.call(base_spec, cs)
    res <- ns$app_analyse(sp)
    expect_no_error(parse(text = res$code))
    out <- run_script(res$code, dir)
    expect_false(file.exists(file.path(dir, "x")))
    expect_identical(out$bf, res$fit$bf)
    if (length(sp$scales)) {
      if (res$many) for (k in names(res$robs)) expect_identical(unclass(out$rob[[k]]), unclass(res$robs[[k]]))
      else expect_identical(unclass(out$rob), unclass(res$robs[[1L]]))
    }
    if (ns$app_is_random(sp$method)) expect_match(res$code, "set.seed(11)", fixed = TRUE)
    else expect_no_match(res$code, "set.seed", fixed = TRUE)
  }
})

test_that("the app's numbers are those of a direct call: dates, reversals, several cases", {
  d <- quenby_example
  dated <- data.frame(when = as.Date("2024-02-01") + cumsum(c(0, rep(c(1, 3), 19), 2)),
                      phase = as.character(d$phase), score = d$score, stringsAsFactors = FALSE)
  res <- ns$app_analyse(base_spec(dated, time = "when", time_unit = "day", method = "quadrature"))
  direct <- level_change_bf(score ~ phase, data = dated, time = "when", time_unit = "day",
                            prior_scale = 0.5, theta_shape = c(1, 1.5), interval = c(-0.2, 0.3),
                            progress = FALSE)
  expect_identical(res$fit$bf, direct$bf)
  # the dates change the answer against equally spaced sessions
  plain <- level_change_bf(score ~ phase, data = dated, prior_scale = 0.5, theta_shape = c(1, 1.5),
                           interval = c(-0.2, 0.3), progress = FALSE)
  expect_gt(abs(plain$bf$log_bf10[1L] - direct$bf$log_bf10[1L]), 1e-3)
  abab <- data.frame(session = 1:24, phase = rep(c("A1", "B1", "A2", "B2"), each = 6),
                     score = d$score[1:24] + rep(c(0, 1, 0, 1), each = 6))
  res <- ns$app_analyse(base_spec(abab, time = "session", method = "quadrature"))
  direct <- level_change_bf(score ~ phase, data = abab, time = "session", prior_scale = 0.5,
                            theta_shape = c(1, 1.5), interval = c(-0.2, 0.3), progress = FALSE)
  expect_identical(res$fit$bf, direct$bf)
  # several cases: the table holds every row the analysis returns, primary rows marked
  two <- rbind(cbind(kid = "7", d), cbind(kid = "3", d[-(1:4), ]))
  two$phase <- as.character(two$phase)
  res <- ns$app_analyse(base_spec(two, case = "kid", method = "quadrature", scales = numeric(0)))
  direct <- level_change_bf(score ~ phase, data = two, time = "time", case = "kid", prior_scale = 0.5,
                            theta_shape = c(1, 1.5), interval = c(-0.2, 0.3), progress = FALSE)
  expect_identical(res$fit$bf, direct$bf)
  tab <- ns$app_bf_table(res, formatted = FALSE)
  expect_identical(tab$case, direct$bf$case)
  expect_identical(tab$test, direct$bf$test)
  expect_identical(tab$primary, direct$bf$case %in% c("7", "3") & direct$bf$test == "effect")
  shown <- ns$app_bf_table(res)
  expect_identical(shown$case, direct$bf$case)
  combined <- direct$bf[!direct$bf$case %in% c("7", "3"), ]
  expect_identical(ns$app_combined_rows(res)$test, combined$test)
  html <- as.character(ns$app_headline_ui(res))
  expect_match(html, "All cases", fixed = TRUE)
  expect_match(html, "Case 3:", fixed = TRUE)
})

test_that("the trend model's headline is its joint test of level and slope", {
  res <- ns$app_analyse(base_spec(quenby_example, model = "trend", method = "quadrature"))
  row <- res$fit$bf[res$fit$bf$test == "level & slope", ]
  html <- as.character(ns$app_headline_ui(res))
  v <- regmatches(html, regexpr("data-value=\"[^\"]+\"", html))
  expect_equal(as.numeric(sub("^data-value=\"(.*)\"$", "\\1", v)), row$bf10, tolerance = 1e-15)
  expect_match(html, "level or slope")
  tab <- ns$app_bf_table(res)
  expect_identical(tab$test[tab$primary == "\u2605"], "level & slope")
})

test_that("the quick figure draws least-squares lines until the summary brings the posterior means", {
  res <- ns$app_analyse(base_spec(quenby_example, model = "trend", method = "quadrature",
                                  scales = numeric(0)))
  quick <- ns$app_fit_for_figure(res, res$fit, "fit", quick = TRUE)
  expect_identical(attr(ns$phase_lines(quick), "fitted"), "least squares")
  # least squares per phase, as lm() fits them
  sr <- res$fit$series
  ls <- t(vapply(0:1, function(p) {
    i <- sr$phase == p & !is.na(sr$y)
    unname(stats::coef(stats::lm(sr$y[i] ~ I(sr$units[i] - sr$boundary))))
  }, numeric(2)))
  expect_equal(ns$phase_lines(quick)[, 1:2], ls, tolerance = 1e-12)
  s <- ns$app_summary(res, "fit")
  full <- ns$app_fit_for_figure(res, res$fit, "fit", quick = TRUE)
  expect_identical(attr(ns$phase_lines(full), "fitted"), "posterior mean")
  expect_equal(ns$phase_lines(full)[], ns$phase_lines(res$fit)[], tolerance = 1e-12)
})

test_that("numbers are readable: no wrapping exponents, an error bound never shows as 0.000", {
  expect_identical(ns$app_fmt_plain(c(13.849, 0.5, 1234.5, 8.4e6, 2.5e-5, -0.123, NA)),
                   c("13.8", "0.5", "1,230", "8.4\u00d710\u2076", "2.5\u00d710\u207b\u2075", "-0.123", "NA"))
  expect_identical(ns$app_fmt_error(c(1.2e-6, 0, 0.034, NA)), c("< 0.001", "< 0.001", "0.034", "\u2013"))
})

test_that("the reliability badge: green for exact, amber or red with the reason in one line", {
  res <- ns$app_analyse(base_spec(quenby_example, method = "quadrature"))
  expect_identical(ns$app_reliability(res)$level, "green")
  res$warnings <- c("the Monte Carlo estimate cannot be trusted: the weights' effective sample size is 12. Use more draws.",
                    "another message")
  r <- ns$app_reliability(res)
  expect_identical(r$level, "red")
  expect_identical(r$reason, "the Monte Carlo estimate cannot be trusted: the weights' effective sample size is 12.")
  html <- as.character(ns$app_badge_ui(res))
  expect_match(html, "<details>")
  expect_match(html, "Details (2 messages)", fixed = TRUE)
  res$warnings <- character(0)
  res$fit$bf$se_log_bf[1L] <- 0.2
  expect_identical(ns$app_reliability(res)$level, "amber")
})

test_that("the conclusion's range over prior scales is the run of scales on its side of 3 and 1/3", {
  res <- ns$app_analyse(base_spec(quenby_example, method = "quadrature", scales = c(0.05, 0.1, 0.25, 1, 2)))
  cr <- ns$app_conclusion_range(res, "fit")
  rob <- res$robs$fit
  side <- ns$app_side(c(rob$bf10, res$fit$bf$bf10[1L]))[order(c(rob$scale, 0.5))]
  own <- side[match(0.5, sort(c(rob$scale, 0.5)))]
  expect_identical(cr$side, own)
  inside <- sort(c(rob$scale, 0.5))[side == own]
  expect_true(cr$from >= min(inside) && cr$to <= max(inside))
  expect_match(as.character(ns$app_range_ui(res)), "holds for prior scales from")
})

test_that("the server: outputs match a direct call, a changed setting marks the result, mc uses its iterations", {
  d <- quenby_example
  good <- write_fixture(d, na = "")
  bad <- tempfile(fileext = ".csv")
  writeLines(c("score", "1", "2"), bad)
  shiny::testServer(ns$app_server, {
    session$setInputs(source = "upload", upload = upload_input(good, "series.csv"),
                      outcome = "score", phase = "phase", time = "time", case = "",
                      baseline = "baseline", model = "trend", method = "quadrature",
                      iterations = 2000L, chains = 2, seed = 5, prior_scale = 0.7,
                      prior_scale_slope = 0.2, theta_a = 1, theta_b = 2,
                      interval_lo = -0.1, interval_hi = 0.1, direction = "greater",
                      scales = "0.5, 1", detail_case = "")
    expect_match(output$data_message$html, "40 rows, 3 columns")
    session$setInputs(run = 1)
    r <- results()
    direct <- trend_change_bf(score ~ phase, data = utils::read.csv(good), time = "time",
                              baseline = "baseline", prior_scale = 0.7, prior_scale_slope = 0.2,
                              theta_shape = c(1, 2), interval = c(-0.1, 0.1),
                              interval_slope = c(-0.1, 0.1), direction = "greater", progress = FALSE)
    expect_identical(r$fit$bf, direct$bf)
    expect_identical(r$robs[[1L]]$bf10, bf_robustness(direct, scales = c(0.5, 1))$bf10)
    v <- regmatches(output$headline$html, regexpr("data-value=\"[^\"]+\"", output$headline$html))
    expect_equal(as.numeric(sub("^data-value=\"(.*)\"$", "\\1", v)),
                 direct$bf$bf10[direct$bf$test == "level & slope"], tolerance = 1e-15)
    # the stamp: file, fingerprint, settings, version
    hash <- substr(unname(tools::md5sum(good)), 1L, 8L)
    expect_match(output$stamp$html, sprintf("Data: series.csv (fingerprint %s)", hash), fixed = TRUE)
    expect_match(output$stamp$html, sprintf("Quenby %s", utils::packageVersion("Quenby")), fixed = TRUE)
    expect_match(output$code, sprintf("data_md5 = \"%s\"", hash), fixed = TRUE)
    expect_match(output$fit_plot$src, "^data:image/png;base64,")
    expect_match(output$fit_plot$alt, "baseline: 19 sessions, mean [0-9.]+; treatment: 19 sessions")
    expect_match(output$posterior$html, "Effects in the units of the outcome")
    expect_match(output$posterior$html, "change in level at the intervention")
    csv <- utils::read.csv(output$dl_bf)
    expect_equal(csv$bf10, direct$bf$bf10)
    expect_identical(unique(csv$data_md5), hash)
    html <- paste(readLines(output$dl_report, warn = FALSE), collapse = "\n")
    expect_match(html, "data:image/png;base64,", fixed = TRUE)
    expect_match(html, sprintf("fingerprint %s", hash), fixed = TRUE)
    expect_match(html, "<html lang=\"en\">", fixed = TRUE)
    expect_identical(output$stale$html, NULL)

    # a changed setting marks the result at once; the quadrature re-runs
    # after the pause and the mark goes
    session$setInputs(prior_scale = 0.9)
    expect_true(analysis$stale())
    expect_match(output$stale$html, "Settings changed: run again.")
    session$elapse(1000)
    expect_false(analysis$stale())
    expect_identical(results()$choice$prior_scale, 0.9)

    # new data mark it too
    session$setInputs(upload = upload_input(bad, "bad.csv"))
    expect_match(output$data_message$html, "quenby-error.*Only one column")
    expect_true(analysis$stale())
    session$setInputs(run = 2)
    expect_match(output$run_message$html, "could not be run.*Only one column")
  })
})

test_that("the iterations follow the method however shiny sends the number", {
  expect_identical(ns$app_iterations_for("mc", 2000L), 10000)
  expect_identical(ns$app_iterations_for("mc", 2000), 10000)
  expect_identical(ns$app_iterations_for("gibbs", 10000L), 2000)
  expect_null(ns$app_iterations_for("mc", 5000L))
  expect_null(ns$app_iterations_for("quadrature", 2000L))
  expect_null(ns$app_iterations_for("mc", NA))
})

test_that("the background worker gives the foreground's numbers, reports progress and is cancelled", {
  sp <- base_spec(quenby_example, method = "mc", iterations = 500)
  fg <- ns$app_analyse(sp)
  job <- ns$app_start_job(sp)
  job$proc$wait(60000)
  bg <- job$proc$get_result()
  ns$app_end_job(job)
  expect_identical(bg$fit$bf, fg$fit$bf)
  expect_identical(bg$code, fg$code)
  long <- ns$app_start_job(base_spec(quenby_example, method = "mc", iterations = 1e7, scales = numeric(0)))
  Sys.sleep(2)
  expect_true(long$proc$is_alive())
  p <- ns$app_job_progress(long)
  expect_match(p$detail, "^Bayes factors, [0-9]+%$")
  expect_true(p$fraction > 0 && p$fraction < 1)
  ns$app_end_job(long)
  long$proc$wait(5000)
  expect_false(long$proc$is_alive())
  expect_false(file.exists(long$progress))
})

test_that("settings out of bounds are refused in plain words", {
  input <- list(outcome = "score", phase = "phase", time = "time", case = "", baseline = "baseline",
                model = "level", method = "mc", prior_scale = 0.5, theta_a = 1, theta_b = 1,
                interval_lo = -0.2, interval_hi = 0.2, direction = "both", iterations = 10000,
                seed = 1, chains = 4, scales = "")
  d <- quenby_example
  d$phase <- as.character(d$phase)
  loaded <- list(data = d, source = list(kind = "example", hash = "x"))
  expect_identical(ns$app_settings(input, loaded)$iterations, 10000)
  bad <- list(list(iterations = 1e8, "from 100 to 10\u00d710\u2076 for the iterations|from 100 to"),
              list(iterations = 150.5, "whole number for the iterations"),
              list(theta_a = 1e-4, "first shape \\(a\\) of the autocorrelation prior"),
              list(theta_b = 1e4, "second shape \\(b\\)"),
              list(interval_lo = 0.3, "lower end of the negligible effects must be below"),
              list(prior_scale = NA, "Enter a number for the prior scale"),
              list(scales = "0.5, x", "positive numbers separated by commas"))
  for (b in bad)
    expect_error(ns$app_settings(utils::modifyList(input, b[-length(b)]), loaded), b[[length(b)]])
  expect_error(ns$app_settings(input, list(error = "The file is empty.")), "The file is empty")
})

test_that("the analysis functions' messages read without R", {
  expect_identical(ns$app_plain("`prior_scale` must be a positive finite number"),
                   "the prior scale must be a positive finite number")
  expect_identical(ns$app_plain("not identified: use level_change_bf() on the whole series, or trend_change_bf() on each AB pair"),
                   "not identified: use the level model (\"Did the level change?\") on the whole series, or the trend model on each AB pair")
  expect_identical(ns$app_plain("Too few draws; see summary.quenby_fit() for more."), "Too few draws.")
  expect_identical(ns$app_plain("BF10 (dotted: evidence bounds, ?bf_evidence)"), "BF10 (dotted: evidence bounds)")
  expect_identical(ns$app_plain("the bounds (?bf_evidence) are drawn"), "the bounds are drawn")
  expect_no_match(ns$app_plain("dotted: evidence bounds, ?bf_evidence"), "?", fixed = TRUE)
})

test_that("each model starts from its analysis function's default method", {
  expect_identical(ns$app_default_method("level"), eval(formals(level_change_bf)$method)[1L])
  expect_identical(ns$app_default_method("trend"), eval(formals(trend_change_bf)$method)[1L])
  expect_identical(ns$app_default_method("trend"), "quadrature")
})

test_that("the results and downloads parts on their own show and write a given result", {
  d <- quenby_example
  d$phase <- as.character(d$phase)
  res <- ns$app_analyse(base_spec(d, method = "quadrature", model = "trend",
                                  source = list(kind = "upload", name = "s.csv", hash = "abcd1234",
                                                sep = ",", dec = ".", encoding = "UTF-8")))
  shiny::testServer(function(input, output, session) {
    current <- shiny::reactiveVal(list(key = res$key))
    analysis <- list(result = shiny::reactiveVal(res), failure = shiny::reactiveVal(NULL),
                     current = current, stale = shiny::reactive(!identical(current()$key, res$key)))
    ns$app_results_server(input, output, session, analysis)
    ns$app_downloads_server(input, output, session, analysis)
  }, {
    session$setInputs(detail_case = NULL)
    expect_match(output$headline$html, "Did the intervention change the series")
    expect_match(output$stamp$html, "Data: s.csv (fingerprint abcd1234)", fixed = TRUE)
    expect_null(output$stale$html)
    expect_match(output$bf_table$html, "level &amp; slope", fixed = TRUE)
    expect_match(output$robustness_plot$alt, "BF10 over prior scales: ")
    expect_match(output$prior_help$html, "integrated exactly")
    csv <- utils::read.csv(output$dl_bf, stringsAsFactors = FALSE)
    expect_identical(csv$test, res$fit$bf$test)
    expect_equal(csv$bf10, res$fit$bf$bf10)
    expect_identical(unique(csv$data_file), "s.csv")
    rob <- utils::read.csv(output$dl_robustness, stringsAsFactors = FALSE)
    expect_equal(rob$bf10, res$robs$fit$bf10)
    post <- utils::read.csv(output$dl_posterior, stringsAsFactors = FALSE)
    expect_true(all(c("effect_level", "level_change") %in% post$quantity))
    expect_identical(readLines(output$dl_code), strsplit(res$code, "\n", fixed = TRUE)[[1L]])
    png <- readBin(output$dl_fit_png, "raw", 8L)
    expect_identical(png[2:4], charToRaw("PNG"))
    expect_match(ns$app_stamp_line(res), "^s.csv \\(fingerprint abcd1234\\), Quenby ")
    current(list(key = "other"))
    session$flushReact()
    expect_match(output$stale$html, "Settings changed: run again.")
  })
})

test_that("the analysis part on its own: Run, the stale mark, the automatic re-run and Cancel", {
  d <- quenby_example
  d$phase <- as.character(d$phase)
  shiny::testServer(function(input, output, session) {
    data <- list(loaded = shiny::reactive(list(data = d, source = list(kind = "example",
                                                                      name = "quenby_example",
                                                                      hash = "h"))))
    analysis <- ns$app_analysis_server(input, output, session, data)
  }, {
    session$setInputs(outcome = "score", phase = "phase", time = "time", case = "",
                      baseline = "baseline", model = "level", method = "quadrature",
                      prior_scale = 0.5, theta_a = 1, theta_b = 1, interval_lo = -0.2,
                      interval_hi = 0.2, direction = "both", scales = "", iterations = 2000L,
                      seed = 1, chains = 4)
    expect_null(analysis$result())
    session$setInputs(run = 1)
    direct <- level_change_bf(score ~ phase, data = d, time = "time", baseline = "baseline",
                              progress = FALSE)
    expect_identical(analysis$result()$fit$bf, direct$bf)
    expect_false(analysis$stale())
    # a bad value: the old result is marked, and stays until the value is good
    session$setInputs(theta_a = 0)
    expect_true(analysis$stale())
    expect_match(analysis$current()$error, "from 0.1 to 100 for the first shape")
    session$elapse(1000)
    expect_identical(analysis$result()$fit$bf, direct$bf)
    session$setInputs(theta_a = 2)
    session$elapse(1000)
    expect_false(analysis$stale())
    expect_identical(analysis$result()$choice$theta_shape, c(2, 1))
    # mc goes to the background worker and does not re-run by itself
    session$setInputs(method = "mc", iterations = 1e7)
    session$elapse(1000)
    expect_true(analysis$stale())
    session$setInputs(run = 2)
    expect_true(analysis$busy())
    session$setInputs(cancel = 1)
    expect_false(analysis$busy())
    expect_match(analysis$failure(), "cancelled")
    expect_true(analysis$stale())
  })
})
