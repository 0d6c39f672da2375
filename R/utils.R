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
  for (v in pos) z <- z + v / mean(v)
  for (v in neg) z <- z - v / mean(v)
  stats::sd(z) / sqrt(n)
}

# Values exp(l - max(l)): positive, on a common scale, for log_ratio_se.
rescale_exp <- function(l) exp(l - max(l))

stopf <- function(...) stop(sprintf(...), call. = FALSE)
warnf <- function(...) warning(sprintf(...), call. = FALSE)

check_positive <- function(x, name, len = 1L) {
  if (!is.numeric(x) || length(x) != len || anyNA(x) || any(!is.finite(x)) ||
      any(x <= 0))
    stopf("'%s' must be %s positive finite number%s", name,
          if (len == 1L) "a" else as.character(len), if (len == 1L) "" else "s")
  as.double(x)
}

check_iterations <- function(iterations, minimum = 20L) {
  if (!is.numeric(iterations) || length(iterations) != 1L || is.na(iterations) ||
      iterations != round(iterations))
    stop("'iterations' must be a whole number", call. = FALSE)
  if (iterations < minimum)
    stopf("'iterations' = %g is too small: use at least %d", iterations, minimum)
  if (iterations > .Machine$integer.max)
    stop("'iterations' is too large", call. = FALSE)
  as.integer(iterations)
}

check_interval <- function(interval, name) {
  if (!is.numeric(interval) || length(interval) != 2L || anyNA(interval) ||
      interval[1L] >= interval[2L])
    stopf("'%s' must be two increasing numbers (lower and upper bound)", name)
  as.double(interval)
}

check_theta_shape <- function(theta_shape, method) {
  theta_shape <- check_positive(theta_shape, "theta_shape", 2L)
  # The Metropolis step starts at theta = 0, where a first shape below 1 makes
  # the prior density infinite: the chain would never leave 0.
  if (method == "gibbs" && theta_shape[1L] < 1)
    stop("the Gibbs method needs theta_shape[1] >= 1 (the chain starts at ",
         "theta = 0); use method = \"mc\" for a first shape below 1", call. = FALSE)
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

# Runs the method the settings name and returns the result object of the
# model: its Bayes factors and draws plus the series and settings it came from.
new_fit <- function(series, settings, gibbs, mc, class) {
  out <- if (settings$method == "gibbs") gibbs(series, settings)
         else mc(series, settings)
  out$series <- series
  out$settings <- settings
  class(out) <- c(class, "quenby_fit")
  out
}
