# The dense AR(1) forms and the series simulators of every test file. The
# errors have innovation variance 1: e_t = theta e_{t-1} + u_t, u_t ~ N(0, 1),
# stationary variance 1 / (1 - theta^2).

# Tridiagonal precision (inverse correlation) of N equally spaced errors.
ar1_precision <- function(N, theta) {
  P <- diag(c(1, rep(theta^2 + 1, N - 2), 1), N)
  up <- cbind(1:(N - 1), 2:N)
  P[up] <- -theta
  P[up[, 2:1, drop = FALSE]] <- -theta
  P
}

# Covariance theta^|t_i - t_j| / (1 - theta^2) of the errors at the time
# points `times` (seq_len(N): equally spaced).
ar1_cov <- function(times, theta) theta^abs(outer(times, times, "-")) / (1 - theta^2)

# The same from a matrix of time distances.
ar1_lag_cov <- function(lag, theta) theta^abs(lag) / (1 - theta^2)

# Errors at N equally spaced time points, from the caller's random stream:
# one stationary draw, then N - 1 innovations.
ar1_errors <- function(N, theta) {
  e <- numeric(N)
  e[1] <- rnorm(1, sd = 1 / sqrt(1 - theta^2))
  for (i in seq_len(N)[-1]) e[i] <- theta * e[i - 1] + rnorm(1)
  e
}

# Errors at increasing time points: coefficient theta^gap between
# neighbours, the stationary variance throughout.
ar1_errors_times <- function(times, theta) {
  N <- length(times)
  v <- 1 / (1 - theta^2)
  e <- numeric(N)
  e[1] <- rnorm(1, sd = sqrt(v))
  for (i in seq_len(N)[-1]) {
    phi <- theta^(times[i] - times[i - 1])
    e[i] <- phi * e[i - 1] + rnorm(1, sd = sqrt(v * (1 - phi^2)))
  }
  e
}

# The four-column trend design at time points `times` (0, 1, ...: equally
# spaced): intercept, level change, time, trend change at `change`.
ar1_trend_design <- function(times, change) {
  phase <- as.numeric(times >= change)
  cbind(1, phase, times, phase * (times - change))
}

# log(sum(exp(v))) and log(mean(exp(v))) without overflow; the mean of
# nothing is NaN.
r_log_sum_exp <- function(v) { m <- max(v); m + log(sum(exp(v - m))) }
r_log_mean_exp <- function(v) if (length(v)) r_log_sum_exp(v) - log(length(v)) else NaN

# Inverse of ar1_cov(times, theta) from the conditional form of the errors,
# e_k = phi_k e_(k-1) + u_k with phi_k = theta^(t_k - t_(k-1)): dense, and
# finite as theta -> 1 where ar1_cov is singular.
ar1_precision_times <- function(times, theta) {
  N <- length(times)
  A <- diag(N)
  w <- numeric(N)
  w[1] <- 1 - theta^2
  for (k in seq_len(N)[-1]) {
    phi <- theta^(times[k] - times[k - 1])
    A[k, k - 1] <- -phi
    w[k] <- (1 - theta^2) / (1 - phi^2)
  }
  crossprod(A, w * A)
}
