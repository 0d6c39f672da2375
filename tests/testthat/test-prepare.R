# The front end's one-pass code (kernel/prepare.cpp) against plain R: the
# joined values, their checks and counts, the variation and the
# standardisation, the layouts, the trend model's line residual and the
# phase coding, on inputs chosen to break a careless pass.

# The reference moments in two passes: deviations from the first value
# (exact where an offset dwarfs the spread; halved first for values near the
# largest double, so that no difference overflows), taken to order 1, then
# their mean and the deviations about it.
ref_moments <- function(y) {
  h <- if (max(abs(y)) > 1e300) 2 else 1
  d <- y / h - y[1L] / h
  m0 <- max(abs(d))
  if (m0 == 0) return(list(centre = y[1L], scale = 0, z = rep(NaN, length(y))))
  e <- d / m0
  me <- mean(e)
  z <- e - me
  sz <- sqrt(sum(z^2) / (length(z) - 1L))
  list(centre = (y[1L] / h + me * m0) * h, scale = sz * m0 * h, z = z / sz)
}

# The norm of the residuals of y / max |y| about the phase means, by the
# same two passes.
ref_residual <- function(y, phase) {
  d <- (y - y[1L]) / max(abs(y))
  sqrt(sum((d - ave(d, phase))^2))
}

awkward_series <- function() {
  set.seed(11)
  list(
    plain            = list(rnorm(10), rnorm(10, 1)),
    missing          = list(c(3, NA, 5, 1, NA), c(8, 2, NA, 9, 4)),
    constant_phase   = list(c(2, 2, 2, 2), c(1, 4, 5, 3)),
    constant_phases  = list(c(2, 2, 2), c(5, NA, 5, 5)),
    # sum(y^2) - n mean^2 keeps nothing of the spread at these offsets
    offset_1e9       = list(1e9 + rnorm(40), 1e9 + 0.5 + rnorm(40)),
    offset_1e15      = list(1e15 + c(1, 3, 2, 5), 1e15 + c(8, 6, 9, 7)),
    offset_negative  = list(-1e12 + c(0.25, 0.5, 0.125), -1e12 + c(1, 1.5, 0.75)),
    outlier_first    = list(c(1e8, 0.1, -0.2, 0.3), c(0.5, 0.4, 0.6)),
    huge             = list(1e300 * c(1, -0.5, 0.25), 1e300 * c(0.8, -1, 0.3)),
    largest          = list(c(1.7e308, -1.7e308, 1e308), c(-1e308, 1.5e308, 0)),
    tiny             = list(1e-300 * c(2, 1, 3), 1e-300 * c(5, 4, 6)),
    subnormal        = list(1e-310 * c(2, 1, 3), 1e-310 * c(5, 4, 7)),
    integers         = list(c(1L, NA, 3L, 4L), c(7L, 5L, NA)),
    one_phase_empty  = list(c(NA_real_, NA_real_), c(1, 2, 4)),
    single_observed  = list(c(NA, 3, NA), c(1, 2)))
}

test_that("the one pass joins, counts and summarises a series as plain R does", {
  for (nm in names(cases <- awkward_series())) {
    b <- cases[[nm]][[1L]]
    a <- cases[[nm]][[2L]]
    p <- Quenby:::native_series_prepare(b, a)
    y <- c(as.double(b), as.double(a))
    phase <- rep(0:1, c(length(b), length(a)))
    obs <- !is.na(y)
    info <- paste("case", nm)
    expect_identical(p$y, y, info = info)
    expect_identical(p$phase, phase, info = info)
    expect_identical(p$observed, as.double(c(sum(obs & phase == 0), sum(obs & phase == 1))), info = info)
    expect_identical(p$missing, as.double(c(sum(!obs & phase == 0), sum(!obs & phase == 1))), info = info)
    expect_identical(p$nan, c(0, 0), info = info)
    expect_identical(p$infinite, c(FALSE, FALSE), info = info)
    yo <- y[obs]
    expect_identical(p$size, max(abs(yo)), info = info)
    expect_identical(p$range, max(yo) - min(yo), info = info)
    ref <- ref_moments(yo)
    expect_equal(p$centre, ref$centre, tolerance = 1e-13, info = info)
    if (length(yo) >= 2L) expect_equal(p$scale, ref$scale, tolerance = 1e-13, info = info)
    else expect_identical(p$scale, NA_real_, info = info)
    if (all(is.finite(y[obs] - y[obs][1L])))
      expect_equal(p$residual, ref_residual(yo, phase[obs]), tolerance = 1e-12, info = info)
  }
})

test_that("the reference moments see what a naive one-pass variance loses", {
  # (the fixture's offsets do break the textbook formula)
  y <- unlist(awkward_series()$offset_1e9)
  naive <- sqrt((sum(y^2) - length(y) * mean(y)^2) / (length(y) - 1L))
  expect_gt(abs(naive / ref_moments(y)$scale - 1), 1e-3)
  expect_equal(Quenby:::native_series_prepare(y[1:40], y[41:80])$scale, sd(y - 1e9),
               tolerance = 1e-13)
})

test_that("the one pass finds NaN and infinite values per part, NA being neither", {
  cases <- list(
    nan_before    = list(c(1, NaN, 3, NaN), c(4, 5), nan = c(2, 0), inf = c(FALSE, FALSE)),
    nan_after     = list(c(1, 2), c(4, 5, NaN), nan = c(0, 3), inf = c(FALSE, FALSE)),
    na_only       = list(c(1, NA, 3), c(NA_real_, 5, 6), nan = c(0, 0), inf = c(FALSE, FALSE)),
    inf_after     = list(c(1, 2), c(4, Inf), nan = c(0, 0), inf = c(FALSE, TRUE)),
    minus_inf     = list(c(-Inf, 2), c(4, 5), nan = c(0, 0), inf = c(TRUE, FALSE)),
    both          = list(c(NaN, Inf), c(Inf, 1, NaN), nan = c(1, 3), inf = c(TRUE, TRUE)),
    all_na_logical = list(c(NA, NA), c(1, 2), nan = c(0, 0), inf = c(FALSE, FALSE)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    p <- Quenby:::native_series_prepare(cs[[1L]], cs[[2L]])
    expect_identical(p$nan, cs$nan, info = nm)
    expect_identical(p$infinite, cs$inf, info = nm)
    if (any(cs$nan > 0) || any(cs$inf)) {
      expect_identical(p$centre, NA_real_, info = nm)
      expect_identical(p$residual, NA_real_, info = nm)
    }
  }
})

test_that("one part keeps a plain double vector and copies anything else", {
  y <- c(3, 1, NA, 4, 1, 5)
  ph <- c(0L, 0L, 0L, 1L, 1L, 1L)
  p <- Quenby:::native_series_prepare(y, NULL, ph)
  expect_identical(p$y, y)
  expect_identical(p$observed, c(2, 3))
  named <- stats::setNames(y, letters[1:6])
  expect_identical(Quenby:::native_series_prepare(named, NULL, ph)$y, y)
  expect_identical(Quenby:::native_series_prepare(c(3L, 1L, NA, 4L, 1L, 5L), NULL, ph)$y, y)
  expect_equal(Quenby:::native_series_prepare(y, NULL, ph)$residual,
               ref_residual(y[-3], ph[-3]), tolerance = 1e-14)
  expect_error(Quenby:::native_series_prepare(y, NULL, ph[-1]), "`phase` has 5 elements")
  expect_error(Quenby:::native_series_prepare(letters, c(1, 2)), "`y1` must be a double")
  expect_error(Quenby:::native_series_prepare(y, c(1, 2), ph), "`phase` must be NULL")
})

test_that("the layouts are the plain standardisation with phases, rounded times and contrasts", {
  set.seed(12)
  cases <- list(
    equal       = list(y = rnorm(12), units = 0:11),
    missing     = list(y = c(3, NA, 5, 1, NA, 8, 2, 9), units = c(0, 1, 2, 4, 5, 6, 7, 9)),
    jitter      = list(y = c(1, 4, 2, 8, 5, 7), units = c(0, 1 + 1e-10, 2, 3 - 1e-11, 4, 5)),
    uneven      = list(y = c(1, 4, NA, 8, 5, 7), units = c(0, 1.5, 2, 3.25, 4, 6)),
    offset      = list(y = 1e9 + c(0.1, 0.3, NA, 0.4, 0.25, 0.35), units = 0:5),
    huge        = list(y = 1e300 * c(1, -0.5, 0.25, 0.8, -1), units = c(0, 2, 3, 4, 5)),
    half_ties   = list(y = c(2, 1, 3, 6, 4, 5), units = c(0, 1, 2, 3, 4, 5) * 1e8 + 0.5))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    n <- length(cs$y)
    ph <- rep(0:1, c(n %/% 2, n - n %/% 2))
    u <- as.double(cs$units)
    obs <- !is.na(cs$y)
    ref <- ref_moments(cs$y[obs])
    for (only in c(TRUE, FALSE)) {
      info <- paste(nm, if (only) "(observed only)" else "(every value)")
      lay <- Quenby:::native_series_layout(cs$y, u, ph, observed_only = only)
      rows <- if (only) obs else rep(TRUE, n)
      uu <- u[rows]
      if (Quenby:::is_whole(uu)) uu <- round(uu)
      z <- rep(NA_real_, n)
      z[obs] <- ref$z
      expect_equal(lay$y, z[rows], tolerance = 1e-13, info = info)
      expect_equal(lay$centre, ref$centre, tolerance = 1e-14, info = info)
      expect_equal(lay$scale, ref$scale, tolerance = 1e-13, info = info)
      expect_identical(lay$units, uu, info = info)
      expect_identical(lay$phase, ph[rows], info = info)
      expect_identical(lay$x, c(-0.5, 0.5)[ph[rows] + 1L], info = info)
      expect_identical(lay$equally_spaced, Quenby:::is_whole(uu) && all(diff(uu) == 1),
                       info = info)
    }
  }
  expect_error(Quenby:::native_series_layout(c(1, NA, NA), c(0, 1, 2), c(0L, 0L, 1L)),
               "number of observed values")
  expect_error(Quenby:::native_series_layout(c(0, 0, NA), c(0, 1, 2), c(0L, 0L, 1L)),
               "no variation")
})

test_that("a fit of a series without missing values keeps one copy of its phases and time points", {
  skip_if_not(capabilities("profmem"))
  fit <- level_change_bf(c(1, 3, 2, 4, 3), c(5, 4, 6, 5, 7), progress = FALSE)
  expect_identical(tracemem(fit$layout$phase), tracemem(fit$series$phase))
  expect_identical(tracemem(fit$layout$units), tracemem(fit$series$units))
  untracemem(fit$series$phase)
  untracemem(fit$series$units)
  gapped <- level_change_bf(c(1, NA, 2, 4, 3), c(5, 4, 6, 5, 7), progress = FALSE)
  expect_identical(gapped$layout$units, c(0, 2:9))
})

test_that("the trend model's line residual is that of the least-squares fit of its design", {
  set.seed(13)
  t <- c(0:9, 11:19)
  ph <- rep(0:1, c(10, 9))
  lines <- ifelse(ph == 0, 2 + 0.5 * t, 7 - 0.25 * t)
  cases <- list(
    noisy       = lines + rnorm(19),
    missing     = replace(lines + rnorm(19), c(3, 15), NA),
    offset      = 1e9 + lines + rnorm(19, sd = 1e-3),
    huge        = 1e300 * (lines + rnorm(19)) / 10)
  for (nm in names(cases)) {
    y <- cases[[nm]]
    obs <- !is.na(y)
    size <- max(abs(y[obs]))
    X <- Quenby:::trend_design(ph[obs], t[obs], 10)
    ref <- sqrt(sum(stats::.lm.fit(X, (y[obs] - y[obs][1L]) / size)$residuals^2))
    expect_equal(Quenby:::native_line_residual(y, ph, t), ref, tolerance = 1e-9, info = nm)
  }
  # exactly on the lines: rounding error only, far below the check's 1e-13
  for (off in c(0, 1e6))
    expect_lt(Quenby:::native_line_residual(off + lines, ph, t), 1e-15 * sqrt(19))
})

test_that("the phase codes are those of unique() and match(), labels as as.character() writes them", {
  lat <- iconv("caf\u00e9", "UTF-8", "latin1")
  cases <- list(
    character = list(rep(c("A", "B", "A", "B"), c(3, 4, 3, 2)), c("A", "B")),
    factor    = list(factor(rep(c("B", "A"), c(2, 3)), levels = c("A", "B", "C")), c("B", "A")),
    numbers   = list(rep(c(0, 1), c(4, 3)), c("0", "1")),
    integers  = list(rep(c(2L, 1L, 2L), c(2, 2, 2)), c("2", "1")),
    logical   = list(rep(c(FALSE, TRUE), 3), c("FALSE", "TRUE")),
    # doubles that differ beyond 15 digits are one label
    one_label = list(c(0.1 + 0.2, 0.3, 1, 1), c("0.3", "1")),
    # one text in two encodings is one label
    encodings = list(c(enc2utf8("caf\u00e9"), lat, "tea"), c("caf\u00e9", "tea")),
    many      = list(as.character(c(1:20, 1:3)), as.character(1:20)))
  for (nm in names(cases)) {
    key <- cases[[nm]][[1L]]
    lc <- Quenby:::label_codes(key)
    expect_identical(enc2utf8(lc$labels), cases[[nm]][[2L]], info = nm)
    expect_identical(lc$labels[lc$code + 1L], unname(as.character(key)), info = nm)
  }
  expect_null(Quenby:::native_value_codes(as.character(1:20)))
  expect_identical(Quenby:::native_value_codes(c("b", "a", "b", "c")),
                   list(code = c(0L, 1L, 0L, 2L), first = c(1, 2, 4)))
})

test_that("the phase sequence of numbered, reordered and numeric phase labels", {
  cases <- list(
    abab     = list(key = factor(rep(c("A1", "B1", "A2", "B2"), each = 3)), baseline = NULL,
                    phase = rep(c(0L, 1L, 0L, 1L), each = 3), labels = c("A", "B"),
                    runs = c("A1", "B1", "A2", "B2")),
    second   = list(key = rep(c("ctrl", "tx"), c(3, 4)), baseline = "tx",
                    phase = rep(c(1L, 0L), c(3, 4)), labels = c("tx", "ctrl"),
                    runs = c("ctrl", "tx")),
    numeric  = list(key = rep(c(0, 1), c(3, 3)), baseline = NULL,
                    phase = rep(c(0L, 1L), c(3, 3)), labels = c("0", "1"), runs = c("0", "1")))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    ph <- Quenby:::phase_sequence(cs$key, cs$baseline)
    expect_identical(ph$phase, cs$phase, info = nm)
    expect_identical(ph$labels, cs$labels, info = nm)
    expect_identical(ph$run_labels, cs$runs, info = nm)
    expect_identical(ph$ends, which(diff(cs$phase) != 0L), info = nm)
  }
  expect_error(Quenby:::phase_sequence(c("a", "b", "c", "a")),
               "must have exactly two values \\(baseline and treatment\\), not 3 \\(\"a\", \"b\", \"c\"\\)")
})

test_that("a NaN in a data frame's outcome is named by its row of `data`", {
  d <- data.frame(score = c(1, 2, 3, 4, 5, NaN, 7, 8, 9), phase = rep(c("A", "B"), c(4, 5)),
                  t = 1:9)
  aba <- data.frame(score = c(1, 2, 3, 4, 5, 6, 7, NaN, 9), phase = rep(c("A", "B", "A"), each = 3))
  cases <- list(
    in_order   = list(d, NULL, "position 6\\)"),
    reordered  = list(d[9:1, ], "t", "position 4\\)"),
    reversal   = list(aba, NULL, "position 8\\)"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_error(level_change_bf(score ~ phase, data = cs[[1L]], time = cs[[2L]], progress = FALSE),
                 paste0("`score` has NaN values \\(the first at ", cs[[3L]]), info = nm)
  }
})

test_that("the checks of the first phase's values come before the type of the second", {
  expect_error(level_change_bf(c(1, NaN, 2), "a"), "`before` has NaN values \\(the first at position 2\\)")
  expect_error(level_change_bf(c(1, Inf, 2), list(1)), "`before` has infinite values")
  expect_error(level_change_bf(c(1, 3, 2), "a"), "`after` must be a numeric vector")
})

test_that("integer, named and classed values give the series of their numbers", {
  ref <- level_change_bf(c(1, 3, 2, 4), c(6, 5, 7, 8), progress = FALSE)
  for (b in list(c(1L, 3L, 2L, 4L), c(a = 1, b = 3, c = 2, d = 4), structure(c(1, 3, 2, 4), class = "myunits"))) {
    fit <- level_change_bf(b, c(6L, 5L, 7L, 8L), progress = FALSE)
    expect_identical(fit$series$y, ref$series$y)
    expect_identical(fit$bf, ref$bf)
  }
})

test_that("a phase column coded as text, factor, number or flag gives one analysis", {
  score <- c(3, 4, 2, 5, 4, 7, 8, 6, 9, 8)
  codes <- list(text = rep(c("A", "B"), each = 5), factor = factor(rep(c("A", "B"), each = 5), levels = c("B", "A")),
                number = rep(c(0, 1), each = 5), flag = rep(c(FALSE, TRUE), each = 5))
  ref <- level_change_bf(score[1:5], score[6:10], progress = FALSE)
  for (nm in names(codes)) {
    fit <- level_change_bf(score ~ phase, data = data.frame(score = score, phase = codes[[nm]]),
                           progress = FALSE)
    expect_identical(fit$series$phase, rep(0:1, each = 5), info = nm)
    expect_identical(fit$series$labels, as.character(unique(codes[[nm]])), info = nm)
    expect_equal(fit$bf$log_bf10, ref$bf$log_bf10, tolerance = 1e-12, info = nm)
  }
})

test_that("the trend design is [1, x, t, x t] with t the time from the phase change", {
  ph <- c(0L, 0L, 0L, 1L, 1L)
  u <- c(0, 1, 2.5, 4, 7)
  x <- c(-0.5, -0.5, -0.5, 0.5, 0.5)
  tc <- u - 3.25
  expect_identical(Quenby:::trend_design(ph, u, 3.25), unname(cbind(1, x, tc, x * tc)))
  expect_error(Quenby:::native_trend_design(ph, u[-1], 3.25), "`units` has 4 elements")
})
