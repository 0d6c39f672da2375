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

# The forms at the theta = plogis(t) nodes of the series y (standardised) at
# the time points `units`, with flat columns Fm and tested columns Tm: for
# every node the log determinant of P, of the flat columns' form F'PF, the
# Schur complement of F'PF in [F T y]'P[F T y] (tested columns and y), and
# the coefficients (F'PF)^-1 F'P [T y] of the tested columns and y on the
# flat ones.
ar1_node_forms <- function(y, units, Fm, Tm, t) {
  Z <- cbind(Fm, Tm, y)
  nf <- ncol(Fm)
  gaps <- diff(units)
  dZ <- Z[-1L, , drop = FALSE] - Z[-nrow(Z), , drop = FALSE]
  lapply(t, function(tt) {
    lt <- stats::plogis(tt, log.p = TRUE)            # log theta
    w0 <- -expm1(2 * lt)                             # 1 - theta^2
    a <- -expm1(gaps * lt)                           # 1 - theta^gap
    w <- w0 / -expm1(2 * gaps * lt)
    # z_k - phi z_(k-1) = dz_k + (1 - phi) z_(k-1): no cancellation near 1
    U <- rbind(sqrt(w0) * Z[1L, ], sqrt(w) * (dZ + a * Z[-nrow(Z), , drop = FALSE]))
    G <- crossprod(U)
    ff <- G[seq_len(nf), seq_len(nf), drop = FALSE]
    rest <- -seq_len(nf)
    ch <- chol(ff)
    H <- backsolve(ch, G[seq_len(nf), rest, drop = FALSE], transpose = TRUE)
    list(log_det = log(w0) + sum(log(w)), log_det_ff = 2 * sum(log(diag(ch))),
         schur = G[rest, rest, drop = FALSE] - crossprod(H), coef = backsolve(ch, H))
  })
}

# Weights and conditional posteriors on the tensor grid of t (logit theta)
# and u = log(g), one u per tested column (1 or 2), as vectors over the
# nodes. scales: the Cauchy scales of the standardised effects.
effect_nodes <- function(forms, t, u, nu, shape, scales, jac = NULL) {
  k <- length(u)
  idx <- as.matrix(expand.grid(lapply(c(list(t), u), seq_along), KEEP.OUT.ATTRS = FALSE))
  i <- idx[, 1L]
  lt <- stats::plogis(t, log.p = TRUE)
  l1t <- stats::plogis(-t, log.p = TRUE)
  # Beta prior of theta with the Jacobian theta (1 - theta) of t
  log_w <- (shape[1L] * lt + shape[2L] * l1t)[i]
  # the Jacobians of the axes' own coordinates, if they are mapped
  for (j in seq_along(jac)) log_w <- log_w + jac[[j]][idx[, j]]
  at <- function(field) vapply(forms, function(f) f[[field]], 0)[i]
  sch <- function(r, c) vapply(forms, function(f) f$schur[r, c], 0)[i]
  log_w <- log_w + 0.5 * at("log_det") - 0.5 * at("log_det_ff")
  uu <- vapply(seq_len(k), function(j) u[[j]][idx[, j + 1L]], numeric(nrow(idx)))
  uu <- matrix(uu, ncol = k)
  g <- exp(uu)
  # inverse-gamma(1/2, r^2 / 2) prior of g with the Jacobian g of u
  for (j in seq_len(k))
    log_w <- log_w - uu[, j] / 2 - scales[j]^2 / (2 * g[, j])
  C <- sch(k + 1L, k + 1L)
  if (k == 1L) {
    A <- sch(1L, 1L)
    b <- sch(1L, 2L)
    K <- A + 1 / g[, 1L]
    m <- cbind(b / K)
    kinv <- cbind(1 / K)
    S <- C - b * b / K
    log_w <- log_w - 0.5 * log1p(g[, 1L] * A)
  } else {
    A11 <- sch(1L, 1L)
    A12 <- sch(1L, 2L)
    A22 <- sch(2L, 2L)
    b1 <- sch(1L, 3L)
    b2 <- sch(2L, 3L)
    K11 <- A11 + 1 / g[, 1L]
    K22 <- A22 + 1 / g[, 2L]
    det <- K11 * K22 - A12^2
    kinv <- cbind(K22 / det, K11 / det)
    m <- cbind((K22 * b1 - A12 * b2) / det, (K11 * b2 - A12 * b1) / det)
    S <- C - (m[, 1L] * b1 + m[, 2L] * b2)
    # det(I + diag(g) A) = g1 g3 det(K)
    log_w <- log_w - 0.5 * (log(g[, 1L]) + log(g[, 2L]) + log(det))
  }
  log_w <- log_w - nu / 2 * log(S)
  # the flat coefficients' posterior means given (theta, g): those of y on
  # the flat columns less the tested columns' at their means m
  nf <- nrow(forms[[1L]]$coef)
  flat <- vapply(seq_len(nf), function(r) {
    cf <- function(c) vapply(forms, function(f) f$coef[r, c], 0)[i]
    cf(k + 1L) - rowSums(vapply(seq_len(k), function(j) cf(j) * m[, j], numeric(length(i))))
  }, numeric(length(i)))
  list(log_w = log_w, m = m, kinv = kinv, S = S, theta2 = exp(2 * lt)[i], nu = nu,
       flat = matrix(flat, ncol = nf))
}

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

# The p-quantile of a continuous distribution whose cdf(v) returns the CDF
# and the density at v: Newton's steps from `start`, kept inside the bracket
# the CDF values have set (bisecting it, or stepping out by `sd` while it is
# open on one side, where a step would leave it), until a step is below tol.
cdf_quantile <- function(cdf, p, start, sd, tol) {
  lo <- -Inf
  hi <- Inf
  v <- start
  for (i in 1:200) {
    cf <- cdf(v)
    if (cf[1L] < p) lo <- v else hi <- v
    nv <- v - (cf[1L] - p) / cf[2L]
    if (!is.finite(nv) || nv <= lo || nv >= hi)
      nv <- if (is.finite(lo) && is.finite(hi)) (lo + hi) / 2
            else if (is.finite(lo)) lo + sd else hi - sd
    if (abs(nv - v) < tol) return(nv)
    v <- nv
  }
  v
}

# The 2.5% and 97.5% quantiles of the raw and marginal-sd effect j: the raw
# effect is t with nu degrees of freedom given (theta, g); the standardised
# d = c W + Z sqrt(kinv), W^2 = 2 X, X ~ Gamma(nu / 2) and c = m / sqrt(S),
# its conditional CDF by the Gauss-Laguerre rule in X.
effect_quantiles <- function(nd, j, mom, p = c(0.025, 0.975)) {
  w <- exp(nd$log_w - max(nd$log_w))
  keep <- w > 1e-14 * max(w)
  w <- w[keep] / sum(w[keep])
  m <- nd$m[keep, j]
  kinv <- nd$kinv[keep, j]
  S <- nd$S[keep]
  nu <- nd$nu
  sc <- sqrt(S / nu * kinv)
  # each CDF with its density, for Newton's steps
  raw_cdf <- function(v) {
    z <- (v - m) / sc
    c(sum(w * stats::pt(z, nu)), sum(w * stats::dt(z, nu) / sc))
  }
  # (12 points reach 1e-8 of the conditional CDFs from 20 degrees of
  # freedom on, where the chi is nearly normal; 24 below)
  rule <- gamma_rule(nu / 2, if (nu >= 20) 12L else 24L)
  # the marginal-sd effect as a mixture of normals, one per node and point
  # of the rule: mean marg c W, sd marg sqrt(kinv); the lightest components,
  # together under 1e-12 of the mass (the rule's outer points weigh down to
  # 1e-30), are left out of its CDF
  marg <- sqrt(1 - nd$theta2[keep])
  cw <- outer(w, rule$w)
  o <- order(cw)
  use <- o[cumsum(cw[o]) > 1e-12]
  node <- (use - 1L) %% length(w) + 1L
  point <- (use - 1L) %/% length(w) + 1L
  mix_w <- cw[use]
  mix_mean <- marg[node] * m[node] / sqrt(S[node]) * sqrt(2 * rule$x[point])
  mix_sd <- marg[node] * sqrt(kinv[node])
  marg_cdf <- function(v) {
    z <- (v - mix_mean) / mix_sd
    c(sum(mix_w * stats::pnorm(z)), sum(mix_w * stats::dnorm(z) / mix_sd))
  }
  solve <- function(cdf, mean, sd) vapply(p, function(pp)
    cdf_quantile(cdf, pp, mean + stats::qnorm(pp) * sd, sd, 1e-8 * sd), 0)
  rbind(raw = solve(raw_cdf, mom[["raw_mean"]], mom[["raw_sd"]]),
        marg = solve(marg_cdf, mom[["marg_mean"]], mom[["marg_sd"]]))
}

# The raw and marginal-sd effects of a quadrature fit as a data frame like
# posterior_table() (rows as effect_scales() names them), in the units of
# the outcome; attribute "check" has the posterior means and sds of the
# standardised effects on the same grid (to compare with the library's),
# attribute "flat" the posterior means of the flat coefficients in the
# outcome's units (the level model's mu0; the trend model's intercept and
# baseline slope per time unit at the phase boundary, beta0 and beta2).
quad_effect_scales <- function(x, tol = 1e-6, tol_q = 1e-5) {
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
  forms_of <- function(t) ar1_node_forms(y, lay$units, Fm, Tm, t)
  nodes_at <- function(v) {
    val <- Map(function(vv, a) a[["centre"]] + a[["width"]] * sinh(vv), v, axes)
    jac <- Map(function(vv, a) log(a[["width"]]) + log(cosh(vv)), v, axes)
    effect_nodes(forms_of(val[[1L]]), val[[1L]], val[-1L], nu, st$theta_shape, scales, jac)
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
  out <- lapply(seq_len(k), function(j) {
    mom <- cur$mom[j, ]
    q <- effect_quantiles(qnodes, j, mom)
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
  res
}
