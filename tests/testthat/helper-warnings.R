# Warnings a test expects. A green run shows no warning that no test
# expects (tools/run-tests.R fails on one), so a call whose warning is part
# of what it does is wrapped in one of these.

# Evaluates `code`, muffling the warnings whose message matches `pattern`
# (by default the reliability notes of the sampling methods on short runs:
# "cannot be trusted", "the error estimate does not hold", an error that
# "cannot be estimated", an estimate the draws cannot resolve); any other
# warning goes through.
expect_untrusted <- function(code, pattern = paste("cannot be trusted",
                                                   "error estimate does not hold",
                                                   "cannot be estimated",
                                                   "draws cannot estimate", sep = "|")) {
  withCallingHandlers(code, warning = function(w) {
    if (grepl(pattern, conditionMessage(w))) invokeRestart("muffleWarning")
  })
}

# Like expect_warning(), for a call that warns several times: at least one
# warning matches `pattern`, and every warning that matches is muffled (with
# expect_warning() the second and later ones would reach the run); others go
# through. Returns the value of `code`.
expect_warnings <- function(code, pattern) {
  hit <- 0L
  value <- withCallingHandlers(code, warning = function(w) {
    if (grepl(pattern, conditionMessage(w))) {
      hit <<- hit + 1L
      invokeRestart("muffleWarning")
    }
  })
  expect(hit > 0L, sprintf("no warning matching \"%s\"", pattern))
  invisible(value)
}
