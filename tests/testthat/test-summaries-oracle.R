# summary()'s intervals where the posterior is far from normal, against
# independent computations: the level model's by nested quadrature in the
# model's own parameters (theta, d, tau: fixtures/level-oracle.rds, made by
# fixtures/make-level-oracle.R), the trend model's by the conditional
# posteriors' own CDFs (R's pt(), and the noncentral t for the standardised
# effects) mixed over a fixed fine grid of the checked nodes.

test_that("summary()'s 95% intervals of a strong effect and of a series of four are the nested quadrature's", {
  ref <- readRDS(test_path("fixtures", "level-oracle.rds"))
  for (nm in names(ref)) {
    cs <- ref[[nm]]
    fit <- level_change_bf(cs$before, cs$after, prior_scale = cs$prior_scale,
                           theta_shape = cs$theta_shape, progress = FALSE)
    sm <- summary(fit)
    got <- rbind(sm$posterior[c("effect", "theta"), ],
                 sm$effect_scales[c("delta", "effect_marginal"), ])
    for (row in rownames(cs$quantiles))
      for (b in c("lower95", "upper95"))
        expect_lt(abs(got[row, b] - cs$quantiles[row, b]) / got[row, "sd"], 2e-4,
                  label = sprintf("%s, %s %s: %.8g against %.8g", nm, row, b, got[row, b],
                                  cs$quantiles[row, b]))
  }
})

# The trend model's posterior CDFs of the raw and standardised changes at v
# from the nodes on a fixed grid (steps 1/8 in the sinh-mapped axes over a
# box well beyond the mass): given (theta, g) the raw change is
# m + t_nu sqrt(S kinv / nu), the standardised one c W + Z sqrt(kinv) with W
# = sqrt(nu) chi_nu / sqrt(nu): P(Z + lambda chi_nu / sqrt(nu) <= v / s) is
# the upper tail at lambda of a noncentral t (nu, ncp v / s), lambda = c
# sqrt(nu) / s.
trend_node_cdfs <- function(fit, j) {
  lay <- fit$layout
  X <- fit$design
  st <- fit$settings
  nu <- length(lay$y) - 2
  mt <- fit$quadrature$moments
  th <- mt[["theta"]]
  w0 <- min(2, max(sqrt(mt[["theta2"]] - th^2) / (th * (1 - th)), 1e-3))
  v <- seq(-6, 6, by = 1 / 8)
  t <- qlogis(th) + w0 * sinh(v)
  jt <- log(w0) + log(cosh(v))
  r <- c(st$prior_scale, st$prior_scale_slope)
  vu <- seq(-4, 5, by = 1 / 8)
  u <- lapply(r, function(rr) 2 * log(rr) + 2 * sinh(vu))
  ju <- lapply(r, function(rr) log(2) + log(cosh(vu)))
  keep <- t > -40 & t < 40
  nd <- Quenby:::native_effect_nodes(lay$y, lay$units, X[, c(1, 3)], X[, c(2, 4)], t[keep],
                                     jt[keep], u, ju, st$theta_shape, r)
  w <- exp(nd$log_w - max(nd$log_w))
  big <- w > 1e-13 * max(w)
  w <- w[big] / sum(w[big])
  m <- nd$m[big, j]
  kinv <- nd$kinv[big, j]
  S <- nd$S[big]
  list(raw = function(q) sum(w * pt((q - m) / sqrt(S / nu * kinv), nu)),
       d = function(q) {
         lam <- m / sqrt(S) * sqrt(nu) / sqrt(kinv)
         ncp <- q / sqrt(kinv)
         # mirrored where lambda < 0: P(Z + lambda W <= c) = 1 - P(Z - lambda W <= -c)
         p <- ifelse(lam >= 0, pt(lam, nu, ncp, lower.tail = FALSE),
                     1 - pt(-lam, nu, -ncp, lower.tail = FALSE))
         sum(w * p)
       })
}

test_that("the trend model's intervals of the raw and standardised changes hold 2.5% beyond each end of the nodes' own CDFs", {
  set.seed(21)
  tt <- 1:14
  y <- 0.4 * tt * (tt > 7) + 3 * (tt > 7) + ar1_errors_times(tt, 0.3) * 0.5
  fit <- trend_change_bf(y[1:7], y[8:14], progress = FALSE)
  sm <- summary(fit)
  sc <- fit$layout$scale
  rows <- list(c(raw = "level_change", d = "effect_level"),
               c(raw = "slope_change", d = "effect_slope"))
  for (j in 1:2) {
    cdf <- trend_node_cdfs(fit, j)
    for (b in c("lower95", "upper95")) {
      want <- c(lower95 = 0.025, upper95 = 0.975)[[b]]
      expect_lt(abs(cdf$raw(sm$effect_scales[rows[[j]][["raw"]], b] / sc) - want), 2e-5,
                label = paste(rows[[j]][["raw"]], b))
      expect_lt(abs(cdf$d(sm$posterior[rows[[j]][["d"]], b]) - want), 2e-5,
                label = paste(rows[[j]][["d"]], b))
    }
  }
})
