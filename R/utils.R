# Small internal helpers shared by the analysis functions.

# log(mean(exp(v))) without overflow or underflow.
log_mean_exp <- function(v) {
  m <- max(v)
  if (!is.finite(m)) return(m)
  m + log(mean(exp(v - m)))
}

# Monte Carlo standard error of a log ratio of means,
#   sum_j log(mean(pos[[j]])) - sum_j log(mean(neg[[j]])),
# by the delta method. pos and neg are lists of positive vectors of one common
# length n, element i of every vector belonging to the same draw (or chain),
# so their covariance is taken into account: the log ratio moves by
# z_i / n for the i-th unit with z_i = sum pos_ij / mean(pos_j) - sum neg_ij /
# mean(neg_j), and its standard error is sd(z) / sqrt(n).
log_ratio_se <- function(pos = list(), neg = list()) {
  vs <- c(pos, neg)
  n <- length(vs[[1L]])
  if (n < 2L) return(NA_real_)
  z <- numeric(n)
  for (v in pos) z <- z + v / (sum(v) / n)
  for (v in neg) z <- z - v / (sum(v) / n)
  sd_plain(z) / sqrt(n)
}

# sd(v) without stats::sd's checks (the errors of a sampler's call take a
# few of them on vectors of a few dozen values).
sd_plain <- function(v) sqrt(sum((v - sum(v) / length(v))^2) / (length(v) - 1L))

# Values exp(l - max(l)): positive, on a common scale, for log_ratio_se.
rescale_exp <- function(l) exp(l - max(l))

stopf <- function(...) stop(sprintf(...), call. = FALSE)
warnf <- function(...) warning(sprintf(...), call. = FALSE)

check_positive <- function(x, name, len = 1L) {
  if (!is.numeric(x) || length(x) != len || anyNA(x) || any(!is.finite(x)) ||
      any(x <= 0))
    stopf("`%s` must be %s positive finite number%s", name,
          if (len == 1L) "a" else as.character(len), if (len == 1L) "" else "s")
  as.double(x)
}

check_iterations <- function(iterations, minimum = 20L) {
  if (!is.numeric(iterations) || length(iterations) != 1L || is.na(iterations) ||
      iterations != round(iterations))
    stop("`iterations` must be a whole number", call. = FALSE)
  if (iterations < minimum)
    stopf("`iterations` = %g is too small: use at least %d", iterations, minimum)
  if (iterations > .Machine$integer.max)
    stop("`iterations` is too large", call. = FALSE)
  as.integer(iterations)
}

check_interval <- function(interval, name) {
  if (!is.numeric(interval) || length(interval) != 2L || anyNA(interval) ||
      interval[1L] >= interval[2L])
    stopf("`%s` must be two increasing numbers (lower and upper bound)", name)
  as.double(interval)
}

# The Monte Carlo methods take the time distances between the observed
# values as 32-bit integers: a span beyond 2^31 - 1 units of time has no
# such matrix (the gaps cannot be cut down either: with a prior that holds
# theta near 1, theta^gap matters at any gap).
check_mc_span <- function(series) {
  u <- series$units[!is.na(series$y)]
  span <- max(u) - min(u)
  if (span > .Machine$integer.max)
    stopf(paste("method = \"mc\" takes time distances of up to %s units of time,",
                "these observations span %s; use method = \"quadrature\" or \"gibbs\",",
                "or a larger `time_unit`"),
          format(.Machine$integer.max, big.mark = ","), format(span, digits = 3L))
  invisible(series)
}

check_theta_shape <- function(theta_shape, method) {
  theta_shape <- check_positive(theta_shape, "theta_shape", 2L)
  # The Metropolis step starts at theta = 0, where a first shape below 1 makes
  # the prior density infinite: the chain would never leave 0.
  if (method == "gibbs" && theta_shape[1L] < 1)
    stop("the Gibbs method needs theta_shape[1] >= 1 (the chain starts at ",
         "theta = 0); use method = \"quadrature\" (the default) or \"mc\" for a first ",
         "shape below 1", call. = FALSE)
  # The integration over logit(theta) resolves a prior of sd 1e-4 there at the
  # narrowest (the library's QUAD_MIN_PRIOR_SD, which raises the same error).
  sd <- sqrt(trigamma(theta_shape[1L]) + trigamma(theta_shape[2L]))
  if (method == "quadrature" && !(sd >= 1e-4))
    stop(sprintf(paste("theta_shape = c(%g, %g) pins theta at %.6g (its prior sd in",
                       "logit(theta) is %.2g): the integration over theta needs a prior sd",
                       "of at least 0.0001 there, shapes of at most about 2e8 each"),
                 theta_shape[1L], theta_shape[2L], theta_shape[1L] / sum(theta_shape), sd),
         call. = FALSE)
  theta_shape
}

# Draws of the sampler keep the caller's random state reproducible: make sure
# .Random.seed exists so that it can be saved and restored.
current_seed <- function() {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    stats::runif(1L)
  get(".Random.seed", envir = globalenv(), inherits = FALSE)
}

restore_seed <- function(seed) {
  assign(".Random.seed", seed, envir = globalenv())
  invisible(NULL)
}

# Progress reporting for the library's loops. The library calls fn(i) before
# sweep i (1-based) every `every` sweeps; the bar runs over `total` steps of
# all the runs of one analysis, `offset` being the steps of earlier runs.
# Without progress the library gets progressEvery = 0 and never calls back.
new_progress <- function(progress, total) {
  state <- new.env(parent = emptyenv())
  state$offset <- 0
  state$bar <- NULL
  if (isTRUE(progress) && total > 0) {
    state$bar <- utils::txtProgressBar(min = 0, max = total, style = 3)
  }
  every <- if (is.null(state$bar)) 0L else max(1L, as.integer(total %/% 200))
  fn <- function(i) {
    if (!is.null(state$bar))
      utils::setTxtProgressBar(state$bar, state$offset + i[1L])
    NULL
  }
  list(
    every = function(n) if (every == 0L) 0L else max(1L, min(every, n)),
    fn = fn,
    env = environment(fn),
    advance = function(n) {
      state$offset <- state$offset + n
      if (!is.null(state$bar)) utils::setTxtProgressBar(state$bar, state$offset)
    },
    close = function() {
      if (!is.null(state$bar)) {
        close(state$bar)
        state$bar <- NULL
      }
    }
  )
}

fmt_num <- function(x, digits = 3L) {
  out <- formatC(signif(x, digits), digits = digits, format = "g", flag = "#")
  out <- sub("\\.$", "", out)
  out[is.na(x)] <- "NA"
  out[is.infinite(x) & x > 0] <- "Inf"
  out[is.infinite(x) & x < 0] <- "-Inf"
  out
}

fmt_bf <- function(x) {
  out <- ifelse(abs(x) >= 1e4 | (abs(x) < 1e-3 & x != 0),
                formatC(x, digits = 2L, format = "e"),
                fmt_num(x, 3L))
  out[!is.na(x) & x == 0] <- "0"
  out[is.na(x)] <- "NA"
  out
}

# A number as format() writes it (7 significant digits) at a twentieth of
# its cost, for labels made on every call; format() itself for the very
# large (its fixed notation shows every digit) and the very small.
format_num <- function(x) {
  if (is.finite(x) && abs(x) < 1e5 && (x == 0 || abs(x) >= 1e-5)) as.character(signif(x, 7L))
  else format(x)
}

# Runs the method the settings name and returns the result object of the
# model: its Bayes factors and draws plus the series and settings it came from.
# methods: the functions of the model, named by method.
new_fit <- function(series, settings, methods, class) {
  out <- methods[[settings$method]](series, settings)
  out$series <- series
  out$settings <- settings
  class(out) <- c(class, "quenby_fit")
  out
}

check_rel_tol <- function(rel_tol) {
  if (!is.numeric(rel_tol) || length(rel_tol) != 1L || is.na(rel_tol) ||
      rel_tol < 1e-12 || rel_tol > 0.01)
    stop("`rel_tol` must be a number between 1e-12 and 0.01", call. = FALSE)
  as.double(rel_tol)
}

# Effective sample size sum(w)^2 / sum(w^2) of weights given by their logs.
weights_ess <- function(l) {
  w <- rescale_exp(l)
  sum(w)^2 / sum(w^2)
}

# Tail index k of the largest weights (given by their logs): the generalised
# Pareto fit of Zhang and Stephens (2009) to the exceedances of the largest
# min(S / 5, 3 sqrt(S)) weights, shrunk towards 0.5 as in Pareto-smoothed
# importance sampling (Vehtari et al. 2024). Above 0.7 the variance of the
# mean of the weights is not finite in practice: the error estimate fails.
pareto_k <- function(l) {
  w <- sort(rescale_exp(l))
  S <- length(w)
  M <- floor(min(0.2 * S, 3 * sqrt(S)))
  if (M < 5L) return(NA_real_)
  x <- w[(S - M + 1L):S] - w[S - M]
  x <- x[x > 0]
  n <- length(x)
  if (n < 5L) return(NA_real_)
  m <- 30L + floor(sqrt(n))
  b <- 1 / x[n] + (1 - sqrt(m / (seq_len(m) - 0.5))) / (3 * x[floor(n / 4 + 0.5)])
  kk <- vapply(b, function(bi) mean(log1p(-bi * x)), 0)
  L <- n * (log(-b / kk) - kk - 1)
  wt <- 1 / vapply(L, function(li) sum(exp(L - li)), 0)
  bh <- sum(b * wt)
  k <- mean(log1p(-bh * x))
  (n * k + 10 * 0.5) / (n + 10)
}

# Whether the Monte Carlo average of the weights exp(l) can be trusted:
# a note for each failed check (empty when the error estimate holds).
weight_notes <- function(l, what) {
  ess <- weights_ess(l)
  k <- pareto_k(l)
  notes <- character(0)
  # 100 effective draws (1% of the draws in long runs, a tenth in short ones)
  if (ess < max(0.01 * length(l), min(100, 0.1 * length(l))))
    notes <- c(notes, sprintf(paste(
      "%s: the weights are too uneven (effective sample size %.1f of %d draws):",
      "the Bayes factor and its error cannot be trusted"), what, ess, length(l)))
  if (is.finite(k) && k > 0.7)
    notes <- c(notes, sprintf(paste(
      "%s: the largest weights have a heavy tail (Pareto k = %.2f > 0.7):",
      "the error estimate does not hold"), what, k))
  notes
}

# Warns with every note and returns them, for the result's `caution`.
caution <- function(notes) {
  for (n in notes) warning(n, call. = FALSE)
  notes
}

# log(2 p) for the two sides of 0, from the log of the probability of one of
# them (log_side, the tail `lower` names): the other is log1p(-p), so that a
# side of probability 1e-300 keeps its digits and its complement is finite.
log_two_sides <- function(log_side, lower) {
  other <- log1p(-exp(log_side))
  out <- if (lower) c(greater = other, less = log_side)
         else c(greater = log_side, less = other)
  log(2) + out
}

# The Savage-Dickey average of the conditional densities at 0 over the sweeps
# from the chains' summaries s (native_gibbs_level_summaries): its log, an
# error that does not saturate, and a note when a few sweeps carry it; also
# the log average of each chain (per_chain). The error is the larger of the
# delta-method error of the batch means (which cannot exceed about 1 however
# wrong the mean is) and the spread of the batches' log means (which grows
# with the disagreement of the batches).
savage_dickey_average <- function(s, what = "the Savage-Dickey estimate") {
  lb <- s$log_batch
  wb <- rescale_exp(lb)
  se <- max(stats::sd(wb) / mean(wb), stats::sd(lb)) / sqrt(length(lb))
  list(log_mean = s$log_mean, se = se, share = s$share, notes = few_sweeps_note(s, what),
       per_chain = s$log_chain)
}

# A note when the largest sweep holds over 10% of the sum behind an average
# (a: its share and the number of sweeps), `what` naming the average.
few_sweeps_note <- function(a, what)
  if (isTRUE(a$share > 0.1))
    sprintf(paste("%s is carried by a few sweeps (the largest of %d holds %.0f%% of",
                  "the sum): the Bayes factor cannot be trusted; use method =",
                  "\"quadrature\""), what, a$sweeps, 100 * a$share)

# The averages over the kept sweeps (after `warmup`, `iterations` of them)
# of all chains of per-sweep values given as their logs (ms: one matrix per
# chain, sweeps x values, the same columns), each as savage_dickey_average
# takes it (native_sweep_log_averages: the log mean, the log means of
# `batches` batches per chain, each chain's log mean and the largest sweep's
# share of the sum). A named list, one element per column.
sweep_averages <- function(ms, warmup, iterations, batches = 10L) {
  cols <- colnames(ms[[1L]])
  stats::setNames(lapply(seq_along(cols), function(j)
    native_sweep_log_averages(lapply(ms, function(m) m[, j]), warmup, iterations, batches)),
    cols)
}

# few_sweeps_note for the average of the conditional probabilities behind
# the Bayes factor `test` (a: sweep_averages).
carried_note <- function(a, test)
  few_sweeps_note(a, sprintf("the posterior probability behind \"%s\"", test))

# The errors of the two one-sided rows (greater, less) from the batches: each
# that of its side's probability over the density at 0 (log batch means
# dens_batch). side: the averages of the tail the sampler computes directly
# (the smaller one; d < 0 when lower), the other side its complement.
one_sided_errors <- function(side, dens_batch, lower) {
  direct <- c(greater = !lower, less = lower)
  vapply(c(greater = "greater", less = "less"), function(d)
    log_ratio_batches(if (direct[[d]]) side$log_batch else log1p(-exp(side$log_batch)),
                      dens_batch), 0)
}

# The error of log(mean(a) / mean(b)) from the log batch means of a and of b
# (sweep_averages' log_batch): the larger of the delta-method error, which
# saturates near 1 when a few sweeps carry a mean, and the spread of the
# batches' log ratios, which does not (over the batches where both means
# are above 0).
log_ratio_batches <- function(la, lb) {
  n <- length(la)
  if (n < 2L) return(NA_real_)
  scaled <- function(l) if (is.finite(max(l))) rescale_exp(l) else rep(1, n)
  delta <- log_ratio_se(pos = list(scaled(la)), neg = list(scaled(lb)))
  r <- la - lb
  r <- r[is.finite(la) & is.finite(lb)]
  if (length(r) < 2L) return(delta)
  max(delta, sd_plain(r) / sqrt(n))
}

# Whether weights with effective sample size ess (weights_ess) among n
# draws or sweeps are too few for an error estimate: below 100 (1% of n in
# long runs, a tenth of n in short ones).
too_few_effective <- function(ess, n) ess < max(0.01 * n, min(100, 0.1 * n))

# The effective sample size of the kept sweeps' values given by their logs
# (values: one vector per chain of warmup + iterations sweeps), as weights
# (weights_ess), autocorrelation aside.
sweep_ess <- function(values, warmup, iterations)
  weights_ess(unlist(lapply(values, function(v) v[warmup + seq_len(iterations)]),
                     use.names = FALSE))

# A note when the average of a tail's conditional probabilities behind the
# one-sided Bayes factor `test` rests on too few effective sweeps (ess of n):
# the chains seldom reach the parameter values that put mass in that tail,
# and the batches, each seeing a few such visits or none, understate the
# error (over 150 runs of a clear effect's far tail, with about 40 effective
# sweeps of 8000, the estimates spread 1.7 times their mean batch error).
rare_tail_note <- function(ess, n, test)
  if (isTRUE(too_few_effective(ess, n)))
    sprintf(paste("the posterior probability behind \"%s\" rests on about %.0f",
                  "effective sweeps of %d (the chains seldom visit that tail):",
                  "its error cannot be estimated (NA); use method = \"quadrature\""),
            test, ess, n)

# The table's errors that the draws cannot estimate set to NA (checked: a
# list of bf and notes, as unresolved_rows gives), for each element of
# unsure (tests: the rows; note: the reasons, none when the error holds),
# and the reasons added to the notes.
unestimated_errors <- function(checked, unsure) {
  bf <- checked$bf
  notes <- checked$notes
  for (u in unsure) {
    u$note <- unlist(u$note)
    if (!length(u$note)) next
    bf$se_log_bf[bf$test %in% u$tests] <- NA_real_
    notes <- c(notes, u$note)
  }
  list(bf = bf, notes = unique(notes))
}

# A note when the observations lie so far apart in units of time that the
# sampling methods miss where the posterior of theta lies (units: the time
# points of the observed values): the correlation of neighbours a gap g
# apart is theta^g, so for a median gap above 50 the likelihood changes
# within 1/g of theta = 1, where a posterior can hold much of its mass and
# which neither the steps of 0.1 on theta nor draws from its prior reach
# (evenly spaced at 100 units: gibbs 0.42 +- 0.07 for a level log BF of
# -0.05; at 1e7, mc -14.70 +- 0.06 for a slope log BF of -13.45).
wide_gaps_note <- function(units) {
  g <- stats::median(diff(units))
  if (isTRUE(g > 50))
    sprintf(paste("the observations lie a median %s units of time apart: theta^%s",
                  "varies only within %s of theta = 1, which the sampling methods do",
                  "not resolve; use method = \"quadrature\", or a `time_unit` near the",
                  "spacing"), format(g, digits = 3L), format(g, digits = 3L),
            format(1 / g, digits = 2L))
}

# A note when the Metropolis step for theta hardly moves (acceptance rates of
# the chains below 5% or above 95%): proposal_sd is too large or too small.
# Rows of a sampler's Bayes-factor table its draws cannot estimate (an
# interval whose posterior probability on one side is below what the
# averages of the conditional probabilities resolve: a tiny prior scale puts
# the prior's tail beyond every draw): NA instead of 0 or Inf, and a note.
unresolved_rows <- function(bf, notes) {
  bad <- !is.finite(bf$log_bf10)
  if (!any(bad)) return(list(bf = bf, notes = notes))
  bf$log_bf10[bad] <- bf$bf10[bad] <- bf$bf01[bad] <- bf$se_log_bf[bad] <- NA_real_
  note <- sprintf(paste("the sampler's draws cannot estimate %s (a posterior probability",
                        "too close to 0 or 1 to resolve): NA; method = \"quadrature\"",
                        "computes it"),
                  paste0("\"", bf$test[bad], "\"", collapse = ", "))
  list(bf = bf, notes = c(notes, note))
}

acceptance_note <- function(accept) {
  a <- mean(accept)
  if (a < 0.05 || a > 0.95)
    sprintf(paste("the Metropolis step for theta accepted %.1f%% of its proposals:",
                  "the chains of theta hardly move; choose `proposal_sd` so that",
                  "it accepts 20-60%%"), 100 * a)
}

# coda::mcmc(m) for a numeric matrix of draws (start 1, thin 1), without
# its checks: the samplers' chains are plain matrices already.
chain_mcmc <- function(m) structure(m, mcpar = c(1, nrow(m), 1), class = "mcmc")
