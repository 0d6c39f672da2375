# The posterior of the effects in the outcome's units and standardised by
# the series' marginal sd, for the "quadrature" method.
#
# The integration reports the standardised effects d = delta / sigma; the
# raw effect delta = d sigma needs the joint posterior of d and sigma, and
# the marginal-sd effect d sqrt(1 - theta^2) that of d and theta. Both come
# from the same model written in the prior variances g of the tested
# effects: given theta and g the posterior of the coefficients and sigma is
# normal-inverse-gamma,
#   beta_T | sigma, theta, g, y ~ N(m, sigma^2 K^-1),  K = A + diag(1 / g),
#   sigma^2 | theta, g, y ~ IG(nu / 2, S / 2),        nu = N - (flat columns),
# with A, b, C the forms of the tested columns and of y after the flat
# columns are projected out in the AR(1) precision P(theta), m = K^-1 b and
# S = C - b'K^-1 b. So each raw effect is Student t given (theta, g), and
# each standardised effect a sum of a normal and a scaled chi variable. The
# weights of (theta, g) are their prior densities times
#   det(P)^(1/2) det(F'PF)^(-1/2) det(I + diag(g) A)^(-1/2) S^(-nu / 2),
# integrated by the trapezoidal rule in logit(theta) and log(g) (for smooth
# integrands that fall fast at both ends its error falls exponentially with
# the step), the steps halved until the posterior means and sds of the
# effects change by less than `tol` of their sds.

# The weights and conditional posteriors at the nodes of the tensor grid of
# t = logit(theta) and u = log(g), one u per tested column (1 or 2): the
# library's native_effect_nodes() (quadrature/effect_nodes.cpp), with the
# forms of [F T y] in P(theta) from the kernel's AR(1) cross moments.

# Posterior means and sds of the raw and marginal-sd effects from nodes.
effect_moments <- function(nd) {
  w <- exp(nd$log_w - max(nd$log_w))
  w <- w / sum(w)
  nu <- nd$nu
  marg <- 1 - nd$theta2
  # E[1 / sigma] and E[1 / sigma^2] given (theta, g), times sqrt(S)
  inv_s <- exp(lgamma((nu + 1) / 2) - lgamma(nu / 2)) * sqrt(2)
  out <- NULL
  for (j in seq_len(ncol(nd$m))) {
    m <- nd$m[, j]
    raw2 <- m^2 + nd$S / (nu - 2) * nd$kinv[, j]
    d1 <- m * inv_s / sqrt(nd$S)
    d2 <- m^2 * nu / nd$S + nd$kinv[, j]
    e <- c(sum(w * m), sum(w * raw2), sum(w * sqrt(marg) * d1), sum(w * marg * d2),
           sum(w * d1), sum(w * d2))
    out <- rbind(out, c(raw_mean = e[1L], raw_sd = sqrt(max(e[2L] - e[1L]^2, 0)),
                        marg_mean = e[3L], marg_sd = sqrt(max(e[4L] - e[3L]^2, 0)),
                        d_mean = e[5L], d_sd = sqrt(max(e[6L] - e[5L]^2, 0))))
  }
  out
}

# Nodes and weights of the Gauss-Laguerre rule for the Gamma(alpha, 1)
# distribution (Golub-Welsch), weights summing to 1.
gamma_rule <- function(alpha, n = 24L) {
  i <- seq_len(n) - 1L
  J <- diag(2 * i + alpha)
  off <- sqrt(i[-1L] * (i[-1L] + alpha - 1))
  J[cbind(i[-1L], i[-1L] + 1L)] <- off
  J[cbind(i[-1L] + 1L, i[-1L])] <- off
  e <- eigen(J, symmetric = TRUE)
  w <- e$vectors[1L, ]^2
  list(x = e$values, w = w / sum(w))
}

# The 2.5% and 97.5% quantiles of the raw, the marginal-sd and the
# standardised effect j (rows raw, marg, d): the raw effect is t with nu
# degrees of freedom given (theta, g); the standardised d = c W + Z
# sqrt(kinv), W^2 = 2 X, X ~ Gamma(nu / 2) and c = m / sqrt(S), its
# conditional CDF by the Gauss-Laguerre rule in X; the marginal-sd effect is
# d sqrt(1 - theta^2). Each by Newton's steps in the library
# (native_effect_quantiles) from the normal quantile of the moments `mom`
# to 1e-8 of the sd.
effect_quantiles <- function(nd, j, mom, p = c(0.025, 0.975)) {
  w <- exp(nd$log_w - max(nd$log_w))
  keep <- w > 1e-14 * max(w)
  w <- w[keep] / sum(w[keep])
  m <- nd$m[keep, j]
  kinv <- nd$kinv[keep, j]
  S <- nd$S[keep]
  nu <- nd$nu
  # (12 points reach 1e-8 of the conditional CDFs from 20 degrees of
  # freedom on, where the chi is nearly normal; 24 below)
  rule <- gamma_rule(nu / 2, if (nu >= 20) 12L else 24L)
  solve <- function(kind, mean, sd, ...)
    native_effect_quantiles(kind, w, ..., p = p, start = mean + stats::qnorm(p) * sd,
                            step = sd, tol = 1e-8 * sd)
  c_ <- m / sqrt(S)
  s_ <- sqrt(kinv)
  rbind(raw = solve("t", mom[["raw_mean"]], mom[["raw_sd"]], loc = m,
                    scale = sqrt(S / nu * kinv), df = nu),
        marg = solve("chi", mom[["marg_mean"]], mom[["marg_sd"]], loc = c_, scale = s_,
                     factor = sqrt(1 - nd$theta2[keep]), rule = rule),
        d = solve("chi", mom[["d_mean"]], mom[["d_sd"]], loc = c_, scale = s_,
                  factor = rep(1, length(w)), rule = rule))
}

# The 2.5% and 97.5% quantiles of sigma (standardised units) from nodes:
# given (theta, g), 1 / sigma^2 ~ Gamma(nu / 2, rate S / 2).
sigma_quantiles <- function(nd, mean, sd, p = c(0.025, 0.975)) {
  w <- exp(nd$log_w - max(nd$log_w))
  keep <- w > 1e-14 * max(w)
  native_effect_quantiles("sigma", w[keep] / sum(w[keep]), nd$S[keep] / 2, df = nd$nu / 2,
                          p = p, start = pmax(mean + stats::qnorm(p) * sd, mean / 4),
                          step = sd, tol = 1e-8 * sd)
}

# The raw and marginal-sd effects of a quadrature fit as a data frame like
# posterior_table() (rows as effect_scales() names them), in the units of
# the outcome; attribute "check" has the posterior means and sds of the
# standardised effects on the same grid (to compare with the library's),
# attribute "flat" the posterior means of the flat coefficients in the
# outcome's units (the level model's mu0; the trend model's intercept and
# baseline slope per time unit at the phase boundary, beta0 and beta2).
quad_effect_scales <- function(x, tol = 1e-6, tol_q = 1e-5, posterior = FALSE) {
  st <- x$settings
  lay <- x$layout
  y <- lay$y
  N <- length(y)
  trend <- inherits(x, "quenby_trend")
  if (trend) {
    X <- x$design
    Fm <- X[, c(1L, 3L), drop = FALSE]
    Tm <- X[, c(2L, 4L), drop = FALSE]
    scales <- c(st$prior_scale, st$prior_scale_slope)
    rows <- c("level_change", "slope_change", "effect_level_marginal",
              "effect_slope_marginal")
  } else {
    Fm <- matrix(1, N, 1L)
    Tm <- cbind(contrast_of(lay$phase))
    scales <- st$prior_scale
    rows <- c("delta", "effect_marginal")
  }
  k <- ncol(Tm)
  nu <- N - ncol(Fm)
  if (nu <= 2) return(NULL)    # no posterior sd of the raw effect
  mt <- x$quadrature$moments
  th_raw <- c(mt[["theta"]], sqrt(max(mt[["theta2"]] - mt[["theta"]]^2, 0)))
  th <- c(mt[["theta"]], sqrt(max(mt[["theta2"]] - mt[["theta"]]^2, 1e-12)))
  th_mean <- min(max(th[1L], 1e-6), 1 - 1e-6)
  # Each axis in the coordinate v of a = centre + width sinh(v): near the
  # centre the step in v is one in a of `width`, and the exponentially
  # falling tails (of theta's prior at both ends, of the posterior of log g
  # above its peak) fall double exponentially in v, so few nodes cover them.
  # theta is centred at its posterior mean (logit), with its posterior width
  # from the library's moments; log g at the prior's mode, width 2.
  axes <- c(list(c(centre = stats::qlogis(th_mean),
                   width = min(2, max(th[2L] / (th_mean * (1 - th_mean)), 1e-3)),
                   lo = -40, hi = 40)),
            lapply(scales, function(r) c(centre = 2 * log(r), width = 2, lo = -40, hi = 80)))
  limits <- lapply(axes, function(a) asinh((c(a[["lo"]], a[["hi"]]) - a[["centre"]]) / a[["width"]]))
  nodes_at <- function(v) {
    val <- Map(function(vv, a) a[["centre"]] + a[["width"]] * sinh(vv), v, axes)
    jac <- Map(function(vv, a) log(a[["width"]]) + log(cosh(vv)), v, axes)
    nd <- native_effect_nodes(y, lay$units, Fm, Tm, val[[1L]], jac[[1L]], val[-1L], jac[-1L],
                              st$theta_shape, scales)
    nd$nu <- nu
    nd$t <- val[[1L]]
    nd$jt <- jac[[1L]]
    nd
  }
  # the region that holds the mass, from a coarse grid
  h <- rep(0.5, k + 1L)
  coarse <- lapply(limits, function(l) seq(l[1L], l[2L], by = 0.5))
  nd <- nodes_at(coarse)
  big <- nd$log_w > max(nd$log_w) - 40
  idx <- as.matrix(expand.grid(lapply(coarse, seq_along), KEEP.OUT.ATTRS = FALSE))
  box <- lapply(seq_len(k + 1L), function(j) {
    r <- range(idx[big, j]) + c(-1L, 1L)
    coarse[[j]][pmin(pmax(r, 1L), length(coarse[[j]]))]
  })
  axis <- function(j) seq(box[[j]][1L], box[[j]][2L], by = h[j])
  run <- function() {
    n <- nodes_at(lapply(seq_len(k + 1L), axis))
    list(nodes = n, mom = effect_moments(n))
  }
  cur <- run()
  # Halve the step of each axis in turn until halving it changes the means
  # and sds by less than `tol` of the sds. The quantiles (costlier per node)
  # are found on the grid of the coarsest steps whose halving changed them
  # by less than `tol_q`.
  done <- rep(FALSE, k + 1L)
  hq <- rep(NA_real_, k + 1L)
  cols <- c("raw_mean", "raw_sd", "marg_mean", "marg_sd")
  for (pass in 1:8) {
    change <- 0
    for (j in which(!done)) {
      h[j] <- h[j] / 2
      nxt <- run()
      d <- max(abs(nxt$mom[, cols] - cur$mom[, cols]) /
                 cur$mom[, c("raw_sd", "raw_sd", "marg_sd", "marg_sd")])
      cur <- nxt
      if (is.na(hq[j]) && d < tol_q) hq[j] <- 2 * h[j]
      done[j] <- d < tol
      change <- max(change, d)
    }
    if (all(done)) break
  }
  if (!all(done))
    warnf(paste("the effects in raw units changed by %s of their sd at the last halving",
                "of the integration steps (more than %s)"), format(change, digits = 2),
          format(tol))
  hq[is.na(hq)] <- h[is.na(hq)]
  h <- hq
  qnodes <- nodes_at(lapply(seq_len(k + 1L), axis))
  sc <- lay$scale
  qs <- lapply(seq_len(k), function(j) effect_quantiles(qnodes, j, cur$mom[j, ]))
  out <- lapply(seq_len(k), function(j) {
    mom <- cur$mom[j, ]
    q <- qs[[j]]
    rbind(c(mom[["raw_mean"]] * sc, mom[["raw_sd"]] * sc, q["raw", ] * sc),
          c(mom[["marg_mean"]], mom[["marg_sd"]], q["marg", ]))
  })
  tab <- do.call(rbind, out)
  tab <- tab[if (k == 1L) 1:2 else c(1L, 3L, 2L, 4L), , drop = FALSE]
  res <- data.frame(mean = tab[, 1L], sd = tab[, 2L], lower95 = tab[, 3L],
                    upper95 = tab[, 4L], row.names = rows)
  attr(res, "check") <- cur$mom[, c("d_mean", "d_sd"), drop = FALSE]
  w <- exp(cur$nodes$log_w - max(cur$nodes$log_w))
  flat <- colSums(w * cur$nodes$flat) / sum(w) * sc
  flat[1L] <- flat[1L] + lay$centre
  attr(res, "flat") <- stats::setNames(flat, if (trend) c("beta0", "beta2") else "mu0")
  attr(res, "change") <- change
  # The posterior table of the standardised effects, theta and sigma (as
  # quad_posterior() gives it): the means and sds the library integrated
  # with the Bayes factors, the 95% intervals from the nodes' conditional
  # distributions (theta's from its marginal density at the nodes of t).
  if (posterior) {
    mt <- x$quadrature$moments
    sdv <- function(a, b) sqrt(max(b - a^2, 0))
    eff <- if (trend) list(effect_level = c(mt[["d_level"]], sdv(mt[["d_level"]], mt[["d_level2"]])),
                           effect_slope = c(mt[["d_slope"]], sdv(mt[["d_slope"]], mt[["d_slope2"]])))
           else list(effect = c(mt[["d"]], sdv(mt[["d"]], mt[["d2"]])))
    sig <- c(mt[["sigma"]], sdv(mt[["sigma"]], mt[["sigma2"]]))
    # (t at an eighth of its step, a half for the trend model's larger grid:
    # theta's quantiles come from a spline through its log density at these
    # nodes)
    nd <- nodes_at(c(list(seq(box[[1L]][1L], box[[1L]][2L], by = h[1L] / if (k == 1L) 8 else 2)),
                     lapply(seq_len(k) + 1L, axis)))
    nt <- length(nd$t)
    # theta's density in s at the nodes of t: the weights summed over the
    # other axes, less the Jacobian of t's own map
    ws <- rowsum(exp(nd$log_w - max(nd$log_w)), rep_len(seq_len(nt), length(nd$log_w)),
                 reorder = FALSE)[, 1L] / exp(nd$jt)
    tg <- stats::plogis(nd$t)
    okt <- tg > 0 & tg < 1
    rows_p <- c(Map(function(ms, j) c(ms, qs[[j]]["d", ]), eff, seq_len(k)),
                list(theta = c(th_raw, theta_quantiles(tg[okt], (ws / (tg * (1 - tg)))[okt])),
                     sigma = c(sig, sigma_quantiles(qnodes, sig[1L], sig[2L])) * c(sc, sc, sc, sc)))
    post <- as.data.frame(do.call(rbind, rows_p))
    names(post) <- c("mean", "sd", "lower95", "upper95")
    attr(res, "posterior") <- post
  }
  res
}

# The summaries of a quadrature fit, computed once per fit: the posterior
# table (as quad_posterior()) and the effects in raw units and by the
# marginal sd (quad_effect_scales()), from one grid of nodes, kept in the
# fit's cache environment. NULL when the grid cannot give them (nu <= 2).
quad_summaries <- function(x) {
  cache <- x$cache
  if (is.environment(cache) && exists("summaries", envir = cache, inherits = FALSE))
    return(get("summaries", envir = cache))
  es <- quad_effect_scales(x, posterior = TRUE)
  out <- if (is.null(es)) NULL
         else list(posterior = attr(es, "posterior"),
                   effect_scales = structure(es, posterior = NULL))
  if (is.environment(cache)) assign("summaries", out, envir = cache)
  out
}
