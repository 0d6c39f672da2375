# Runs the test suite against the installed package and prints one closing
# line "N passed, N failed"; exits non-zero on any failure or error, and on
# any warning that no test expects (a test that expects a warning asserts it
# with expect_warning() or muffles it by its message, see
# tests/testthat/helper-warnings.R): each such warning is listed with its
# test and counts as a failure.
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
unexpected <- 0L
for (r in res) {
  warned <- Filter(function(e) inherits(e, "expectation_warning"), r$results)
  for (w in warned) {
    unexpected <- unexpected + 1L
    cat(sprintf("Unexpected warning in %s, test \"%s\":\n  %s\n", r$file, r$test,
                conditionMessage(w)))
  }
}
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error) + unexpected
if (unexpected > 0)
  cat(sprintf("%d warning%s that no test expects (each counted as a failure)\n",
              unexpected, if (unexpected == 1L) "" else "s"))
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
