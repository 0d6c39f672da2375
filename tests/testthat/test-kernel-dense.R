# Dense matrix kernel through the shim: which triangles are read and
# written, the n = 0 and n = 1 cases, messages and the normal draws.

test_that("the kernel routines are exported by name from Quenby.so", {
  routines <- c("LogOnePlusX", "LogOnePlusExpX", "logSumExpLogs", "logMeanExpLogs",
                "RLogMeanExpLogs", "minc", "inverse", "matrixDet", "quadform",
                "quadform2", "quadformMatrix", "InvMatrixUpper", "rmvGaussianC",
                "debugPrintMatrix", "debugPrintVector", "ar1PrecisionFill",
                "ar1PrecisionBand", "ar1CovarianceFill", "ar1LagPrecision")
  found <- vapply(routines, is.loaded, logical(1), PACKAGE = "Quenby")
  expect_identical(routines[!found], character(0))
})

test_that("minc returns the smaller integer, the first when equal", {
  cases <- rbind(equal = c(3, 3, 3), second = c(4, 2, 2), negative = c(-1, 0, -1),
                 first = c(2, 4, 2),
                 extremes = c(.Machine$integer.max, -.Machine$integer.max,
                              -.Machine$integer.max))
  for (nm in rownames(cases)) {
    expect_identical(kt("minc", as.integer(cases[nm, 1]), as.integer(cases[nm, 2])),
                     as.integer(cases[nm, 3]), label = nm)
  }
})

test_that("quadform reads only the upper triangle and honours incv and lda", {
  n <- 5
  A <- kt_spd(n, seed = 7)
  set.seed(8)
  v <- rnorm(n)
  want <- drop(t(v) %*% A %*% v)
  base <- kt("quadform", v, A, n, 1L, n)
  expect_equal(base, want, tolerance = 1e-13)
  expect_identical(kt("quadform", v, kt_garbage_lower(A), n, 1L, n), base)
  expect_identical(kt("quadform", v, kt_garbage_lower(A, NaN), n, 1L, n), base)
  # v with stride 2 and A inside a 7-row array.
  vs <- as.vector(rbind(v, 99))
  Abig <- rbind(A, matrix(1e8, 2, n))
  expect_identical(kt("quadform", vs, Abig, n, 2L, 7L), base)
})

test_that("quadform2 reads the whole matrix, any square matrix", {
  n <- 5
  A <- kt_spd(n, seed = 9)
  set.seed(10)
  v <- rnorm(n)
  G <- kt_garbage_lower(A, 3.5)
  expect_equal(kt("quadform2", v, A, n, 1L, n), drop(t(v) %*% A %*% v), tolerance = 1e-13)
  expect_equal(kt("quadform2", v, G, n, 1L, n), drop(t(v) %*% G %*% v), tolerance = 1e-13)
  expect_gt(abs(kt("quadform2", v, G, n, 1L, n) - kt("quadform2", v, A, n, 1L, n)), 1e-3)
  vs <- as.vector(rbind(v, 99, -99))
  Gbig <- rbind(G, matrix(1e8, 1, n))
  expect_equal(kt("quadform2", vs, Gbig, n, 3L, 6L), drop(t(v) %*% G %*% v),
               tolerance = 1e-13)
})

test_that("quadform of the semi-definite centring matrix gives the form silently", {
  for (n in c(2L, 5L, 12L)) {
    M <- diag(n) - matrix(1 / n, n, n)
    set.seed(n)
    v <- rnorm(n, mean = 3)
    want <- sum((v - mean(v))^2)
    expect_silent(got <- kt("quadform", v, M, n, 1L, n))
    expect_equal(got, want, tolerance = 1e-10, label = paste("n =", n))
  }
})

test_that("quadform and quadform2 at n = 0 and n = 1", {
  expect_identical(kt("quadform", 7, 2, 0L, 1L, 1L), 0)
  expect_identical(kt("quadform2", 7, 2, 0L, 1L, 1L), 0)
  expect_equal(kt("quadform", -1.5, 4, 1L, 1L, 1L), 9, tolerance = 1e-15)
  expect_equal(kt("quadform2", -1.5, 4, 1L, 1L, 1L), 9, tolerance = 1e-15)
})

test_that("matrixDet gives the (log-)determinant from the upper triangle of the leading block", {
  n <- 4
  A <- kt_spd(n, seed = 11)
  ld <- as.numeric(determinant(A)$modulus)
  expect_equal(kt("matrixDet", A, n, n, 1L), ld, tolerance = 1e-13)
  expect_equal(kt("matrixDet", A, n, n, 0L), det(A), tolerance = 1e-13)
  expect_identical(kt("matrixDet", kt_garbage_lower(A, -1e9), n, n, 1L),
                   kt("matrixDet", A, n, n, 1L))
  Abig <- rbind(cbind(A, 5), -7)     # 5 x 5 array, A in its leading block
  expect_identical(kt("matrixDet", Abig, n, n + 1L, 1L), kt("matrixDet", A, n, n, 1L))
  A0 <- A
  kt("matrixDet", A, n, n, 1L)
  expect_identical(A, A0)
})

test_that("matrixDet at n = 0 and n = 1", {
  expect_identical(kt("matrixDet", 3, 0L, 1L, 1L), 0)
  expect_identical(kt("matrixDet", 3, 0L, 1L, 0L), 1)
  expect_equal(kt("matrixDet", 2.5, 1L, 1L, 1L), log(2.5), tolerance = 1e-15)
  expect_equal(kt("matrixDet", 2.5, 1L, 1L, 0L), 2.5, tolerance = 1e-15)
})

test_that("matrixDet prints one line on a matrix that is not positive definite and goes on", {
  A <- matrix(c(1, 2, 2, 1), 2)
  out <- capture.output(res <- kt("matrixDet", A, 2L, 2L, 1L))
  expect_identical(out, "Cholesky decomposition in matrixDet() returned nonzero info 2.")
  expect_type(res, "double")
  B <- diag(c(1, -1, 1))
  expect_output(kt("matrixDet", B, 3L, 3L, 1L),
                "Cholesky decomposition in matrixDet() returned nonzero info 2.",
                fixed = TRUE)
  expect_silent(kt("matrixDet", diag(3), 3L, 3L, 1L))
})

test_that("InvMatrixUpper writes the upper triangle of the inverse and leaves the lower one", {
  A <- matrix(c(4, 99, 1, 3), 2)        # (1, 0) holds 99, upper is [[4, 1], [., 3]]
  S <- matrix(c(4, 1, 1, 3), 2)
  res <- kt("InvMatrixUpper", A, 2L)
  expect_identical(res[[2]], 0L)
  expect_identical(res[[1]][2, 1], 99)
  Si <- solve(S)
  expect_equal(res[[1]][upper.tri(Si, diag = TRUE)], Si[upper.tri(Si, diag = TRUE)],
               tolerance = 1e-14)
  n <- 5
  B <- kt_garbage_lower(kt_spd(n, seed = 12), -3)
  rb <- kt("InvMatrixUpper", B, n)
  Bi <- solve(kt_spd(n, seed = 12))
  expect_equal(rb[[1]][upper.tri(Bi, diag = TRUE)], Bi[upper.tri(Bi, diag = TRUE)],
               tolerance = 1e-12)
  expect_identical(rb[[1]][lower.tri(B)], B[lower.tri(B)])
  one <- kt("InvMatrixUpper", 8, 1L)
  expect_equal(one[[1]], 1 / 8, tolerance = 1e-15)
  expect_identical(kt("InvMatrixUpper", matrix(c(1, 2, 2, 1), 2), 2L)[[2]], 2L)
})

test_that("quadformMatrix gives alpha B'AB and, inverted, an exactly symmetric inverse", {
  n <- 6; p <- 3; alpha <- 0.7
  A <- kt_spd(n, seed = 13)
  set.seed(14)
  B <- matrix(rnorm(n * p), n)
  start <- matrix(NaN, p, p)
  want <- alpha * t(B) %*% A %*% B
  got <- kt("quadformMatrix", B, A, n, p, start, alpha, 0L)
  expect_equal(got, want, tolerance = 1e-13)
  inv <- kt("quadformMatrix", B, A, n, p, start, alpha, 1L)
  expect_identical(inv, t(inv))
  expect_equal(inv, solve(want), tolerance = 1e-12)
})

test_that("inverse agrees with solve on a general matrix", {
  set.seed(15)
  A <- matrix(rnorm(25), 5) + diag(5)
  expect_equal(kt("inverse", A, 5L), solve(A), tolerance = 1e-12)
  expect_equal(kt("inverse", 4, 1L), 0.25, tolerance = 1e-15)
  expect_identical(kt("inverse", 3, 0L), 3)
})

test_that("rmvGaussianC draws mu + L z with n normals from R's generator", {
  n <- 4
  Sigma <- kt_spd(n, seed = 16)
  mu <- c(1, -2, 0.5, 10)
  set.seed(17)
  got <- kt("rmvGaussianC", mu, kt_garbage_upper(Sigma, NaN), n)
  seed_after <- .Random.seed
  set.seed(17)
  z <- rnorm(n)
  want <- mu + drop(t(chol(Sigma)) %*% z)
  expect_identical(seed_after, .Random.seed)
  expect_equal(got, want, tolerance = 1e-13)
  set.seed(17)
  expect_identical(kt("rmvGaussianC", mu, Sigma, n), got)
  # n = 0 draws nothing and leaves mu.
  set.seed(18)
  before <- .Random.seed
  expect_identical(kt("rmvGaussianC", 2.5, 1, 0L), 2.5)
  expect_identical(.Random.seed, before)
})

test_that("rmvGaussianC raises its error before drawing on a non-positive-definite Sigma", {
  # The shim saves R's generator state even when the routine raises, so a
  # normal drawn before the error would show in .Random.seed.
  cases <- list(
    indefinite = matrix(c(1, 2, 2, 1), 2),
    singular   = matrix(1, 3, 3),
    negative   = diag(c(1, 1, -1))
  )
  for (nm in names(cases)) {
    S <- cases[[nm]]
    set.seed(19)
    before <- .Random.seed
    expect_error(kt("rmvGaussianC", rep(0, nrow(S)), S, nrow(S)),
                 "Nonzero info from dpotrf: Sigma matrix is not positive-definite",
                 fixed = TRUE, label = nm)
    expect_identical(.Random.seed, before, label = nm)
  }
})

test_that("debugPrintMatrix prints row by row and debugPrintVector on one line", {
  A <- matrix(c(1, 2, 3, 4, 5, 6), 2)
  cases <- list(
    matrix = list(out = capture.output(invisible(kt("debugPrintMatrix", A, 2L, 3L))),
                  want = c("1.000000 3.000000 5.000000 ", "2.000000 4.000000 6.000000 ")),
    no_rows = list(out = capture.output(invisible(kt("debugPrintMatrix", A, 0L, 3L))),
                   want = character(0)),
    vector = list(out = capture.output(invisible(kt("debugPrintVector", c(1 / 3, -2, 1e6), 3L))),
                  want = "0.333333 -2.000000 1000000.000000 "),
    empty_vector = list(out = capture.output(invisible(kt("debugPrintVector", 1, 0L))), want = "")
  )
  for (nm in names(cases)) {
    expect_identical(cases[[nm]]$out, cases[[nm]]$want, label = nm)
  }
})
