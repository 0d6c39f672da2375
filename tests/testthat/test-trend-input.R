# Bad input to the trend sampler: each a clear R error raised before any
# draw, so the caller's y and R's random seed are left as they were.

trd_in_X <- trd_design(12)
trd_in_y <- trd_series(trd_in_X)
trd_in_base <- trd_args(trd_in_y, trd_in_X, miss = c(2L, 7L), iterations = 3L)

trd_bad <- list(
  nCoef_3 = list(list(nCoef = 3L), "`nCoef` = 3, needs 4"),
  nCoef_5 = list(list(X = cbind(trd_in_X, 1), nCoef = 5L), "`nCoef` = 5, needs 4"),
  X_short = list(list(X = trd_in_X[-48]), "`X` has 47 elements, N = 12 and nCoef = 4 needs 48"),
  X_not_double = list(list(X = 1L), "`X` must be a double vector"),
  column0_not_ones = list(list(X = replace(trd_in_X, 5, 0.5)),
                          "column 0 of `X` must be all ones.*X\\[5, 1\\] = 0.5"),
  N_1 = list(list(N = 1L), "`N` = 1, needs at least 2"),
  N_NA = list(list(N = NA_integer_), "`N` must be a whole number, not NA"),
  y_short = list(list(y = trd_in_y[-1]), "`y` has 11 elements, N = 12 needs 12"),
  y_integer = list(list(y = seq_len(12)), "`y` must be a double vector"),
  y_NA = list(list(y = replace(trd_in_y, 4, NA)), "`y` must be finite, element 4 is NA"),
  placeholder_Inf = list(list(y = replace(trd_in_y, 3, Inf)),
                         "`y` must be finite, element 3 is infinite"),
  missIdx_short = list(list(nMiss = 3L), "`missIdx` has 2 elements, nMiss = 3 needs 3"),
  missIdx_double = list(list(missIdx = c(2, 7)), "`missIdx` must be an integer vector"),
  missIdx_descending = list(list(missIdx = c(7L, 2L)), "`missIdx` must be strictly ascending"),
  missIdx_repeated = list(list(missIdx = c(2L, 2L)), "`missIdx` must be strictly ascending"),
  missIdx_out_of_range = list(list(missIdx = c(2L, 12L)),
                              "`missIdx`\\[2\\] = 12 lies outside the 0-based positions 0..11"),
  missIdx_negative = list(list(missIdx = c(-1L, 7L)), "`missIdx`\\[1\\] = -1 lies outside"),
  all_missing = list(list(missIdx = 0:11, nMiss = 12L), "at least one must be observed"),
  bound_empty = list(list(intervalHi3 = numeric(0)), "`intervalHi3` has 0 elements"),
  bound_integer = list(list(intervalLo1 = 0L), "`intervalLo1` must be a double vector"),
  iterations_negative = list(list(iterations = -1L), "`iterations` = -1, needs at least 0"),
  nMiss_negative = list(list(nMiss = -1L), "`nMiss` = -1, needs at least 0"),
  tail_NA = list(list(lowerTail1 = NA), "`lowerTail1` must be a whole number, not NA"),
  progress_not_function = list(list(progressEvery = 1L), "`progressFn` must be a function")
)

for (name in names(trd_bad)) {
  test_that(paste("bad input is an error before any draw:", name), {
    a <- modifyList(trd_in_base, trd_bad[[name]][[1]])
    yC <- a$y + 0L
    y0 <- yC + 0L
    a$y <- yC
    set.seed(3)
    before <- .Random.seed
    for (entry in c("RgibbsTwoSampleAR_trend", "RgibbsTwoSampleAR_trend_sweeps"))
      expect_error(trd_raw(a, entry), trd_bad[[name]][[2]])
    expect_identical(.Random.seed, before)
    expect_identical(yC, y0)
  })
}

test_that("the unchanged base arguments run", {
  a <- trd_in_base
  a$y <- trd_in_y + 0
  expect_equal(dim(trd_raw(a)[[1]]), c(8L, 3L))
  expect_equal(dim(trd_raw(a, "RgibbsTwoSampleAR_trend_sweeps")[[4]]), c(9L, 3L))
})
