# The level model across several cases with a random effect: case i keeps
# its own flat level, 1 / sigma^2 prior and Beta autocorrelation; its
# standardised effect is d_i ~ N(mu, tau^2), mu ~ Cauchy(0, r) and
# tau ~ half-Cauchy(0, s). tau = 0 is the common-effect model.
#
# Route: each case's log likelihood ratio l_i(d) = log p(y_i | d) -
# log p(y_i | 0) (level, sigma and theta integrated out by the library) is
# tabulated once, by a few vectorised library calls per case at nested
# Chebyshev points around its peak; every integral below reads the tables.
# The integral over d_i given (mu, tau) (compiled: native_random_inner) and
# those over mu and log tau are trapezoidal rules in sinh-mapped variables
# centred on normal approximations. For integrands analytic in a strip
# around the real axis, as these are, the trapezoidal rule's error falls
# exponentially as the step shrinks; the outer steps are halved until the
# error estimate of halving() is below the tolerance.

# The half-width of a case's table, in units of the case's own posterior sd
# of d (from the curvature at the peak): log p(y | d) is 15 to 35 units below
# its peak there (series of 6 to 200 sessions); beyond it the table goes on
# as a parabola, whose error is then a share of under exp(-15) of what the
# integrals take from there. The Chebyshev degrees of a table, doubled (the
# points nest) until the estimated error of the interpolant is below the
# tolerance (case_tables()).
re_table_width <- 6
re_table_degrees <- c(16L, 32L, 64L, 128L, 256L)

# Chebyshev points of the second kind on [-1, 1], n + 1 of them.
cheb_points <- function(n) cos(pi * (0:n) / n)

# The barycentric interpolation matrix from the n + 1 Chebyshev points to
# the points u (all in [-1, 1]): values at u = B %*% values at the nodes.
cheb_matrix <- function(n, u) {
  xn <- cheb_points(n)
  w <- (-1)^(0:n)
  w[c(1L, n + 1L)] <- w[c(1L, n + 1L)] / 2
  D <- outer(u, xn, "-")
  hit <- D == 0
  D[hit] <- 1
  W <- sweep(1 / D, 2L, w, "*")
  W[hit] <- 0
  B <- W / rowSums(W)
  rows <- which(rowSums(hit) > 0)
  if (length(rows)) {
    B[rows, ] <- 0
    B[cbind(rows, max.col(hit[rows, , drop = FALSE]))] <- 1
  }
  B
}

# The fine grid each case's table is read from: the interpolant's values at
# re_fine_points equally spaced points of [-1, 1] (step 1/800 of the range:
# local cubic interpolation there errs by under 1e-10 of the table's values).
re_fine_points <- 1601L

# Tables of l_i(d) for the cases' series: per case the centre m and width sd
# of its normal approximation (peak and curvature), the values on the fine
# grid of [m - W sd, m + W sd], the slopes at the two ends (the log
# likelihood continues beyond them as a parabola of curvature -1 / sd^2),
# and the table's error in l: the library's bound plus the interpolant's
# estimated error (the largest difference e_n between the interpolant of
# degree n and the library's values at the new points of degree 2n, and
# for the interpolant of degree 2n converged_error(e_n, e_(n/2)): the error
# of Chebyshev interpolation of an analytic function falls geometrically
# with the degree).
case_tables <- function(series, settings, lays = lapply(series, quad_layout)) {
  tol <- max(min(settings$rel_tol, 1e-6), 1e-10)
  W <- re_table_width
  pilot <- cheb_points(8L)
  fine <- seq(-1, 1, length.out = re_fine_points)
  # the interpolation matrices, which depend on the degrees only
  pilot_grid <- seq(-1, 1, length.out = 241L)
  pilot_matrix <- cheb_matrix(8L, pilot_grid)
  degrees <- re_table_degrees
  check_matrix <- stats::setNames(lapply(degrees[-length(degrees)], function(n)
    cheb_matrix(n, cheb_points(2L * n)[seq(2L, 2L * n, by = 2L)])),
    degrees[-length(degrees)])
  fine_cache <- list()
  fine_matrix <- function(n) {
    key <- as.character(n)
    if (is.null(fine_cache[[key]])) fine_cache[[key]] <<- cheb_matrix(n, fine)
    fine_cache[[key]]
  }
  one <- function(l) {
    x <- contrast_of(l$phase)
    lp <- function(d) native_quad_common_table(l$y, l$units, x, d, settings$theta_shape, tol)
    # a first centre and width from the phase means and the pooled sd
    y <- l$y
    a <- y[l$phase == 0L]
    b <- y[l$phase == 1L]
    s0 <- sqrt((sum((a - mean(a))^2) + sum((b - mean(b))^2)) / max(length(y) - 2, 1))
    if (!is.finite(s0) || s0 <= 0) s0 <- stats::sd(y)
    m0 <- (mean(b) - mean(a)) / s0
    w0 <- 1.5 * sqrt(1 / length(a) + 1 / length(b))
    # the peak of a degree-8 interpolant over m0 +- 12 w0, refined
    q0 <- lp(c(0, m0 + 12 * w0 * pilot))
    p0 <- q0$log_p[1L]
    grid <- m0 + 12 * w0 * pilot_grid
    g <- as.vector(pilot_matrix %*% (q0$log_p[-1L] - p0))
    j <- which.max(g)
    m <- grid[j]
    h <- grid[2L] - grid[1L]
    sd <- w0
    if (j > 1L && j < length(grid)) {
      curv <- (g[j - 1L] - 2 * g[j] + g[j + 1L]) / h^2
      if (curv < 0) {
        m <- m - (g[j + 1L] - g[j - 1L]) / (2 * h) / curv
        # the width from the pilot's curvature at its peak (it sets the
        # table's range; the table's own checks set its accuracy)
        sd <- 1 / sqrt(-curv)
      }
    }
    # the table: Chebyshev points of growing degree, each interpolant
    # checked at the next degree's new points; the error of the last one
    # from the last two checks (converged_error(): doubling the degree about
    # squares the error of an analytic function's interpolant)
    n <- re_table_degrees[1L]
    q <- lp(m + W * sd * cheb_points(n))
    f <- q$log_p - p0
    lib_err <- max(q$rel_error)
    ok <- q$converged
    e_prev <- NA_real_
    for (n2 in re_table_degrees[-1L]) {
      new <- cheb_points(n2)[seq(2L, n2, by = 2L)]
      q2 <- lp(m + W * sd * new)
      f2 <- q2$log_p - p0
      e_n <- max(abs(as.vector(check_matrix[[as.character(n)]] %*% f) - f2))
      lib_err <- max(lib_err, q2$rel_error)
      ok <- ok && q2$converged
      both <- numeric(n2 + 1L)
      both[seq(1L, n2 + 1L, by = 2L)] <- f
      both[seq(2L, n2, by = 2L)] <- f2
      f <- both
      n <- n2
      cheb_err <- converged_error(e_n, e_prev)
      # (the checks see the library's errors too: below tol plus twice
      # them, which the table's error counts apart, the table is done)
      if (!is.na(e_prev) && cheb_err < tol + 2 * lib_err) break
      e_prev <- e_n
    }
    vals <- as.vector(fine_matrix(n) %*% f)
    ends <- c(vals[2L] - vals[1L], vals[re_fine_points] - vals[re_fine_points - 1L]) /
      (2 / (re_fine_points - 1L)) / (W * sd)
    list(m = m, sd = sd, values = vals, slopes = ends,
         error = cheb_err + 2 * max(lib_err, q0$rel_error[1L]), degree = n,
         converged = ok && cheb_err < tol + 2 * lib_err && q0$converged)
  }
  tabs <- lapply(unname(lays), one)
  list(m = vapply(tabs, `[[`, 0, "m"), sd = vapply(tabs, `[[`, 0, "sd"),
       values = vapply(tabs, `[[`, numeric(re_fine_points), "values"),
       slopes = t(vapply(tabs, `[[`, numeric(2L), "slopes")),
       error = vapply(tabs, `[[`, 0, "error"), degree = vapply(tabs, `[[`, 0, "degree"),
       converged = all(vapply(tabs, `[[`, NA, "converged")), width = W)
}

# Each case's own posterior of d (its Cauchy(0, r) prior, no pooling across
# cases) from its table: a k x 4 matrix of the mean, sd and 95% interval.
# The density on the table's fine grid (step 12 / 1600 of the case's sd;
# beyond the table, where l_i has fallen by 15 or more, it carries under
# e^-15) by the trapezoidal rule, the quantiles from its cumulative sums,
# linear between grid points (the CDF's curvature over a step moves them by
# under 1e-5 sd).
case_own_posterior <- function(tab, r) {
  G <- nrow(tab$values)
  u <- seq(-1, 1, length.out = G)
  out <- t(vapply(seq_along(tab$m), function(i) {
    d <- tab$m[i] + tab$width * tab$sd[i] * u
    lf <- tab$values[, i] + stats::dcauchy(d, 0, r, log = TRUE)
    w <- exp(lf - max(lf))
    w[c(1L, G)] <- w[c(1L, G)] / 2
    mn <- sum(w * d) / sum(w)
    cdf <- c(0, cumsum((w[-1L] + w[-G]) / 2))
    cdf <- cdf / cdf[G]
    q <- stats::approx(cdf, d, c(0.025, 0.975), ties = "ordered")$y
    c(mean = mn, sd = sqrt(max(sum(w * (d - mn)^2) / sum(w), 0)), lower95 = q[1L],
      upper95 = q[2L])
  }, numeric(4)))
  out
}

# Nodes and log weights of the trapezoidal rule of step h in v on
# [-V, V] for x = centre + width * sinh(v).
sinh_rule <- function(centre, width, h, V) {
  v <- seq(0, V, by = h)
  v <- c(-rev(v[-1L]), v)
  list(x = centre + width * sinh(v), log_w = log(h * width * cosh(v)), v = v)
}

log_sum_exp <- function(v) {
  top <- max(v)
  if (!is.finite(top)) return(top)
  top + log(sum(exp(v - top)))
}

# Row-wise log(sum(exp())) of a matrix.
row_log_sum_exp <- function(M) {
  top <- M[, 1L]
  for (j in seq_len(ncol(M))[-1L]) top <- pmax(top, M[, j])
  top[!is.finite(top)] <- 0
  top + log(rowSums(exp(M - top)))
}

# The inner rule over d_i (native_random_inner, quadrature/random_effects.cpp):
# d = c + w sinh(v) on |v| <= re_inner_span around the product of the case's
# normal approximation and N(mu, tau^2), so that the integral tends
# smoothly to exp(l_i(mu)) as tau -> 0. The sum over the cases of the inner
# log integrals at the nodes (mu, tau):
sum_inner <- function(tab, mu, tau, h = re_inner_step)
  native_random_inner(tab, mu, tau, h, re_inner_span)

# The half-width of the inner rule in v: sinh(3.5) = 16.5 sds of the
# product of normals, where its density is below exp(-130).
re_inner_span <- 3.5

log_half_cauchy <- function(tau, s) log(2) + stats::dcauchy(tau, 0, s, log = TRUE)

# The error of the last of a sequence of rules that converge geometrically
# (a trapezoidal rule whose step is halved, a Chebyshev interpolant whose
# degree is doubled), from the last two changes c1 and c2 (c2 the last):
# 10 c2^2 / c1, Bailey's estimate with the safety factor of the
# double-exponential rules of one case (rules.h), between 1e-2 c2 and c2;
# c2 itself while the changes do not fall (or with one change only).
converged_error <- function(c2, c1) {
  if (is.na(c1) || c2 >= c1) return(c2)
  min(c2, max(10 * c2^2 / c1, 1e-2 * c2))
}

# A trapezoidal rule in sinh-mapped variables, its step halved from 1 (at
# most to 1/32) until its error estimate is below tol. The error of such a
# rule falls exponentially as 1/h grows, so that halving the step about
# squares it: with the last two changes c1 (from h to h/2) and c2 (from h/2
# to h/4) the error of the rule of step h/4 is converged_error(c2, c1).
# `value(h, prev)` returns the log integral of step h (`prev`: the result of
# the step before, NULL at first); returns the last value with its error
# estimate and step.
halving <- function(value, tol, h0 = 1, h_min = 1 / 32) {
  h <- h0
  prev <- value(h, NULL)
  c1 <- NA_real_
  repeat {
    h <- h / 2
    cur <- value(h, prev)
    c2 <- abs(cur$log - prev$log)
    err <- converged_error(c2, c1)
    if ((!is.na(c1) && err < tol) || c2 == 0 || h <= h_min) break
    prev <- cur
    c1 <- c2
  }
  cur$error <- err
  cur$h <- h
  cur$converged <- err < tol
  cur
}

# The step of the inner rule over d_i: against the rule of half the step it
# changes the inner log integrals by under 1e-7 (cases of 10 to 60 sessions,
# tau from 0.01 to 3 case sds); the fit estimates what is left at the
# posterior's nodes (re_posterior).
re_inner_step <- 0.25

# The normal approximation of the random-effects posterior over (mu,
# log tau): each case's l_i as N(m_i, sd_i^2), so that d_i's marginal given
# (mu, tau) is N(m_i; mu, sd_i^2 + tau^2). Returns the mode and the widths
# of the rules (from the inverse Hessian), for mu free or fixed at 0.
re_centre <- function(tab, r, s, mu_fixed = NULL) {
  lg <- function(p) {
    mu <- if (is.null(mu_fixed)) p[1L] else mu_fixed
    ls <- p[length(p)]
    tau <- exp(ls)
    (if (is.null(mu_fixed)) stats::dcauchy(mu, 0, r, log = TRUE) else 0) +
      log_half_cauchy(tau, s) + ls +
      sum(stats::dnorm(tab$m, mu, sqrt(tab$sd^2 + tau^2), log = TRUE))
  }
  wts <- 1 / tab$sd^2
  mu0 <- sum(wts * tab$m) / sum(wts)
  spread <- sqrt(max(sum(wts * (tab$m - mu0)^2) / sum(wts), min(tab$sd^2) / 100))
  start <- c(if (is.null(mu_fixed)) mu0, log(min(spread, 10 * s)))
  opt <- stats::optim(start, function(p) -lg(p), method = "BFGS",
                      control = list(reltol = 1e-10))
  H <- stats::optimHess(opt$par, function(p) -lg(p))
  V <- tryCatch(solve(H), error = function(e) diag(1, length(start)))
  wd <- sqrt(pmax(diag(V), 1e-8))
  if (any(!is.finite(wd))) wd[!is.finite(wd)] <- 1
  list(par = opt$par, width = wd)
}

# The outer trapezoidal rule of step h over log tau (and mu), on
# sinh-mapped axes around `centre`: `lf(mu, tau)` is the log integrand
# before the Jacobian. The axes reach |v| <= V, V grown by 2 until the
# nodes at the ends carry under exp(-25) of the integral; from the rule of
# the step before (`prev`) only the box of nodes within exp(-40) of its
# largest value, widened by one of its steps, is evaluated (the others are
# -Inf: together they carry under 1e-14 of the integral).
re_grid_value <- function(lf, centre, h, prev = NULL, mu_fixed = NULL, V0 = 5) {
  V <- if (is.null(prev)) V0 else prev$V
  np <- length(centre$par)
  box <- function(v, keep, hp) if (is.null(keep)) rep(TRUE, length(v)) else
    v >= min(keep) - hp - 1e-9 & v <= max(keep) + hp + 1e-9
  repeat {
    rs <- sinh_rule(centre$par[np], centre$width[np], h, V)
    tau <- exp(rs$x)
    rm <- if (is.null(mu_fixed)) sinh_rule(centre$par[1L], centre$width[1L], h, V)
          else list(x = mu_fixed, log_w = 0, v = 0)
    M <- matrix(-Inf, length(tau), length(rm$x))
    ia <- box(rs$v, prev$keep_s, 2 * h)
    ib <- box(rm$v, prev$keep_mu, 2 * h)
    g <- expand.grid(a = which(ia), b = which(ib))
    M[cbind(g$a, g$b)] <- lf(rm$x[g$b], tau[g$a]) + rs$x[g$a] + rs$log_w[g$a] + rm$log_w[g$b]
    tot <- log_sum_exp(M)
    ends <- c(M[c(1L, nrow(M)), ], if (is.null(mu_fixed)) M[, c(1L, ncol(M))])
    if (!is.finite(tot) || log_sum_exp(ends) < tot - 25 || V >= 9) break
    V <- V + 2
    prev <- NULL
  }
  sig <- M > max(M) - 40
  list(log = tot, grid = M, s = rs, mu = if (is.null(mu_fixed)) rm, V = V,
       keep_s = rs$v[rowSums(sig) > 0], keep_mu = rm$v[colSums(sig) > 0])
}

# The combined Bayes factors of the random-effects level model from the
# case tables: "average effect" (mu != 0 against mu = 0, tau free under
# both), "heterogeneity" (tau > 0 against tau = 0, mu free under both) and
# "common effect" (tau = 0 against d = 0 in every case), with the posterior
# summaries of mu, tau and each case's d_i under the random-effects model.
random_effects <- function(tab, settings) {
  r <- settings$prior_scale
  s <- settings$heterogeneity_scale
  k <- length(tab$m)
  table_err <- sum(tab$error)
  # the outer rules to rel_tol, or to the tables' summed error where that is
  # larger (many cases): a finer rule would not shrink the error column
  tol <- max(settings$rel_tol, table_err)
  # the common effect: the integral over mu of the Cauchy density times
  # prod_i exp(l_i(mu))
  wts <- 1 / tab$sd^2
  cm <- sum(wts * tab$m) / sum(wts)
  cw <- 1 / sqrt(sum(wts))
  common <- halving(function(h, prev) {
    V <- 5
    repeat {
      rr <- sinh_rule(cm, cw, h, V)
      lg <- stats::dcauchy(rr$x, 0, r, log = TRUE) + sum_inner(tab, rr$x, 0 * rr$x) +
        rr$log_w
      if (log_sum_exp(lg[c(1L, length(lg))]) < log_sum_exp(lg) - 25 || V >= 9) break
      V <- V + 2
    }
    list(log = log_sum_exp(lg), lg = lg, x = rr$x, log_w = rr$log_w)
  }, tol)
  lf1 <- function(mu, tau) stats::dcauchy(mu, 0, r, log = TRUE) + log_half_cauchy(tau, s) +
    sum_inner(tab, mu, tau)
  lf0 <- function(mu, tau) log_half_cauchy(tau, s) + sum_inner(tab, mu, tau)
  c1 <- re_centre(tab, r, s)
  c0 <- re_centre(tab, r, s, mu_fixed = 0)
  full <- halving(function(h, prev) re_grid_value(lf1, c1, h, prev), tol)
  null <- halving(function(h, prev) re_grid_value(lf0, c0, h, prev, mu_fixed = 0), tol)
  post <- re_posterior(tab, full)
  lb <- c(average = full$log - null$log, heterogeneity = full$log - common$log,
          common = common$log)
  # the inner rule's error enters the full model; the common effect has no
  # inner integral (tau = 0)
  inner <- post$inner_error
  se <- c(average = full$error + null$error + 2 * inner,
          heterogeneity = full$error + common$error + inner,
          common = common$error) + 2 * table_err
  # the posterior of the common d under tau = 0
  wc <- exp(common$lg - common$log)
  cmean <- sum(wc * common$x)
  csd <- sqrt(max(sum(wc * common$x^2) - cmean^2, 0))
  cint <- marginal_interval(list(x = common$x, log_density = common$lg - common$log_w))
  list(log_bf10 = lb, se_log_bf = se,
       posterior = c(mean = cmean, sd = csd, lower95 = cint[1L], upper95 = cint[2L]),
       random = post, own = case_own_posterior(tab, r),
       converged = full$converged && null$converged && common$converged && tab$converged,
       log_ml = c(random = full$log, random_mu0 = null$log, common = common$log))
}

# Quantiles p of the mixture with weights w of normal distributions N(m,
# s^2): Newton's method from the normal of the mixture's mean and sd (the
# CDF is smooth and its density positive), until a step is below 1e-9 of
# that sd; Brent's method from a bracket when Newton does not settle in 8
# steps.
mixture_quantiles <- function(w, m, s, p) {
  mn <- sum(w * m)
  sd <- sqrt(sum(w * (s^2 + (m - mn)^2)))
  cdf <- function(x) sum(w * stats::pnorm((x - m) / s))
  vapply(p, function(pp) {
    x <- mn + sd * stats::qnorm(pp)
    for (it in 1:8) {
      z <- (x - m) / s
      dens <- sum(w * stats::dnorm(z) / s)
      step <- (sum(w * stats::pnorm(z)) - pp) / dens
      if (!is.finite(step)) break
      x <- x - step
      if (abs(step) < 1e-9 * sd) return(x)
    }
    lo <- mn - 6 * sd
    hi <- mn + 6 * sd
    while (cdf(lo) > pp) lo <- mn - 2 * (mn - lo)
    while (cdf(hi) < pp) hi <- mn + 2 * (hi - mn)
    stats::uniroot(function(v) cdf(v) - pp, c(lo, hi), tol = 1e-9 * sd)$root
  }, 0)
}

# Posterior summaries under the random-effects model from the outer grid of
# the full model: mu and tau (mean, sd, 95% interval from their marginal
# densities at the nodes) and each case's d_i (mean and sd from the
# conditional moments of the inner rule; the 95% interval from the mixture,
# over the outer nodes, of normal distributions with those conditional
# moments).
re_posterior <- function(tab, full) {
  M <- full$grid                       # rows: tau nodes, columns: mu nodes
  tot <- full$log
  W <- exp(M - tot)
  tau <- exp(full$s$x)
  tau[!is.finite(tau)] <- 0   # nodes beyond exp(709) carry no weight
  mu <- full$mu$x
  # marginal log densities: of log tau at its nodes, of mu at its nodes
  ld_s <- row_log_sum_exp(M) - full$s$log_w - tot
  ld_mu <- row_log_sum_exp(t(M)) - full$mu$log_w - tot
  pm <- colSums(W)
  ps <- rowSums(W)
  summ <- function(x, p) {
    x <- x[p > 0]
    p <- p[p > 0]
    mn <- sum(p * x)
    c(mean = mn, sd = sqrt(max(sum(p * (x - mn)^2), 0)))
  }
  mu_int <- marginal_interval(list(x = mu, log_density = ld_mu))
  s_int <- marginal_interval(list(x = full$s$x, log_density = ld_s))
  tab_mu <- c(summ(mu, pm), lower95 = mu_int[1L], upper95 = mu_int[2L])
  tab_tau <- c(summ(tau, ps), lower95 = exp(s_int[1L]), upper95 = exp(s_int[2L]))
  # each case's d_i at the nodes that carry all but 1e-7 of the posterior
  o <- order(W, decreasing = TRUE)
  keep <- logical(length(W))
  keep[o[seq_len(min(length(o), sum(cumsum(W[o]) < 1 - 1e-7) + 1L))]] <- TRUE
  dim(keep) <- dim(W)
  g <- which(keep, arr.ind = TRUE)
  wk <- W[keep] / sum(W[keep])
  ord <- order(wk, decreasing = TRUE)
  g <- g[ord, , drop = FALSE]
  wk <- wk[ord]
  n_top <- min(length(wk), sum(cumsum(wk) < 1 - 1e-3) + 1L)
  n_q <- min(length(wk), sum(cumsum(wk) < 1 - 1e-6) + 1L)
  mk <- mu[g[, 2L]]
  tk <- tau[g[, 1L]]
  # the inner rule's error, from half its step at the nodes that carry all
  # but 1e-3 of the posterior; the rest counted at the largest seen
  top <- seq_len(n_top)
  all_mo <- native_random_inner(tab, mk, tk, re_inner_step, re_inner_span, moments = TRUE)
  all_half <- native_random_inner(tab, mk[top], tk[top], re_inner_step / 2, re_inner_span,
                                  moments = TRUE)$log_i
  cases <- t(vapply(seq_along(tab$m), function(i) {
    mo <- list(log_i = all_mo$log_i[, i], mean = all_mo$mean[, i],
               second = all_mo$second[, i])
    gap <- abs(all_half[, i] - mo$log_i[top])
    mn <- sum(wk * mo$mean)
    sds <- sqrt(pmax(mo$second - mo$mean^2, 1e-300))
    # (the quantiles from the nodes that carry all but 1e-6 of the weight:
    # they move by under 1e-6 of the probability)
    qi <- seq_len(n_q)
    q <- mixture_quantiles(wk[qi] / sum(wk[qi]), mo$mean[qi], sds[qi], c(0.025, 0.975))
    c(mean = mn, sd = sqrt(max(sum(wk * mo$second) - mn^2, 0)), lower95 = q[1L],
      upper95 = q[2L], inner_error = sum(wk[top] * gap) + (1 - sum(wk[top])) * max(gap))
  }, numeric(5)))
  list(mu = tab_mu, tau = tab_tau, cases = cases[, 1:4, drop = FALSE],
       density_mu = list(x = mu, density = exp(ld_mu)),
       inner_error = sum(cases[, 5L]))
}
