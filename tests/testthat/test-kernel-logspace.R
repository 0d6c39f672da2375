# Log-space arithmetic: LogOnePlusX, LogOnePlusExpX, logSumExpLogs,
# logMeanExpLogs through the shim, RLogMeanExpLogs through .Call.

test_that("LogOnePlusX agrees bit for bit with the same operations in R on [-0.375, 0.375]", {
  set.seed(3)
  x <- c(seq(-0.375, 0.375, length.out = 2001), runif(500, -0.375, 0.375),
         -0.375, 0.375, 1e-300, -1e-300, 2^-30, 0)
  got <- kt("LogOnePlusX", x)
  expect_identical(got, kt_log1px(x))
  rel <- abs(got / log1p(x) - 1)
  rel[x == 0] <- 0
  expect_lt(max(rel), 1e-15)
  expect_identical(kt("LogOnePlusX", 0), 0)
})

test_that("LogOnePlusX switches branch strictly beyond |x| = 0.375", {
  ulp <- 2^-54
  rational <- function(x) {
    u <- x / (2 + x); w <- u * u
    P <- ((-0.0178874546012214 * w + 0.405303492862024) * w - 1.29418923021993) * w + 1
    Q <- w * ((-0.0845104217945565 * w + 0.747811014037616) * w - 1.62752256355323) + 1
    (u + u) * (P / Q)
  }
  # At -0.375 the two branches differ in the last bit, so this pins the
  # comparison; just beyond either threshold the rational value differs from
  # log(x + 1), so these pin the switch.
  cases <- list(
    at_minus    = list(x = -0.375,       want = rational(-0.375)),
    at_plus     = list(x = 0.375,        want = rational(0.375)),
    above_plus  = list(x = 0.375 + ulp,  want = log(0.375 + ulp + 1)),
    below_minus = list(x = -0.375 - ulp, want = log(-0.375 - ulp + 1)),
    half_neg    = list(x = -0.5,         want = log(0.5)),
    big         = list(x = 1e10,         want = log(1e10 + 1))
  )
  expect_false(identical(rational(-0.375), log(1 - 0.375)))
  expect_false(identical(rational(0.375 + ulp), log(0.375 + ulp + 1)))
  expect_false(identical(rational(-0.375 - ulp), log(-0.375 - ulp + 1)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_identical(kt("LogOnePlusX", cs$x), cs$want, label = nm)
  }
  expect_identical(kt("LogOnePlusX", NaN), NaN)
})

test_that("LogOnePlusX raises its error for x <= -1", {
  for (x in c(-1, -2, -Inf)) {
    expect_error(kt("LogOnePlusX", x), "Attempt to compute log(1+x) on x<=-1!",
                 fixed = TRUE)
  }
  expect_identical(kt("LogOnePlusX", -1 + 2^-53), log(2^-53))
})

test_that("LogOnePlusExpX takes its branches at the thresholds", {
  lo <- -1.3862943611198906   # ln 0.25
  hi <- 36.04365338911715     # ln 2^52
  # At ln 0.25 the LogOnePlusX branch and log(exp(x) + 1) differ in the
  # last bit, so the strict comparison is visible.
  expect_false(identical(kt_log1px(exp(lo)), log(exp(lo) + 1)))
  cases <- list(
    forty     = list(x = 40,                 want = 40),
    above_hi  = list(x = hi + 1e-13,         want = hi + 1e-13),
    at_hi     = list(x = hi,                 want = log(exp(hi) + 1)),
    zero      = list(x = 0,                  want = log(2)),
    above_lo  = list(x = lo + 1e-15,         want = log(exp(lo + 1e-15) + 1)),
    at_lo     = list(x = lo,                 want = kt_log1px(exp(lo))),
    far_below = list(x = -30,                want = kt_log1px(exp(-30))),
    minus_inf = list(x = -Inf,               want = 0),
    plus_inf  = list(x = Inf,                want = Inf)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_identical(kt("LogOnePlusExpX", cs$x), cs$want, label = nm)
  }
  expect_identical(kt("LogOnePlusExpX", lo), kt("LogOnePlusX", exp(lo)))
  set.seed(4)
  x <- c(runif(300, -50, 50), runif(100, -2, 0))
  expect_identical(kt("LogOnePlusExpX", x), kt_log1pexpx(x))
  expect_equal(kt("LogOnePlusExpX", x), log1p(exp(x)), tolerance = 1e-14)
})

test_that("logSumExpLogs accumulates in index order from the first element", {
  set.seed(5)
  v <- c(rnorm(20, sd = 30), -700, 700, 0.5)
  got <- kt("logSumExpLogs", v, length(v))
  expect_identical(got, kt_logsum(v))
  expect_equal(got, max(v) + log(sum(exp(v - max(v)))), tolerance = 1e-14)
  # Reordering can change the last bits; the kernel follows the given order.
  w <- c(1e-3, 3, -2, 0.7, 10, -5)
  orders <- list(w, rev(w), sort(w), w[c(3, 1, 5, 2, 6, 4)])
  sums <- vapply(orders, function(o) kt("logSumExpLogs", o, length(o)), 0)
  expect_identical(sums, vapply(orders, kt_logsum, 0))
  expect_identical(kt("logMeanExpLogs", v, length(v)), kt_logsum(v) - log(length(v)))
})

test_that("logSumExpLogs handles -Inf, n = 0, n = 1 and a count below the length", {
  cases <- list(
    # a leading zero term (-Inf) adds nothing, as a later one does
    first_minus_inf = list(v = c(-Inf, 0),         n = 2L, want = 0),
    leading_minus_inf = list(v = c(-Inf, -Inf, 1, 2), n = 4L, want = kt_logsum(c(1, 2))),
    later_minus_inf = list(v = c(1.25, -Inf),      n = 2L, want = 1.25),
    middle_minus_inf = list(v = c(1, -Inf, 2),     n = 3L, want = kt_logsum(c(1, 2))),
    all_minus_inf   = list(v = c(-Inf, -Inf),      n = 2L, want = -Inf),
    # n = 0 must not read the element: reading +Inf would give +Inf.
    empty           = list(v = Inf,                n = 0L, want = -Inf),
    single          = list(v = 3.7,                n = 1L, want = 3.7),
    prefix          = list(v = c(1, 2, 1000),      n = 2L, want = kt_logsum(c(1, 2)))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_identical(kt("logSumExpLogs", cs$v, cs$n), cs$want, label = nm)
  }
})

test_that("logMeanExpLogs: n = 0 is NaN without reading, n = 1 returns the value", {
  # A read of the element at n = 0 would give 5 - log(0) = Inf, not NaN.
  expect_identical(kt("logMeanExpLogs", 5, 0L), NaN)
  expect_identical(kt("logMeanExpLogs", -2.5, 1L), -2.5)
  expect_equal(kt("logMeanExpLogs", rep(-812.3, 250), 250L), -812.3, tolerance = 1e-14)
})

test_that("RLogMeanExpLogs averages the first `count` values", {
  call <- native_log_mean_exp
  set.seed(6)
  v <- rnorm(40, sd = 20)
  cases <- list(
    all        = list(count = 40L,  want = kt_logsum(v) - log(40)),
    prefix     = list(count = 7L,   want = kt_logsum(v[1:7]) - log(7)),
    one        = list(count = 1L,   want = v[1]),
    double_cnt = list(count = 7.9,  want = kt_logsum(v[1:7]) - log(7)),
    zero       = list(count = 0L,   want = NaN)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    res <- call(v, cs$count)
    expect_identical(res, cs$want, label = nm)
  }
  v0 <- v
  call(v, 40L)
  expect_identical(v, v0)
})

test_that("RLogMeanExpLogs rejects a bad count or values before reading", {
  call <- function(values, count) .Call("RLogMeanExpLogs", values, count, PACKAGE = "Quenby")
  cases <- list(
    too_many = list(values = c(1, 2, 3), count = 5L,
                    msg = "`values` has 3 elements, count = 5 needs 5"),
    empty    = list(values = numeric(0), count = 1L,
                    msg = "`values` has 0 elements, count = 1 needs 1"),
    na_count = list(values = c(1, 2), count = NA_integer_,
                    msg = "`count` must be a whole number, not NA"),
    negative = list(values = c(1, 2), count = -1L,
                    msg = "`count` = -1, needs at least 0"),
    int_vals = list(values = 1:3, count = 2L,
                    msg = "`values` must be a double vector, not integer")
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_error(call(cs$values, cs$count), cs$msg, fixed = TRUE, label = nm)
  }
})
