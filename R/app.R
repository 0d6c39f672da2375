#' A web app for the analysis, with the R code that reproduces it
#'
#' Starts a point-and-click interface to [level_change_bf()],
#' [trend_change_bf()] and [bf_robustness()] for users who do not write R.
#'
#' **Data.** The app reads a CSV file (comma, semicolon or tab separated,
#' with decimal points or decimal commas, UTF-8 with or without a byte order
#' mark, or Latin-1), the first sheet of an Excel file (`.xlsx`, `.xls`,
#' with the readxl package), pasted text, or the example data
#' [quenby_example]. As soon as the data load it shows the series and the
#' first rows, guesses the role of every column with the reason for each
#' guess (a column rising by 1 per row is a session counter, so the time and
#' not the outcome; dates and date-times are times; a column whose values
#' come in blocks of rows, each with both phases, is the case column) and
#' flags what looks wrong. Dates and date-times get a choice of time unit.
#'
#' **Results.** One card per question: the answer in a sentence with the
#' primary Bayes factor (for the trend model the joint test of level and
#' slope), a reliability badge, the change in the outcome's units with its
#' 95% interval, the data and fit figure (stacked panels for several cases),
#' the Bayes factor table (every row the analysis returns, with the rows
#' combined across cases), and the prior scales over which the conclusion
#' holds. Every result, report, table and script is stamped with the data's
#' file name and fingerprint (the first 8 digits of its MD5 sum), the
#' settings and the package version; when the data or a setting changes the
#' results are greyed out with "Settings changed: run again". The
#' quadrature runs in the app's process and follows changed settings (after
#' a pause) once a run took under a second; the sampling methods and the
#' trend model's several cases run in a background R process (package
#' callr) with a progress bar and a Cancel button, so that other users of the
#' same app are not held up. Iterations, Beta shapes and rows have upper
#' limits.
#'
#' **The R code.** The "R code" tab holds the exact calls that reproduce
#' every number on the page; tables (CSV), figures (PNG), a short report
#' (HTML) and the code can be downloaded.
#'
#' The app evaluates no text the user enters: column names reach the
#' analysis as symbols; in the generated code every name and label is an R
#' string literal or a backquoted name (never part of a comment), the report
#' escapes it as HTML, and a CSV cell that starts with `=`, `+`, `-` or `@`
#' gets a leading apostrophe so that no spreadsheet reads it as a formula.
#' Uploads larger than `max_upload_mb` are refused. It listens on the
#' loopback address unless `host` says otherwise (`host = "0.0.0.0"` makes
#' it reachable from other machines).
#'
#' @param port TCP port; `NULL` picks a free one.
#' @param host Address to listen on (default: the loopback address only).
#' @param launch.browser Open the app in a web browser.
#' @param max_upload_mb Largest file accepted, in megabytes.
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

`%||%` <- function(a, b) if (is.null(a)) b else a

# The server: the parts by job (R/app-data.R, app-analysis.R,
# app-results.R, app-downloads.R), each usable on its own in
# shiny::testServer().
app_server <- function(input, output, session) {
  max_bytes <- getOption("shiny.maxRequestSize", 5 * 1024^2)
  data <- app_data_server(input, output, session, max_bytes)
  analysis <- app_analysis_server(input, output, session, data)
  app_results_server(input, output, session, analysis)
  app_downloads_server(input, output, session, analysis)
  # a new result brings its tab forward
  shiny::observeEvent(analysis$result(), {
    if (!identical(input$tabs, "results"))
      shiny::updateTabsetPanel(session, "tabs", selected = "results")
  })
  # the parts' values, for shiny::testServer()
  loaded <- data$loaded
  results <- analysis$result
  invisible(NULL)
}
