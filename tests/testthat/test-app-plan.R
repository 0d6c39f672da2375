# The web app's "Plan a study" tab: its table, figures and sentence against
# direct calls of bf_design() and plan_sessions() with the same seed, and
# the bounds that keep one request from holding the app.

skip_if_not_installed("shiny")
ns <- asNamespace("Quenby")

# The cells of an HTML table under their headers.
html_cells <- function(html) {
  rows <- regmatches(html, gregexpr("<tr[^>]*>.*?</tr>", html))[[1L]]
  cell <- function(r, tag) gsub("<[^>]+>", "", regmatches(r, gregexpr(sprintf("<%s[^>]*>.*?</%s>", tag, tag), r))[[1L]])
  head <- cell(rows[1L], "th")
  body <- do.call(rbind, lapply(rows[-1L], cell, "td"))
  colnames(body) <- head
  body
}

html_escape <- function(x) gsub(">", "&gt;", gsub("<", "&lt;", gsub("&", "&amp;", x, fixed = TRUE), fixed = TRUE), fixed = TRUE)

plan_inputs <- list(plan_goal = "rates", plan_design = "AB", plan_baseline = 6, plan_treatment = 8,
                    plan_phase_sessions = 5, plan_cases = 3, plan_case_sessions = 14,
                    plan_first_baseline = 4, plan_stagger = 3, plan_size_from = 3,
                    plan_size_to = 10, plan_missing = 0, plan_effects = "0, 1.5",
                    plan_effect = "1.5", plan_p_h1 = 0.5, plan_p_h0 = 0, plan_theta = "0.2",
                    plan_slopes = "0", plan_model = "level", plan_threshold = 3,
                    plan_prior_scale = 0.7, plan_prior_scale_slope = 0.5, plan_n_sim = 40L,
                    plan_seed = 17L)

test_that("the tab's rates, figures and sentence are bf_design()'s with the same seed", {
  ref <- bf_design(c(A = 6, B = 8), effect = c(0, 1.5), theta = 0.2, n_sim = 40, threshold = 3,
                   prior_scale = 0.7, seed = 17, progress = FALSE)
  shiny::testServer(function(input, output, session) {
    plan <- ns$app_plan_server(input, output, session)
  }, {
    do.call(session$setInputs, plan_inputs)
    session$setInputs(plan_run = 1)
    expect_null(plan$failure())
    got <- plan$result()$result
    expect_identical(unclass(got)[names(ref)], unclass(ref)[names(ref)])
    cells <- html_cells(output$plan_table$html)
    expect_identical(unname(cells[, "True effect d"]), c("0", "1.5"))
    expect_identical(unname(cells[, "Evidence for an effect (BF10 \u2265 3)"]),
                     sprintf("%.1f%%", 100 * ref$p_h1))
    expect_identical(unname(cells[, "Evidence for no effect (BF01 \u2265 3)"]),
                     sprintf("%.1f%%", 100 * ref$p_h0))
    expect_identical(unname(cells[, "Inconclusive"]), sprintf("%.1f%%", 100 * ref$p_inconclusive))
    expect_match(output$plan_evidence_plot$src, "^data:image/png;base64,")
    expect_match(output$plan_evidence_plot$alt, sprintf(
      "d = 0: median BF10 %s, %.1f%% of the series with BF10 of 3 or more",
      ns$app_fmt_plain(exp(ref$log_bf10_median[1L])), 100 * ref$p_h1[1L]), fixed = TRUE)
    expect_match(output$plan_rates_plot$alt, sprintf("at d = 1.5, %.1f%% for an effect", 100 * ref$p_h1[2L]),
                 fixed = TRUE)
    expect_match(output$plan_sentence$html, html_escape(design_sentence(ref)), fixed = TRUE)
    # the R code shown (its call, without the figures) gives the same table
    env <- new.env()
    for (e in parse(text = output$plan_code)[1:2]) eval(e, envir = env)
    expect_identical(unclass(env$des)[names(ref)], unclass(ref)[names(ref)])
    # a changed setting marks the result
    expect_null(output$plan_stale$html)
    session$setInputs(plan_theta = "0.4")
    expect_match(output$plan_stale$html, "Settings changed: run again")
  })
})

test_that("a sequential ABAB design of unequal phases is bf_design()'s, with its stopping figure", {
  ref <- bf_design(c(A = 5, B = 5, A = 6, B = 7), effect = c(0, 2), theta = 0.2, n_sim = 30,
                   threshold = 3, prior_scale = 0.7, sequential = TRUE, min_sessions = 2,
                   seed = 17, progress = FALSE)
  shiny::testServer(function(input, output, session) {
    plan <- ns$app_plan_server(input, output, session)
  }, {
    do.call(session$setInputs, utils::modifyList(plan_inputs, list(
      plan_design = "ABAB", plan_phase_sessions = "5, 5, 6, 7", plan_effects = "0, 2",
      plan_sequential = TRUE, plan_min_sessions = 2, plan_n_sim = 30L)))
    session$setInputs(plan_run = 1)
    expect_null(plan$failure())
    expect_identical(unclass(plan$result()$result)[names(ref)], unclass(ref)[names(ref)])
    cells <- html_cells(output$plan_table$html)
    expect_identical(unname(cells[, "Stopped for the wrong answer"]), sprintf("%.1f%%", 100 * ref$p_wrong))
    expect_identical(unname(cells[, "Sessions to the stop (median)"]),
                     ns$app_fmt_plain(ref$sessions_median))
    expect_match(output$plan_answer$html, "A sequential ABAB design")
    cur <- ns$design_stopping_curves(ref)
    end <- cur[cur$sessions == 7 & cur$setting == 2, ]
    expect_match(output$plan_rates_plot$alt, sprintf("d = 2, by session 7 %.1f%% stopped for an effect",
                                                     100 * end$stopped_h1), fixed = TRUE)
    expect_match(output$plan_rates_plot$src, "^data:image/png;base64,")
    env <- new.env()
    for (e in parse(text = output$plan_code)[1:2]) eval(e, envir = env)
    expect_identical(unclass(env$des)[names(ref)], unclass(ref)[names(ref)])
    # one number for the four phases; a wrong count of phases is refused
    session$setInputs(plan_phase_sessions = "6", plan_sequential = FALSE)
    expect_identical(plan$current()$choice$phases, c(A = 6, B = 6, A = 6, B = 6))
    session$setInputs(plan_phase_sessions = "5, 5, 6")
    expect_match(plan$current()$error, "as one whole number for all of them, or four")
  })
})

test_that("the search for the number of sessions is plan_sessions()'s, for sessions and for cases", {
  cases <- list(
    list(inputs = list(plan_design = "ABAB"), design = "ABAB", sizes = 3:10),
    list(inputs = list(plan_design = "cases", plan_size_from = 2, plan_size_to = 4, plan_stagger = 2),
         design = function(n) lapply(4 + 2 * (seq_len(n) - 1), function(a) c(A = a, B = 14 - a)),
         sizes = 2:4))
  for (cs in cases) {
    ref <- plan_sessions(effect = 1.5, theta = 0.2, p_h1 = 0.5, threshold = 3, design = cs$design,
                         sizes = cs$sizes, n_sim = 40, prior_scale = 0.7, seed = 17, progress = FALSE)
    shiny::testServer(function(input, output, session) {
      plan <- ns$app_plan_server(input, output, session)
    }, {
      do.call(session$setInputs, utils::modifyList(plan_inputs, c(list(plan_goal = "sessions"), cs$inputs)))
      session$setInputs(plan_run = 1)
      # a run expected to take over a second goes to the background worker
      expect_identical(plan$busy(), plan$current()$choice$seconds > 1)
      end <- Sys.time() + 120
      while (plan$busy() && Sys.time() < end) {
        Sys.sleep(0.2)
        session$elapse(300)
      }
      expect_null(plan$failure())
      got <- plan$result()$result
      expect_identical(got$rates, ref$rates)
      expect_identical(got$size, ref$size)
      cells <- html_cells(output$plan_table$html)
      expect_identical(unname(cells[, 1L]), format(ref$rates$size))
      expect_identical(unname(cells[, "Meets the targets"]), ifelse(ref$rates$met, "yes", "no"))
      expect_match(output$plan_answer$html, if (is.na(ref$size)) "None of the sizes tried"
                   else sprintf("Plan %d ", as.integer(ref$size)))
      expect_match(output$plan_rates_plot$alt, "Rates of evidence against the")
      env <- new.env()
      for (e in parse(text = output$plan_code)[1:2]) eval(e, envir = env)
      expect_identical(env$plan$rates, ref$rates)
      expect_match(output$plan_sentence$html, html_escape(design_sentence(ref)), fixed = TRUE)
    })
  }
})

test_that("the bounds refuse too much work with a plain message, and nothing runs", {
  refused <- list(
    list(list(plan_n_sim = 2001L), "Enter a number from 10 to 2,000 for the number of simulated series."),
    list(list(plan_n_sim = 2.5), "Enter a whole number for the number of simulated series."),
    list(list(plan_effects = paste(seq(0, 1.3, by = 0.1), collapse = ", ")),
         "Enter the true effects as up to 12 numbers"),
    list(list(plan_effects = "0, 0.5, 1, 1.5, 2", plan_theta = "0, 0.3, 0.6"),
         "That is 15 settings (effects times autocorrelations); at most 12 run at once."),
    list(list(plan_effects = "1; system('x')"), "Enter the true effects as up to 12 numbers"),
    list(list(plan_theta = "0.99"), "from 0 to 0.95"),
    list(list(plan_model = "trend", plan_design = "cases", plan_n_sim = 2000L),
         "This plan would take about"),
    list(list(plan_design = "cases", plan_cases = 5, plan_case_sessions = 10),
         "leave a phase with fewer than 2 sessions"),
    list(list(plan_model = "trend", plan_design = "ABAB"), "The trend model needs one baseline"),
    list(list(plan_goal = "sessions", plan_effect = "0"), "must not be 0"))
  for (cs in refused) {
    shiny::testServer(function(input, output, session) {
      plan <- ns$app_plan_server(input, output, session)
    }, {
      do.call(session$setInputs, utils::modifyList(plan_inputs, cs[[1L]]))
      session$setInputs(plan_run = 1)
      expect_null(plan$result())
      expect_match(plan$failure(), cs[[2L]], fixed = TRUE)
      expect_match(output$plan_message$html, "The plan could not be run.", fixed = TRUE)
      expect_no_match(plan$failure(), "`|n_sim|bf_design|\\(\\)")
    })
  }
})
