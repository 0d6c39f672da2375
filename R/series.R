# Turning the user's input into one two-phase series, and the series into the
# arrays the compiled library takes.

# A "quenby_series": the observations y (NA = missing) in time order, the
# phase of each (0 baseline, 1 treatment), the time points in the user's units
# and in units of time_unit, and the phase boundary (midway between the last
# baseline and the first treatment time, in units of time_unit).
make_series <- function(before, after = NULL, time = NULL, data = NULL,
                        time_unit = 1) {
  labels <- c("baseline", "treatment")
  if (inherits(before, "formula")) {
    if (is.null(data) && is.data.frame(after)) {
      data <- after
      after <- NULL
    }
    parsed <- series_from_formula(before, data, time)
    before <- parsed$before
    after <- parsed$after
    time <- parsed$time
    labels <- parsed$labels
  } else if (is.data.frame(before)) {
    stop("give a data frame together with a formula, e.g. ",
         "level_change_bf(score ~ phase, data = d)", call. = FALSE)
  }
  if (is.null(after)) stop("'after' (the treatment phase) is missing", call. = FALSE)
  before <- as_series_values(before, "before")
  after <- as_series_values(after, "after")
  y <- c(before, after)
  nb <- length(before)
  n <- length(y)
  if (all(is.na(y))) stop("all values are missing", call. = FALSE)
  if (sum(!is.na(before)) < 2L)
    stopf("the %s phase has fewer than 2 observed values", labels[1L])
  if (sum(!is.na(after)) < 2L)
    stopf("the %s phase has fewer than 2 observed values", labels[2L])
  time_unit <- check_positive(time_unit, "time_unit")
  if (is.null(time)) {
    time <- seq_len(n)
  } else {
    if (!is.numeric(time)) stop("'time' must be numeric", call. = FALSE)
    if (length(time) != n)
      stopf(paste("'time' has %d values but there are %d observations",
                  "(before and after, missing ones included)"), length(time), n)
    if (anyNA(time) || any(!is.finite(time)))
      stop("'time' must not contain missing or infinite values", call. = FALSE)
    if (any(diff(time) <= 0))
      stop("'time' must be strictly increasing (one time point per observation, in order)",
           call. = FALSE)
  }
  units <- as.double(time) / time_unit
  structure(list(
    y = y,
    phase = rep(c(0L, 1L), c(nb, n - nb)),
    time = as.double(time),
    units = units,
    boundary = (units[nb] + units[nb + 1L]) / 2,
    time_unit = time_unit,
    labels = labels
  ), class = "quenby_series")
}

as_series_values <- function(v, name) {
  if (is.logical(v) && all(is.na(v))) v <- as.double(v)
  if (!is.numeric(v) || !is.null(dim(v)))
    stopf("'%s' must be a numeric vector (NA for missing observations)", name)
  v <- as.double(v)
  if (any(is.infinite(v))) stopf("'%s' has infinite values", name)
  v
}

series_from_formula <- function(formula, data, time) {
  if (!is.data.frame(data))
    stop("the formula form needs a data frame in 'data'", call. = FALSE)
  vars <- all.vars(formula)
  if (length(formula) != 3L || length(vars) != 2L)
    stop("the formula must have the form outcome ~ phase", call. = FALSE)
  missing_cols <- setdiff(vars, names(data))
  if (length(missing_cols))
    stopf("column '%s' is not in 'data'", missing_cols[1L])
  y <- data[[vars[1L]]]
  phase <- data[[vars[2L]]]
  if (is.character(time) && length(time) == 1L) {
    if (!time %in% names(data)) stopf("column '%s' is not in 'data'", time)
    time <- data[[time]]
  }
  if (anyNA(phase)) stop("the phase column has missing values", call. = FALSE)
  if (!is.null(time)) {
    if (!is.numeric(time) || length(time) != nrow(data) || anyNA(time))
      stop("'time' must be a numeric column without missing values", call. = FALSE)
    o <- order(time)
    y <- y[o]
    phase <- phase[o]
    time <- time[o]
  }
  key <- if (is.factor(phase)) as.character(phase) else phase
  values <- unique(key)
  if (length(values) != 2L)
    stopf("the phase column must have exactly two values (baseline and treatment), not %d",
          length(values))
  is_base <- key == key[1L]
  if (any(which(!is_base) < max(which(is_base))))
    stop("all baseline observations must come before the treatment observations ",
         "(the first observation's phase is taken as the baseline)", call. = FALSE)
  list(before = y[is_base], after = y[!is_base], time = time,
       labels = as.character(c(key[1L], key[!is_base][1L])))
}

# Coordinates of the design of every row: the phase contrast (-1/2 baseline,
# +1/2 treatment) and the time centred at the phase boundary.
contrast_of <- function(phase) ifelse(phase == 0L, -0.5, 0.5)

trend_design <- function(phase, units, boundary) {
  x <- contrast_of(phase)
  tc <- units - boundary
  X <- cbind(1, x, tc, x * tc)
  dimnames(X) <- NULL
  # the samplers add beta[0] without reading column 0: it must be all ones
  if (any(X[, 1L] != 1)) stop("column 0 of the trend design must be all ones", call. = FALSE)
  X
}

is_whole <- function(u) all(abs(u - round(u)) < 1e-8 * pmax(1, abs(u)))

# The series as the Gibbs samplers see it: equally spaced on the integer grid
# of time units, the gaps between observed time points filled with missing
# values. For an AR(1) process per unit of time this is exact: integrating the
# missing grid points out gives the observed points' joint distribution.
gibbs_layout <- function(s) {
  u <- s$units
  if (!is_whole(u))
    stop("the Gibbs method needs time points on an integer grid (whole multiples ",
         "of 'time_unit'); choose 'time_unit' or use method = \"mc\"", call. = FALSE)
  u <- round(u)
  grid <- seq(u[1L], u[length(u)])
  n <- length(s$y)
  if (length(grid) > n) {
    if (length(grid) > 5L * n || length(grid) > 2000L)
      warnf(paste("the time points span %d grid points for %d observations:",
                  "the Gibbs sampler imputes every gap and will be slow;",
                  "consider 'time_unit' or method = \"mc\""), length(grid), n)
  }
  pos <- match(u, grid)
  y <- rep(NA_real_, length(grid))
  y[pos] <- s$y
  phase <- as.integer(grid > s$boundary)
  list(y = y, phase = phase, units = grid, observed_row = pos,
       user_missing = pos[is.na(s$y)])
}

# The series as the Monte Carlo methods see it: the observed values only, with
# the integer time distances lag(i, j) = t_i - t_j between them.
mc_layout <- function(s) {
  keep <- !is.na(s$y)
  u <- s$units[keep]
  if (!is_whole(u))
    stop("the lag matrix needs time points that are whole multiples of ",
         "'time_unit'; choose 'time_unit' accordingly", call. = FALSE)
  u <- round(u)
  lag <- outer(u, u, "-")
  lag[lag < 0] <- 0
  storage.mode(lag) <- "integer"
  list(y = s$y[keep], phase = s$phase[keep], units = u, lag = lag,
       equally_spaced = all(diff(u) == 1))
}

# Finite placeholders for the missing entries (the samplers start from the
# mean and variance of all entries): the mean of the observed values of the
# same phase.
fill_missing <- function(y, phase) {
  out <- y
  for (p in 0:1) {
    idx <- phase == p
    out[idx & is.na(y)] <- mean(y[idx], na.rm = TRUE)
  }
  out
}
