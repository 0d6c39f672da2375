# The web app in a real browser: tests/browser/app-test.js starts the app
# with this library, drives headless Chromium and prints one "ok" or "not ok"
# line per check; each line becomes an expectation here.

test_that("the app works in headless Chromium", {
  skip_if_not_installed("shiny")
  skip_if(nzchar(Sys.getenv("QUENBY_MEMCHECK")),
          "the browser test does not run under the memory checkers")
  dir <- normalizePath(test_path("..", "browser"), mustWork = FALSE)
  # R CMD check's copy of the tests leaves the browser test out
  skip_if(!file.exists(file.path(dir, "app-test.js")), "tests/browser is not there")
  node <- Sys.which("node")
  chromium <- Sys.getenv("QUENBY_CHROMIUM", "/usr/bin/chromium")
  skip_if(!nzchar(node) || !file.exists(chromium),
          paste("the browser test needs node and", chromium,
                "(tools/install-deps.sh installs them as root)"))
  expect(dir.exists(file.path(dir, "node_modules", "puppeteer-core")),
         "puppeteer-core is missing: run tools/install-deps.sh (npm ci in tests/browser)")
  skip_if(!dir.exists(file.path(dir, "node_modules", "puppeteer-core")), "no puppeteer-core")
  out <- Sys.getenv("QUENBY_OUT", file.path(dir, "..", "..", "out"))
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- c(paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))),
           paste0("RSCRIPT=", shQuote(rscript)),
           paste0("QUENBY_CHROMIUM=", shQuote(chromium)))
  lines <- suppressWarnings(system2(node, c(shQuote(file.path(dir, "app-test.js")),
                                            "--out", shQuote(out)),
                                    stdout = TRUE, stderr = TRUE, env = env, timeout = 300))
  status <- attr(lines, "status")
  checks <- grep("^(not )?ok - ", lines, value = TRUE)
  expect(length(checks) > 0L, paste(c("the browser test printed no checks:", lines),
                                    collapse = "\n"))
  for (l in checks) expect(startsWith(l, "ok - "), l)
  expect(is.null(status) || status == 0L,
         paste(c(sprintf("the browser test exited with status %s:", status),
                 utils::tail(lines, 40L)), collapse = "\n"))
})
