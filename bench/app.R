# The web app's speed as a user sees it: from the click on Run to the data
# and fit figure drawn in the browser, on the example data, for the level
# and the trend model with the quadrature method (Debian's chromium driven by
# tests/browser/app-test.js --bench; each run at a new prior scale, so that
# nothing is cached). Skipped (n/a) without node, chromium or puppeteer-core.

TARGETS <- rbind(TARGETS, data.frame(
  figure = c("app_level_ms", "app_trend_ms"),
  goal = c("web app, example data: Run to figure, level model, quadrature (ms)",
           "web app, example data: Run to figure, trend model, quadrature (ms)"),
  op = "<", bound = 500, unit = " ms", stringsAsFactors = FALSE))

app_workload <- function(runs = 7L, lib = .libPaths()[1L]) {
  js <- file.path("tests", "browser", "app-test.js")
  node <- Sys.which("node")
  chromium <- Sys.getenv("QUENBY_CHROMIUM", "/usr/bin/chromium")
  if (!nzchar(node) || !file.exists(chromium) ||
      !dir.exists(file.path("tests", "browser", "node_modules", "puppeteer-core")))
    return(list(skipped = "node, chromium or puppeteer-core is missing"))
  env <- c(paste0("R_LIBS=", paste(c(lib, .libPaths()), collapse = ":")),
           paste0("RSCRIPT=", file.path(R.home("bin"), "Rscript")))
  out <- suppressWarnings(system2(node, c(js, "--bench", runs), stdout = TRUE, stderr = TRUE,
                                  env = env, timeout = 240))
  line <- grep("^\\{", out, value = TRUE)
  if (!length(line)) return(list(skipped = paste(utils::tail(out, 5L), collapse = " ")))
  t <- jsonlite::fromJSON(line[length(line)])
  list(level = t$level, trend = t$trend, runs = runs)
}

app_figures <- function(w)
  list(app_level_ms = if (is.null(w$skipped)) stats::median(w$level) else NA,
       app_trend_ms = if (is.null(w$skipped)) stats::median(w$trend) else NA)

report_app <- function(w) {
  head <- c("## The web app", "",
            "From the click on Run to the data and fit figure drawn in headless chromium, on the example data (40 sessions), quadrature method, each run at a new prior scale (`node tests/browser/app-test.js --bench N`).", "")
  if (!is.null(w$skipped)) return(c(head, paste("Skipped:", w$skipped), ""))
  row <- function(m, v) c(m, sprintf("%.0f ms", stats::median(v)), sprintf("%.0f ms", min(v)),
                          sprintf("%.0f ms", max(v)), as.character(length(v)))
  c(head, md_table(c("model", "median", "fastest", "slowest", "runs"),
                   list(row("level", w$level), row("trend", w$trend))), "")
}
