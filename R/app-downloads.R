# The web app's downloads: tables as CSV (stamped, and safe to open in a
# spreadsheet), figures as PNG, the report as HTML and the R script.

# A text cell that a spreadsheet would read as a formula (it starts with
# =, +, -, @, a tab or a carriage return) gets a leading apostrophe, so that
# it is shown as text and never evaluated.
app_csv_safe <- function(df) {
  fix <- function(v) {
    bad <- !is.na(v) & grepl("^[=+@\t\r-]", v)
    v[bad] <- paste0("'", v[bad])
    v
  }
  for (j in seq_along(df)) if (is.character(df[[j]]) || is.factor(df[[j]]))
    df[[j]] <- fix(as.character(df[[j]]))
  names(df) <- fix(names(df))
  df
}

# The stamp of a result as columns of every downloaded table.
app_stamp_columns <- function(df, res) {
  if (is.null(df) || !nrow(df)) return(df)
  st <- res$stamp
  cbind(df, data_file = st$data, data_md5 = st$hash, settings = st$settings,
        quenby_version = st$version, stringsAsFactors = FALSE)
}

app_write_csv <- function(df, file) utils::write.csv(app_csv_safe(df), file, row.names = FALSE)

app_robustness_csv <- function(res) {
  rows <- lapply(names(res$robs), function(k) if (!is.null(res$robs[[k]]))
    cbind(case = if (res$many) k else NA_character_,
          as.data.frame(unclass(res$robs[[k]]), stringsAsFactors = FALSE)))
  do.call(rbind, rows)
}

app_posterior_csv <- function(res) {
  do.call(rbind, lapply(names(app_ok_fits(res)), function(k) {
    s <- app_summary(res, k)
    p <- rbind(s$posterior, s$effect_scales)
    if (is.null(p)) return(NULL)
    cbind(case = if (res$many) k else NA_character_, quantity = rownames(p),
          as.data.frame(p), row.names = NULL, stringsAsFactors = FALSE)
  }))
}

app_downloads_server <- function(input, output, session, analysis) {
  ok <- function() {
    r <- analysis$result()
    shiny::req(r)
    r
  }
  csv <- function(name, table) shiny::downloadHandler(
    filename = function() paste0("quenby-", name, ".csv"),
    content = function(file) {
      r <- ok()
      app_write_csv(app_stamp_columns(table(r), r), file)
    })
  output$dl_bf <- csv("bayes-factors", function(r) app_bf_table(r, formatted = FALSE))
  output$dl_robustness <- csv("robustness", app_robustness_csv)
  output$dl_posterior <- csv("posterior", app_posterior_csv)
  png_dl <- function(name, draw, height = function(r) 520) shiny::downloadHandler(
    filename = function() paste0("quenby-", name, ".png"),
    content = function(file) {
      r <- ok()
      app_png(file, function() draw(r), height = height(r), stamp = app_stamp_line(r))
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
      writeLines(enc2utf8(app_report_html(ok(), dir, input$detail_case)), file, useBytes = TRUE)
    })
  output$dl_code <- shiny::downloadHandler(
    filename = function() "quenby-analysis.R",
    content = function(file) writeLines(enc2utf8(sub("\n$", "", ok()$code)), file, useBytes = TRUE))
}
