# The web app's page: a Bootstrap 5 layout with the settings on the left (a
# card per step) and the answers on the right (a card per question). On a
# narrow screen the columns stack and the Run bar stays at the bottom of the
# screen. The element ids are those the browser test drives.

app_method_help <- function(m) {
  switch(m,
         quadrature = "quadrature: exact integration, no random error, in a fraction of a second",
         gibbs = "gibbs: posterior sampling (Savage-Dickey); slower, with a Monte Carlo error",
         mc = "mc: Monte Carlo over the priors; Bayes factors only, with a Monte Carlo error",
         m)
}

app_css <- "
body{background:#f5f7fa;color:#1d2430}
.quenby-help,.help-block{color:#454f5b;font-size:.875rem;margin:.15rem 0 .6rem}
.quenby-card{margin-bottom:1rem}
.quenby-card .card-header{font-weight:600;background:#eaf0f7}
.quenby-error{color:#7a1c1c;background:#fbeaea;border:1px solid #e5b5b5;padding:.5rem .75rem;margin:.4rem 0;border-radius:.3rem}
.quenby-loaded{color:#1c5a2a;background:#e9f6ec;border:1px solid #b6dcbf;padding:.4rem .6rem;border-radius:.3rem;margin:.4rem 0}
.quenby-guesses{padding-left:1.1rem;font-size:.9rem;margin:.4rem 0}
.quenby-flags ul{margin:.2rem 0 0;padding-left:1.1rem}
tr.primary td{font-weight:700;background:#e6efff}
.quenby-table td,.quenby-table th{white-space:nowrap}
.quenby-scroll{overflow-x:auto;max-width:100%}
.quenby-data{max-height:420px;overflow:auto}
.quenby-answer{font-size:1.1rem;margin:.35rem 0}
.quenby-bf{color:#1d2430}
.quenby-nowrap{white-space:nowrap}
.quenby-stamp,.quenby-answer{overflow-wrap:anywhere}
.quenby-stamp{font-size:.8rem;color:#454f5b;margin:.5rem 0 0}
.quenby-badge{border-radius:.3rem;padding:.45rem .7rem;margin:.5rem 0;border:1px solid}
.quenby-badge-label{font-weight:700;margin-right:.3rem}
.quenby-badge-green{background:#e9f6ec;border-color:#8cc79b;color:#17461f}
.quenby-badge-amber{background:#fff5dc;border-color:#e3bf5a;color:#5a4100}
.quenby-badge-red{background:#fbeaea;border-color:#d98c8c;color:#6d1414}
.quenby-badge details{margin-top:.3rem}
.quenby-stale .quenby-result{opacity:.45;filter:grayscale(1)}
.quenby-stale-banner{font-size:1rem}
.quenby-runbar{display:flex;gap:.5rem;align-items:center;flex-wrap:wrap;background:#fff;padding:.6rem;border:1px solid #d5dbe3;border-radius:.4rem;margin-bottom:1rem}
.quenby-progress{flex:1 1 12rem;font-size:.85rem;color:#454f5b}
.quenby-progress progress{width:100%}
#code{white-space:pre-wrap;word-break:break-word;font-size:.8rem}
.shiny-plot-output img{max-width:100%;height:auto}
.irs-grid-text,.irs-min,.irs-max{color:#343a40 !important}
a{color:#1f5fa8}
@media (max-width: 991.98px){
  body{padding-bottom:5.5rem}
  .quenby-runbar{position:fixed;left:0;right:0;bottom:0;margin:0;z-index:1030;border-radius:0;box-shadow:0 -2px 8px rgba(0,0,0,.15)}
}
"

app_js <- "
(function(){
  function byId(id){ return document.getElementById(id); }
  document.querySelectorAll('.input-group input[readonly]').forEach(function(el){
    el.setAttribute('aria-label', 'Name of the chosen file');
  });
  Shiny.addCustomMessageHandler('quenby-busy', function(m){
    byId('run').disabled = m.busy;
    byId('cancel').disabled = !m.busy;
    byId('progress_box').hidden = !m.busy;
    if (m.busy) { byId('run_progress').value = 0; byId('progress_text').textContent = 'Starting the run'; }
  });
  Shiny.addCustomMessageHandler('quenby-progress', function(m){
    byId('run_progress').value = m.fraction;
    byId('progress_text').textContent = 'Running: ' + m.detail + ' (' + m.seconds + ' s)';
  });
  Shiny.addCustomMessageHandler('quenby-stale', function(m){
    byId('results_area').classList.toggle('quenby-stale', m.stale);
  });
})();
"

app_ui <- function() {
  s <- shiny::tags
  help <- function(..., id = NULL) s$p(class = "quenby-help", id = id, ...)
  card <- function(title, ..., id = NULL)
    s$section(class = "card quenby-card", id = id, `aria-label` = title,
              s$div(class = "card-header", title), s$div(class = "card-body", ...))
  methods <- app_methods()
  data_card <- card("1. Data",
    shiny::radioButtons("source", "Where the data come from", inline = TRUE,
                        c("Upload a file" = "upload", "Paste text" = "paste",
                          "Example data" = "example")),
    shiny::conditionalPanel("input.source == 'upload'",
      shiny::fileInput("upload", "Data file (CSV, TSV or Excel)",
                       accept = c(".csv", ".tsv", ".txt", ".xlsx", ".xls", "text/csv", "text/plain")),
      help("One row per session and a header line with the column names.")),
    shiny::conditionalPanel("input.source == 'paste'",
      shiny::textAreaInput("paste", "The table as text", rows = 6,
                           placeholder = "time,phase,score\n1,A,3.1\n2,A,2.8\n..."),
      shiny::actionButton("read_paste", "Read the text")),
    shiny::uiOutput("data_message"),
    shiny::uiOutput("guesses"))
  columns_card <- card("2. Columns",
    shiny::selectInput("outcome", "Outcome (the measurements)", character(0), selectize = FALSE),
    shiny::selectInput("phase", "Phase", character(0), selectize = FALSE),
    shiny::selectInput("baseline", "Baseline phase label", character(0), selectize = FALSE),
    help("Two phases; numbered runs (A1, B1, A2, B2) are reversals of the same two."),
    shiny::selectInput("time", "Session time (optional)", c("(none)" = ""), selectize = FALSE),
    shiny::uiOutput("time_unit_choice"),
    shiny::selectInput("case", "Case (optional)", c("(none)" = ""), selectize = FALSE),
    help("With a case column every case is analysed, and the evidence combined across them."))
  model_card <- card("3. Model",
    shiny::radioButtons("model", "Question", inline = FALSE,
                        c("Did the level change?" = "level",
                          "Did the level or the trend change?" = "trend")),
    shiny::selectInput("method", "Method", methods, selected = methods[1L], selectize = FALSE),
    help(lapply(methods, function(m) s$span(style = "display:block", app_method_help(m)))),
    shiny::conditionalPanel("input.method == 'gibbs' || input.method == 'mc'",
      shiny::numericInput("iterations", "Iterations", app_default_iterations("gibbs"),
                          min = 100, max = 1e7, step = 100),
      help("Sweeps per chain (gibbs) or draws (mc): more gives a smaller Monte Carlo error."),
      shiny::numericInput("seed", "Random seed", 2024, min = 0, step = 1),
      help("The same seed gives the same numbers.")),
    shiny::conditionalPanel("input.method == 'gibbs'",
      shiny::numericInput("chains", "Chains", 4, min = 1, max = 16, step = 1)),
    shiny::sliderInput("prior_scale", "Prior scale of the effect", min = 0.05, max = 2,
                       value = 0.5, step = 0.05),
    help("How large effects are expected, in units of the error sd: 0.5 is a medium effect."),
    shiny::conditionalPanel("input.model == 'trend'",
      shiny::numericInput("prior_scale_slope", "Prior scale of the slope change", 0.5,
                          min = 0.001, max = 10, step = 0.05),
      help("Per unit of time: smaller for long series.")),
    s$details(s$summary("More settings: autocorrelation prior, negligible effects, direction"),
      s$fieldset(s$legend(class = "fs-6", "Prior of the autocorrelation: Beta(a, b)"),
        s$div(class = "row",
          s$div(class = "col-6", shiny::numericInput("theta_a", "First shape a", 1, min = 0.1, max = 100, step = 0.5)),
          s$div(class = "col-6", shiny::numericInput("theta_b", "Second shape b", 1, min = 0.1, max = 100, step = 0.5))),
        help("Beta(1, 1) is uniform from 0 to 1; shapes from 0.1 to 100.")),
      s$fieldset(s$legend(class = "fs-6", "Negligible effects (standardised)"),
        s$div(class = "row",
          s$div(class = "col-6", shiny::numericInput("interval_lo", "From", -0.2, min = -10, max = 10, step = 0.05)),
          s$div(class = "col-6", shiny::numericInput("interval_hi", "To", 0.2, min = -10, max = 10, step = 0.05))),
        help("The interval Bayes factor weighs effects outside this range against effects inside.")),
      shiny::selectInput("direction", "Expected direction of the effect",
                         c("either way" = "both", "increase" = "greater", "decrease" = "less"),
                         selectize = FALSE),
      shiny::textInput("scales", "Prior scales for the robustness curve", "0.1, 0.25, 0.5, 1, 2"),
      help("Numbers separated by commas; leave empty to skip the curve.")))
  runbar <- s$div(class = "quenby-runbar", id = "runbar", role = "group",
                  `aria-label` = "Run the analysis",
    shiny::actionButton("run", "Run the analysis", class = "btn-primary"),
    s$button(id = "cancel", type = "button", class = "btn btn-outline-danger action-button",
             disabled = NA, "Cancel"),
    s$div(class = "quenby-progress", id = "progress_box", hidden = NA, `aria-live` = "polite",
          s$progress(id = "run_progress", max = 1, value = 0, `aria-label` = "Progress of the run"),
          s$span(id = "progress_text", "")))
  side <- s$div(class = "col-lg-4", data_card, columns_card, model_card)
  plot_card <- function(title, id, ...) card(title, shiny::plotOutput(id, height = "auto"), ...)
  results <- s$div(class = "quenby-result",
    card("The answer", shiny::uiOutput("headline"), shiny::uiOutput("badge"),
         shiny::uiOutput("stamp"), id = "answer_card"),
    card("How large is the change?", shiny::uiOutput("effect")),
    card("Data and fit", shiny::plotOutput("fit_plot", height = "auto")),
    card("Bayes factors", shiny::uiOutput("bf_table")),
    card("Does the answer depend on the prior?", shiny::uiOutput("range"),
         shiny::plotOutput("robustness_plot", height = "380px")))
  main <- s$div(class = "col-lg-8",
    runbar,
    shiny::uiOutput("run_message"),
    s$div(id = "results_area",
      shiny::uiOutput("stale"),
      shiny::tabsetPanel(
        id = "tabs",
        shiny::tabPanel("Check the data", value = "data",
          card("The series as loaded", shiny::plotOutput("preview_plot", height = "auto"),
               help("Check that the outcome, the phases and the times are those of the study before running.")),
          card("First rows", shiny::uiOutput("preview_table"))),
        shiny::tabPanel("Results", value = "results", results),
        shiny::tabPanel("Details", value = "details",
          s$div(class = "quenby-result",
            card("Posterior summary", shiny::uiOutput("posterior")),
            card("Prior and posterior", shiny::uiOutput("detail_case_choice"),
                 shiny::plotOutput("prior_plot", height = "400px"), shiny::uiOutput("prior_help")),
            card("All rows of the data", shiny::uiOutput("data_table")))),
        shiny::tabPanel("R code", value = "code",
          s$div(class = "quenby-result",
            card("The R code of these results",
                 help("Run this in R to get every number on these pages."),
                 shiny::verbatimTextOutput("code"),
                 shiny::downloadButton("dl_code", "R script")))),
        shiny::tabPanel("Downloads", value = "downloads",
          s$div(class = "quenby-result",
            card("Downloads",
              s$p(shiny::downloadButton("dl_report", "Report (HTML)")),
              s$p(shiny::downloadButton("dl_bf", "Bayes factors (CSV)"),
                  shiny::downloadButton("dl_robustness", "Robustness (CSV)"),
                  shiny::downloadButton("dl_posterior", "Posterior summary (CSV)")),
              s$p(shiny::downloadButton("dl_fit_png", "Data and fit (PNG)"),
                  shiny::downloadButton("dl_prior_png", "Prior and posterior (PNG)"),
                  shiny::downloadButton("dl_robustness_png", "Robustness (PNG)"))))))))
  theme <- if (requireNamespace("bslib", quietly = TRUE))
    bslib::bs_theme(version = 5, primary = "#1f5fa8", "font-size-base" = "0.95rem")
  shiny::fluidPage(
    title = "Quenby", theme = theme, lang = "en",
    s$head(s$meta(name = "viewport", content = "width=device-width, initial-scale=1"),
           s$style(shiny::HTML(app_css))),
    s$header(s$h1(class = "h3 my-3", "Quenby: did the intervention change the series?")),
    s$main(s$div(class = "row", side, main)),
    s$script(shiny::HTML(app_js)))
}

app_message <- function(text, class = "quenby-error")
  if (length(text) && any(nzchar(text)))
    shiny::tags$div(class = class, role = "alert", lapply(text, shiny::tags$div))
