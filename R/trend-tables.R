# The trend model's common level and slope changes over several cases from
# tables of each case's log likelihood ratio
#   l_k(a, b) = log p(y_k | d_level = a, d_slope = b) - log p(y_k | 0, 0)
# (intercept, pre-phase slope, sigma and theta integrated out by the
# library, native_quad_common_trend_case). Three regions carry the three
# models' posteriors: a box in (d_level, d_slope) around the mode of the
# model with both effects, and the segments of the lines d_slope = 0 and
# d_level = 0 around the modes of the models with one effect. Every case is
# tabulated on the same tensor Chebyshev points of each region (one library
# call per case and degree), so that the tables add up to one table of
# sum_k l_k per region; the integrals of its exponential against the Cauchy
# priors are tensor Gauss-Legendre rules on the region, their order doubled
# until the log integral changes by less than the tolerance.

# Half-width of a region in sds of the normal approximation of its model's
# posterior: the log integrand falls by about W^2 / 2 = 32 there (checked:
# a region whose edge is not 20 below the peak is moved and widened once,
# then the analysis goes to the compiled integration).
tt_width <- 8
tt_edge_drop <- 20
# The Chebyshev degrees per dimension, doubled (the points nest) until the
# estimated error of the table of the higher degree (from the errors of the
# interpolants of the lower degrees at the new points, tt_tables()) is below
# the tolerance.
tt_degrees <- c(4L, 8L, 16L, 32L, 64L)
# Gauss-Legendre orders per dimension of the outer rules.
tt_orders <- c(24L, 48L, 96L, 192L)

# Gauss-Legendre nodes and weights on [-1, 1] (Golub-Welsch).
gauss_legendre <- function(n) {
  k <- seq_len(n - 1L)
  b <- k / sqrt(4 * k^2 - 1)
  J <- matrix(0, n, n)
  J[cbind(k, k + 1L)] <- b
  J[cbind(k + 1L, k)] <- b
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(x = e$values[o], w = 2 * e$vectors[1L, o]^2)
}

# A first normal approximation of case k's l_k: the least-squares estimate
# of the standardised effects (AR(1) ignored) and S, the Gram matrix of the
# tested columns with the flat ones projected out (the curvature of l_k in
# d at fixed sigma).
tt_case_start <- function(y, X) {
  qf <- qr(X[, c(1L, 3L)])
  Xr <- qr.resid(qf, X[, c(2L, 4L)])
  yr <- qr.resid(qf, y)
  S <- crossprod(Xr)
  b <- tryCatch(solve(S, crossprod(Xr, yr)), error = function(e) c(0, 0))
  sig <- sqrt(max(sum((yr - Xr %*% b)^2) / max(length(y) - 4, 1), 1e-12))
  list(m = as.vector(b) / sig, S = S)
}

# The regions of the three models from normal approximations of the cases
# (m_k, S_k): centre and half-widths; `free` the model's free effects
# (1 level, 2 slope).
tt_region <- function(starts, r, free, centre = NULL, sd = NULL) {
  if (is.null(centre)) {
    H <- Reduce(`+`, lapply(starts, `[[`, "S")) + diag(2 / r^2)
    u <- Reduce(`+`, lapply(starts, function(s) s$S %*% s$m))
    Hf <- H[free, free, drop = FALSE]
    centre <- c(0, 0)
    centre[free] <- solve(Hf, u[free])
    sd <- c(0, 0)
    sd[free] <- sqrt(diag(solve(Hf)))
  }
  list(free = free, centre = centre, half = tt_width * sd)
}

# Newton's method for the modes of the three models' posteriors (the sum of
# the cases' l_k and the log priors of the free effects), from the regions'
# normal approximations: per step one library call per case at a stencil
# of one sd around each centre (six points in the plane, three on each
# line), the gradient and Hessian of the sum from its quadratic fit, steps
# of at most 3 sds, until a step is below a twentieth of an sd (at most 6
# steps). Returns the regions around the modes, their widths from the
# Hessians there.
tt_locate <- function(cases, regions, r, theta_shape, tol) {
  for (it in 1:6) {
    sd <- lapply(regions, function(reg) reg$half / tt_width)
    st <- Map(function(reg, h) {
      c0 <- reg$centre
      if (length(reg$free) == 2L)
        rbind(c0, c0 + c(h[1L], 0), c0 - c(h[1L], 0), c0 + c(0, h[2L]), c0 - c(0, h[2L]),
              c0 + h)
      else {
        e <- c(0, 0)
        e[reg$free] <- h[reg$free]
        rbind(c0, c0 + e, c0 - e)
      }
    }, regions, sd)
    P <- do.call(rbind, st)
    tot <- numeric(nrow(P))
    for (cs in cases)
      tot <- tot + native_quad_common_trend_case(cs$y, cs$units, cs$X, P, theta_shape,
                                                 tol)$log_p
    idx <- split(seq_len(nrow(P)), rep(seq_along(st), vapply(st, nrow, 0L)))
    moved <- FALSE
    regions <- Map(function(reg, h, i) {
      fr <- reg$free
      f <- tot[i] + vapply(i, function(k)
        sum(stats::dcauchy(P[k, fr], 0, r[fr], log = TRUE)), 0)
      if (length(fr) == 2L) {
        g <- c(f[2L] - f[3L], f[4L] - f[5L]) / (2 * h)
        H11 <- (f[2L] - 2 * f[1L] + f[3L]) / h[1L]^2
        H33 <- (f[4L] - 2 * f[1L] + f[5L]) / h[2L]^2
        H13 <- (f[6L] - f[2L] - f[4L] + f[1L]) / (h[1L] * h[2L])
        H <- matrix(c(H11, H13, H13, H33), 2L)
      } else {
        hh <- h[fr]
        g <- (f[2L] - f[3L]) / (2 * hh)
        H <- matrix((f[2L] - 2 * f[1L] + f[3L]) / hh^2)
      }
      ev <- eigen(H, symmetric = TRUE, only.values = TRUE)$values
      if (!all(is.finite(ev)) || any(ev >= 0)) return(reg)   # keep the region
      V <- solve(-H)
      step <- as.vector(V %*% g)
      s_new <- sqrt(diag(V))
      big <- max(abs(step) / (3 * s_new))
      if (big > 1) step <- step / big
      if (any(abs(step) > s_new / 20)) moved <<- TRUE
      c_new <- reg$centre
      c_new[fr] <- c_new[fr] + step
      sd_new <- c(0, 0)
      sd_new[fr] <- s_new
      tt_region(NULL, r, fr, centre = c_new, sd = sd_new)
    }, regions, sd, idx)
    if (!moved) break
  }
  regions
}

# The points of a region at Chebyshev degree n, in the order of its table:
# a tensor grid (d_level fastest) or a segment.
tt_points <- function(reg, n) {
  u <- cheb_points(n)
  axis <- function(j) reg$centre[j] + reg$half[j] * u
  if (length(reg$free) == 2L) return(as.matrix(expand.grid(axis(1L), axis(2L))))
  P <- matrix(0, n + 1L, 2L)
  P[, reg$free] <- axis(reg$free)
  P
}

# Where the points of degree 2n that are not points of degree n sit in the
# table of degree 2n (logical, in table order).
tt_new <- function(reg, n) {
  old <- seq_len(2L * n + 1L) %% 2L == 1L
  if (length(reg$free) == 2L) !outer(old, old, `&`) else !old
}

# The interpolation matrix from the Chebyshev points of degree n to those
# of degree 2n, made once per degree in a session.
tt_refine_cache <- new.env(parent = emptyenv())
tt_refine_matrix <- function(n) {
  key <- as.character(n)
  B <- tt_refine_cache[[key]]
  if (is.null(B)) B <- tt_refine_cache[[key]] <- cheb_matrix(n, cheb_points(2L * n))
  B
}

# The interpolant of a table of degree n (values in table order) at the
# points of degree 2n.
tt_refine <- function(reg, n, f) {
  B <- tt_refine_matrix(n)
  if (length(reg$free) == 2L) as.vector(B %*% matrix(f, n + 1L) %*% t(B))
  else as.vector(B %*% f)
}

# The cases' tables on the regions: per region the sum over the cases of
# the tables (each case at the degree it needed, all brought to the highest
# one) and the sum of the cases' error estimates (interpolant and library);
# NULL when a case's table does not meet the tolerance at the last degree.
tt_tables <- function(cases, regions, theta_shape, tol) {
  nreg <- length(regions)
  sums <- vector("list", nreg)
  err <- numeric(nreg)
  degree <- integer(nreg)
  for (cs in cases) {
    # the library's values to a tenth of the tolerance: the interpolant
    # amplifies their errors (by its Lebesgue constant, some 3 at degree 16
    # in two dimensions), and the checks must see the interpolant's own
    lp <- function(P) native_quad_common_trend_case(cs$y, cs$units, cs$X, P, theta_shape,
                                                    max(tol / 10, 1e-11))
    n <- tt_degrees[1L]
    pts <- lapply(regions, tt_points, n = n)
    q <- lp(do.call(rbind, c(list(c(0, 0)), pts)))
    if (!q$converged) return(NULL)
    p0 <- q$log_p[1L]
    lib <- max(q$rel_error)
    sizes <- vapply(pts, nrow, 0L)
    f <- split(q$log_p[-1L] - p0, rep(seq_len(nreg), sizes))
    done <- rep(FALSE, nreg)
    cerr <- numeric(nreg)
    eprev <- rep(NA_real_, nreg)
    for (n2 in tt_degrees[-1L]) {
      todo <- which(!done)
      fine <- lapply(todo, function(j) tt_refine(regions[[j]], n, f[[j]]))
      newp <- lapply(todo, function(j) tt_points(regions[[j]], n2)[tt_new(regions[[j]], n), ,
                                                                    drop = FALSE])
      q <- lp(do.call(rbind, newp))
      if (!q$converged) return(NULL)
      lib <- max(lib, q$rel_error)
      vals <- split(q$log_p - p0, rep(seq_along(todo), vapply(newp, nrow, 0L)))
      for (i in seq_along(todo)) {
        j <- todo[i]
        isnew <- tt_new(regions[[j]], n)
        e <- max(abs(fine[[i]][isnew] - vals[[i]]))
        full <- fine[[i]]
        full[isnew] <- vals[[i]]
        full[!isnew] <- f[[j]]
        f[[j]] <- full
        # the error of the table of degree 2n: e_n^2 / e_(n/2) while the
        # errors fall (that of Chebyshev interpolation of an analytic
        # function falls geometrically with the degree), else e_n
        cerr[j] <- if (is.na(eprev[j]) || e >= eprev[j]) e else e^2 / eprev[j]
        eprev[j] <- e
        # (the library's own errors, counted apart, are in e as well)
        done[j] <- cerr[j] < tol + 2 * lib
      }
      n <- n2
      if (all(done)) break
    }
    if (!all(done)) return(NULL)
    for (j in seq_len(nreg)) {
      deg <- as.integer(round(if (length(regions[[j]]$free) == 2L) sqrt(length(f[[j]])) - 1
                              else length(f[[j]]) - 1))
      sums[[j]] <- tt_add(sums[[j]], f[[j]], regions[[j]], deg)
      err[j] <- err[j] + cerr[j] + 2 * lib
    }
  }
  list(sums = lapply(sums, `[[`, "f"), degrees = vapply(sums, `[[`, 0, "n"), error = err)
}

# Adds a table of degree n to a running sum (list(f, n)), the lower degree
# brought to the higher by its interpolant at the nested points.
tt_add <- function(acc, f, reg, n) {
  if (is.null(acc)) return(list(f = f, n = n))
  while (acc$n < n) { acc$f <- tt_refine(reg, acc$n, acc$f); acc$n <- 2L * acc$n }
  while (n < acc$n) { f <- tt_refine(reg, n, f); n <- 2L * n }
  acc$f <- acc$f + f
  acc
}

# The log integrand of a region's model on its Gauss-Legendre grid of order
# m: the sum table's interpolant plus the log Cauchy densities of the free
# effects; with the grid's axes and log weights (Jacobian included).
tt_grid <- function(reg, sumf, n, m, r) {
  g <- gauss_legendre(m)
  B <- cheb_matrix(n, g$x)
  ax <- lapply(reg$free, function(j) reg$centre[j] + reg$half[j] * g$x)
  lw <- lapply(reg$free, function(j) log(g$w * reg$half[j]))
  lpri <- Map(function(x, j) stats::dcauchy(x, 0, r[j], log = TRUE), ax, reg$free)
  if (length(reg$free) == 2L) {
    L <- B %*% matrix(sumf, n + 1L) %*% t(B) + outer(lpri[[1L]], lpri[[2L]], `+`)
    LW <- outer(lw[[1L]], lw[[2L]], `+`)
  } else {
    L <- as.vector(B %*% sumf) + lpri[[1L]]
    LW <- lw[[1L]]
  }
  list(L = L, LW = LW, axes = ax, lw = lw)
}

# The log integral of a region's model, the order doubled until it changes
# by less than tol; with the last grid.
tt_integral <- function(reg, sumf, n, r, tol) {
  prev <- NULL
  for (m in tt_orders) {
    gr <- tt_grid(reg, sumf, n, m, r)
    v <- log_sum_exp(gr$L + gr$LW)
    if (!is.null(prev) && abs(v - prev) < tol) break
    prev <- v
  }
  gr$log <- v
  gr$error <- if (is.null(prev)) Inf else abs(v - prev)
  gr
}

# The largest log integrand on the edges of a region's table (its
# interpolant on a fine grid of the edges), less its peak on the grid.
tt_edge <- function(reg, sumf, n, r, gr) {
  u <- c(-1, 1)
  B <- cheb_matrix(n, seq(-1, 1, length.out = 101L))
  E <- cheb_matrix(n, u)
  pri <- function(j, x) stats::dcauchy(reg$centre[j] + reg$half[j] * x, 0, r[j], log = TRUE)
  xs <- seq(-1, 1, length.out = 101L)
  if (length(reg$free) == 2L) {
    Fm <- matrix(sumf, n + 1L)
    e1 <- E %*% Fm %*% t(B) + outer(pri(1L, u), pri(2L, xs), `+`)
    e2 <- B %*% Fm %*% t(E) + outer(pri(1L, xs), pri(2L, u), `+`)
    top <- max(e1, e2)
  } else {
    top <- max(as.vector(E %*% sumf) + pri(reg$free, u))
  }
  top - max(gr$L)
}

# The common effects from the tables (the same list as common_trend_effects()),
# or NULL where the tables cannot carry them (a table that does not meet the
# tolerance, or a posterior that reaches the edge of its region after one
# move): the caller then uses the compiled integration.
common_trend_tables <- function(series, settings, lays = lapply(series, quad_layout)) {
  if (any(vapply(lays, function(l) length(l$y) < 5L, NA)))
    stop("the trend model needs at least 5 observed values in every case", call. = FALSE)
  cases <- Map(function(l, s) list(y = l$y, units = l$units,
                                   X = trend_design(l$phase, l$units, s$boundary)),
               lays, series)
  r <- c(settings$prior_scale, settings$prior_scale_slope)
  tol <- max(min(settings$rel_tol, 1e-6), 1e-10)
  starts <- lapply(cases, function(cs) tt_case_start(cs$y, cs$X))
  regions <- list(full = tt_region(starts, r, 1:2), level = tt_region(starts, r, 1L),
                  slope = tt_region(starts, r, 2L))
  regions <- tt_locate(cases, regions, r, settings$theta_shape, tol)
  for (attempt in 1:2) {
    tabs <- tt_tables(cases, regions, settings$theta_shape, tol)
    if (is.null(tabs)) return(NULL)
    ints <- Map(function(reg, f, n) tt_integral(reg, f, n, r, settings$rel_tol),
                regions, tabs$sums, tabs$degrees)
    drops <- unlist(Map(function(reg, f, n, gr) tt_edge(reg, f, n, r, gr),
                        regions, tabs$sums, tabs$degrees, ints))
    if (all(drops < -tt_edge_drop)) break
    if (attempt == 2L) return(NULL)
    # move each region to its posterior's mean and widen it by its sd
    regions <- Map(function(reg, gr) {
      moments <- tt_moments(reg, gr)
      c_new <- reg$centre
      sd_new <- c(0, 0)
      c_new[reg$free] <- moments$mean
      sd_new[reg$free] <- 1.5 * moments$sd
      tt_region(NULL, r, reg$free, centre = c_new, sd = sd_new)
    }, regions, ints)
  }
  full <- ints$full
  mo <- tt_moments(regions$full, full)
  ml <- c(full = full$log, level_only = ints$level$log, slope_only = ints$slope$log)
  e <- c(full = full$error, level_only = ints$level$error, slope_only = ints$slope$error) +
    tabs$error
  common_trend_result(ml, e, mo$mean, mo$sd, mo$density, mo$correlation,
                      stats::setNames(regions$full$centre, c("d_level", "d_slope")), "tables")
}

# Posterior mean, sd (and for two effects the correlation and the marginal
# log densities at the grid's axes) of a region's model from its grid.
tt_moments <- function(reg, gr) {
  LW <- gr$L + gr$LW - gr$log
  W <- exp(LW)
  if (length(reg$free) == 1L) {
    x <- gr$axes[[1L]]
    mn <- sum(W * x)
    return(list(mean = mn, sd = sqrt(max(sum(W * (x - mn)^2), 0))))
  }
  x1 <- gr$axes[[1L]]
  x3 <- gr$axes[[2L]]
  p1 <- rowSums(W)
  p3 <- colSums(W)
  m1 <- sum(p1 * x1)
  m3 <- sum(p3 * x3)
  s1 <- sqrt(max(sum(p1 * (x1 - m1)^2), 0))
  s3 <- sqrt(max(sum(p3 * (x3 - m3)^2), 0))
  cov <- sum(W * outer(x1 - m1, x3 - m3))
  # the marginal log density at a node of one axis: the rule's sum over the
  # other axis (its own weight taken off again)
  list(mean = c(m1, m3), sd = c(s1, s3), correlation = cov / (s1 * s3),
       density = list(list(x = x1, log_density = row_log_sum_exp(LW) - gr$lw[[1L]]),
                      list(x = x3, log_density = row_log_sum_exp(t(LW)) - gr$lw[[2L]])))
}
