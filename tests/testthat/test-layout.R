# The series as the integrations take it (quad_layout, in the library)
# against the plain R steps: the observed values standardised as below,
# their phases and time points (rounded when whole).

# y as (y - centre) / scale with mean 0 and sd 1 in two passes: the
# deviations from the first value (exact where an offset dwarfs the spread)
# taken to order 1, so that no sum of squares overflows or underflows, then
# their mean and the sd about it.
plain_standardise <- function(y) {
  d <- y - y[1L]
  m0 <- max(abs(d))
  e <- d / m0
  me <- mean(e)
  z <- e - me
  sz <- sqrt(sum(z^2) / (length(z) - 1L))
  list(y = z / sz, centre = y[1L] + me * m0, scale = sz * m0)
}

test_that("the layout is the plain standardisation and is_whole() over the observed values", {
  set.seed(6)
  cases <- list(
    list(y = rnorm(12), units = 0:11),
    list(y = c(3, NA, 5, 1, NA, 8, 2, 9), units = c(0, 1, 2, 4, 5, 6, 7, 9)),
    list(y = 1e300 * c(1, -0.5, 0.25, 0.8, -1), units = c(0, 1.5, 2, 3.25, 4)),
    list(y = 1e-300 * c(2, 1, 3, 5), units = c(0, 1 + 1e-10, 2, 3)),
    list(y = 1e6 + c(0.1, 0.3, 0.2, 0.4, 0.25, 0.35), units = 0:5))
  for (cs in cases) {
    n <- length(cs$y)
    s <- list(y = cs$y, units = cs$units, phase = rep(0:1, c(n %/% 2, n - n %/% 2)))
    got <- Quenby:::quad_layout(s)
    keep <- !is.na(cs$y)
    st <- plain_standardise(cs$y[keep])
    u <- cs$units[keep]
    if (Quenby:::is_whole(u)) u <- round(u)
    expect_equal(got$y, st$y, tolerance = 1e-14)
    expect_equal(got$centre, st$centre, tolerance = 1e-14)
    expect_equal(got$scale, st$scale, tolerance = 1e-14)
    expect_identical(got$units, u)
    expect_identical(got$phase, s$phase[keep])
    expect_identical(got$x, Quenby:::contrast_of(s$phase[keep]))
  }
})

test_that("the variation check and the time check in one pass give R's answers", {
  y <- c(2, NA, 4, 7, NA, 1)
  ph <- c(0L, 0L, 0L, 1L, 1L, 1L)
  v <- Quenby:::native_series_prepare(y, NULL, ph)
  z <- y[!is.na(y)] / 7
  p <- ph[!is.na(y)]
  res <- z - ave(z, p)
  expect_equal(c(v$size, v$range, v$residual, sum(v$observed)), c(7, 6, sqrt(sum(res^2)), 4),
               tolerance = 1e-14)
  expect_identical(Quenby:::native_series_times(c(1, 2, 5), c(0L, 1L, 1L)),
                   list(status = 0L, ends = 1L))
  expect_identical(Quenby:::native_series_times(c(1, NA, 5), c(0L, 0L, 1L))$status, 1L)
  expect_identical(Quenby:::native_series_times(c(1, Inf, 5), c(0L, 0L, 1L))$status, 1L)
  expect_identical(Quenby:::native_series_times(c(1, 1, 5), c(0L, 1L, 0L)),
                   list(status = 2L, ends = c(1L, 2L)))
  # the users' messages
  expect_error(level_change_bf(c(1, 2, 3), c(4, 5, 6), time = c(1, 3, 2, 4, 5, 6)),
               "strictly increasing")
  expect_error(level_change_bf(c(1, 2, 3), c(4, 5, 6), time = c(1, NA, 3, 4, 5, 6)),
               "missing or infinite")
  expect_error(level_change_bf(c(2, 2, 2), c(2, NA, 2)), "the series is constant")
  expect_error(level_change_bf(c(2, 2, 2), c(5, NA, 5)), "constant within each phase")
})
