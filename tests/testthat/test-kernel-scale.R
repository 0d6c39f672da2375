# The integral over the error scale, K_nu(lambda) = log int_0^inf v^(nu-1)
# exp(-(v - lambda)^2 / 2) dv, from the library's interpolation table (the
# posterior probabilities of the level model are sums of integrals of it).

# Independent: R's integrate on three pieces about the peak of the integrand.
ref_K <- function(nu, lambda) {
  pk <- (lambda + sqrt(lambda^2 + 4 * (nu - 1))) / 2
  pk <- max(pk, 1e-3)
  lf <- function(v) (nu - 1) * log(v) - (v - lambda)^2 / 2
  g <- function(v) exp(lf(v) - lf(pk))
  w <- 1 / sqrt(1 + (nu - 1) / pk^2)
  lf(pk) + log(stats::integrate(g, 0, pk, rel.tol = 1e-13)$value +
                 stats::integrate(g, pk, pk + 10 * w, rel.tol = 1e-13)$value +
                 stats::integrate(g, pk + 10 * w, Inf, rel.tol = 1e-13)$value)
}

test_that("the table of K_nu matches R's integrate and its own direct values", {
  for (nu in c(1, 3, 8, 99, 998, 1500.5, 20000)) {
    s <- sqrt(max(1, nu / 100))
    lam <- seq(-50, 70, length.out = 3001) * s
    got <- Quenby:::native_log_scale_table(nu, lam)
    # every cell the interpolant serves was checked: the two agree to the
    # rounding of K itself
    expect_lt(max(abs(got[, "table"] - got[, "direct"]) / (1e-9 + 1e-15 * abs(got[, "direct"]))),
              1, label = paste("table against direct, nu =", nu))
    # most cells interpolate (a table of direct values would pass the above)
    expect_lt(attr(got, "direct_count"), 0.6 * length(lam))
    pick <- seq(1, length(lam), by = 150)
    want <- vapply(lam[pick], function(l) ref_K(nu, l), 0)
    # on the log scale: absolute differences (K reaches 1e5 here)
    expect_lt(max(abs(got[pick, "table"] - want) / (1e-9 + 1e-15 * abs(want))), 1,
              label = paste("table against integrate, nu =", nu))
  }
})
