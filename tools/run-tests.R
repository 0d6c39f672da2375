# Runs the test suite against the installed package and prints one closing
# line "N passed, N failed"; exits non-zero on any failure or error.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[[1]] else "tests/testthat"
filter <- if (length(args) >= 2 && nzchar(args[[2]])) args[[2]] else NULL
suppressPackageStartupMessages({
  library(testthat)
  library(Quenby)
})
res <- testthat::test_dir(dir, package = "Quenby", load_package = "installed",
                          filter = filter, reporter = "summary",
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
