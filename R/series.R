# Turning the user's input into one two-phase series, and the series into the
# arrays the compiled library takes.

# A "quenby_series": the observations y (NA = missing) in time order, the
# phase of each (0 baseline, 1 treatment), the time points as numbers (days
# for dates, seconds for date-times) and as given (for the plots' axis), the
# time since the first time point in units of time_unit (real numbers:
# time = time_origin + units * time_unit) and the phase boundary
# (midway between the last baseline and the first treatment time, in units of
# time_unit). `model` says which design the degenerate-data check uses.
make_series <- function(before, after = NULL, time = NULL, data = NULL,
                        time_unit = NULL, model = c("level", "trend"), baseline = NULL) {
  model <- match.arg(model)
  if (inherits(before, "formula")) {
    if (is.null(data) && is.data.frame(after)) {
      data <- after
      after <- NULL
    }
    parsed <- series_from_formula(before, data, time, baseline)
    if (parsed$reversal) return(reversal_series(parsed, time_unit, model))
    pass <- series_pass(parsed, parsed$outcome)
    count_checks(pass, parsed$labels, "the %s phase has fewer than 2 observed values")
    s <- build_series(pass$y, pass$phase, parsed$time, parsed$time_name, parsed$outcome,
                      parsed$labels, time_unit, ends = parsed$ends, tm = parsed$tm)
    check_variation(s, model, pass = pass)
    return(s)
  } else if (is.data.frame(before)) {
    stop("give a data frame together with a formula, e.g. ",
         "level_change_bf(score ~ phase, data = d)", call. = FALSE)
  } else if (is.character(before) && length(before) == 1L && grepl("~", before, fixed = TRUE)) {
    stopf(paste("`before` is the string \"%s\", not a formula: write the formula without",
                "quotes (%s), or convert the string with stats::as.formula()"),
          before, before)
  } else if (is.list(before)) {
    stopf(paste("`before` is a list of %d element%s, where the baseline values (a numeric",
                "vector) or a formula is wanted: give two phases as before = <baseline",
                "values>, after = <treatment values>, and several cases as a named list of",
                "data frames (see ?quenby_designs)"),
          length(before), if (length(before) == 1L) "" else "s")
  }
  if (is.null(after)) stop("`after` (the treatment phase) is missing", call. = FALSE)
  before <- series_part(before, "before")
  if (!is_series_part(after)) part_checks(native_series_prepare(before, NULL, integer(length(before))),
                                          1L, "before")
  after <- series_part(after, "after")
  # one pass: the values joined, checked, counted and summarised
  pass <- native_series_prepare(before, after)
  part_checks(pass, 1L, "before")
  part_checks(pass, 2L, "after")
  labels <- c("baseline", "treatment")
  count_checks(pass, labels, "the %s phase has fewer than 2 observed values")
  nb <- length(before)
  s <- build_series(pass$y, pass$phase, time, "time", "outcome", labels, time_unit,
                    ends = if (nb > 0L && nb < length(pass$y)) nb)
  check_variation(s, model, pass = pass)
  s
}

# The values of one part of a series as the one-pass check reads them (a
# numeric vector, or NA alone; classed values through their as.double()
# method), or the error naming the part.
is_series_part <- function(v)
  (is.numeric(v) || (is.logical(v) && all(is.na(v)))) && is.null(dim(v))

series_part <- function(v, name) {
  if (!is_series_part(v))
    stopf("`%s` must be a numeric vector (NA for missing observations)", name)
  if (is.object(v)) as.double(v) else v
}

# The errors of part k (1 or 2) of a series found by native_series_prepare:
# NaN values (position: where the first one is, as `name` counts) and
# infinite ones.
part_checks <- function(pass, k, name, position = pass$nan[[k]]) {
  if (pass$nan[[k]] > 0)
    stopf("`%s` has NaN values (the first at position %.0f): use NA for a missing observation",
          name, position)
  if (pass$infinite[[k]]) stopf("`%s` has infinite values", name)
  invisible(pass)
}

# The observed values the analyses need: some, and 2 per phase (`message`
# names the phase by its label).
count_checks <- function(pass, labels, message) {
  obs <- pass$observed
  if (obs[[1L]] + obs[[2L]] == 0) stop("all values are missing", call. = FALSE)
  for (p in 1:2) if (obs[[p]] < 2) stopf(message, labels[p])
  invisible(pass)
}

# The one pass over the values of a series from a formula (one vector in
# time order with its phases): the NaN check names the first row of `data`
# with a NaN.
series_pass <- function(parsed, name) {
  y <- series_part(parsed$y, name)
  pass <- native_series_prepare(y, NULL, parsed$phase)
  if (pass$nan[[1L]] > 0) {
    rows <- if (is.null(parsed$rows)) which(is.nan(pass$y)) else parsed$rows[is.nan(pass$y)]
    part_checks(pass, 1L, name, min(rows))
  }
  part_checks(pass, 1L, name)
}

# The fields of a series from its values y, the phase (0/1) of each, and the
# time points (NULL: equally spaced). Phase boundaries lie midway between the
# last time of one phase run and the first of the next; `boundary` is the
# first of them. ends: the positions after which the phase changes, where
# the caller knows them (else one pass finds them); tm: time_as_number(time)
# where the caller has it.
build_series <- function(y, phase, time, time_name, outcome, labels, time_unit,
                         run_labels = NULL, ends = NULL, tm = NULL) {
  n <- length(y)
  if (is.null(time)) {
    # sessions 1, ..., n: compact sequences, read only where they are used
    time <- seq_len(n)
    time_name <- "observation"
    tm <- list(value = as.double(time), kind = "numeric", zone = NULL)
    pass <- list(status = 0L, ends = if (is.null(ends)) native_series_times(numeric(0), phase)$ends
                                     else as.integer(ends))
  } else {
    if (is.null(tm)) tm <- time_as_number(time)
    # (finite and increasing, and the phase changes, in one pass)
    pass <- native_series_times(tm$value, phase)
  }
  # (the local clock's numbers of date-times taken once: the typical
  # spacing and the units of days and weeks are both on it)
  wall <- NULL
  if (length(tm$value) == n && pass$status != 1L) {
    if (tm$kind == "datetime" && is.null(time_unit))
      wall <- time_as_number(time, wall_clock = TRUE)
    unit <- resolve_time_unit(time_unit, tm$kind, time,
                              if (!is.null(wall)) wall$value else tm$value)
  } else unit <- list(value = 1, label = "1")
  if (isTRUE(unit$wall_clock)) {
    tm <- if (is.null(wall)) time_as_number(time, wall_clock = TRUE) else wall
    pass <- native_series_times(tm$value, phase)
  }
  if (time_name == "observation") unit$label <- "observation"
  if (length(tm$value) != n)
    stopf(paste("`time` has %d values but there are %d observations",
                "(before and after, missing ones included)"), length(tm$value), n)
  if (pass$status == 1L)
    stop("`time` must not contain missing or infinite values", call. = FALSE)
  if (pass$status == 2L)
    stop("`time` must be strictly increasing (one time point per observation, in order)",
         call. = FALSE)
  # Only the time distances matter: counting from the first time point keeps
  # the units of dates and date-times small and whole where the gaps are.
  origin <- tm$value[1L]
  units <- if (time_name == "observation" && unit$value == 1 && n > 0L)
    as.double(seq.int(0L, n - 1L))
  else (tm$value - origin) / unit$value
  # Date-times count in seconds: sessions hours or days apart with a unit of
  # a few seconds leave theta^gap at 0, an analysis of independent errors.
  if (tm$kind == "datetime" && is.numeric(time_unit) && n > 1L &&
      stats::median(diff(units)) > 600)
    warnf(paste("the date-time `time` counts in units of %s: its sessions lie about %s",
                "units apart, so the AR(1) correlation between them is nil; give `time_unit`",
                "(for example \"day\" or \"hour\") for the step of the process"),
          unit$label, format(stats::median(diff(units)), digits = 3L, big.mark = ","))
  ends <- pass$ends
  boundaries <- (units[ends] + units[ends + 1L]) / 2
  s <- structure(list(
    y = y,
    outcome = outcome,
    phase = phase,
    time = tm$value,
    time_values = time,
    time_kind = tm$kind,
    time_zone = tm$zone,
    time_name = time_name,
    time_origin = origin,
    units = units,
    boundary = boundaries[1L],
    boundaries = boundaries,
    run_labels = run_labels,
    time_unit = unit$value,
    time_unit_label = unit$label,
    time_unit_default = isTRUE(unit$default),
    labels = labels
  ), class = "quenby_series")
  s
}

# The formula's two sides are evaluated in `data` (then in the formula's
# environment), so that transformations such as log(score) or I(-score)
# analyse what they say. The result: the values y and the phase coding of
# phase_sequence(), in time order (rows: the rows of `data` in that order,
# NULL when it is the row order), with the time points (tm: as
# time_as_number() gives them) and the positions where the phase changes.
series_from_formula <- function(formula, data, time, baseline = NULL) {
  if (!is.data.frame(data))
    stop("the formula form needs a data frame in `data`", call. = FALSE)
  if (length(formula) != 3L || is_sum(formula[[3L]]))
    stop("the formula must have the form outcome ~ phase", call. = FALSE)
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame()
  outcome <- eval_column(formula[[2L]], data, env, "outcome")
  side <- eval_column(formula[[3L]], data, env, "phase")
  y <- outcome$value
  phase <- side$value
  time_name <- "time"
  if (is.character(time) && length(time) == 1L) {
    if (!time %in% names(data)) stopf("column '%s' is not in `data`", time)
    time_name <- time
    time <- data[[time]]
  }
  if (anyNA(phase)) stopf("the phase '%s' has missing values", side$label)
  rows <- NULL
  tm <- NULL
  if (!is.null(time)) {
    tm <- time_as_number(time)
    if (length(tm$value) != nrow(data) || anyNA(tm$value))
      stopf("`time` must be a column of `data` (or %d time points) without missing values",
            nrow(data))
    # (rows in time order already: order() is stable, so it would keep them)
    if (is.unsorted(tm$value)) {
      rows <- order(tm$value)
      y <- y[rows]
      phase <- phase[rows]
      time <- time[rows]
      tm$value <- tm$value[rows]
    }
  }
  ph <- phase_sequence(phase, baseline, side$label)
  check_design(ph, if (is.null(time)) NULL else time_name)
  list(y = y, phase = ph$phase, reversal = ph$reversal, run_labels = ph$run_labels,
       ends = ph$ends, time = time, tm = tm, rows = rows, labels = ph$labels,
       outcome = outcome$label, time_name = time_name)
}

is_sum <- function(e) is.call(e) && as.character(e[[1L]]) %in% c("+", "*", ":", "|")

# One side of the formula as a vector of one value per row of `data`
# (value; a column as it is, not copied) with its text (label) for the
# messages.
eval_column <- function(expr, data, env, role) {
  label <- paste(deparse(expr, width.cutoff = 200L), collapse = " ")
  absent <- setdiff(all.vars(expr), names(data))
  absent <- absent[!vapply(absent, exists, NA, envir = env)]
  if (length(absent)) stopf("column '%s' is not in `data`", absent[1L])
  v <- tryCatch(eval(expr, data, env), error = function(e)
    stopf("the %s '%s' cannot be evaluated in `data`: %s", role, label,
          conditionMessage(e)))
  if (is.matrix(v) && ncol(v) == 1L) v <- v[, 1L]
  if (inherits(v, "AsIs")) class(v) <- setdiff(class(v), "AsIs")
  if (is.list(v))
    stopf(paste("the %s '%s' is a list (a list column?), where a vector of one value per",
                "row of `data` is wanted: unlist() it or give an atomic column"), role, label)
  if (!is.atomic(v) || !is.null(dim(v)) || length(v) != nrow(data))
    stopf("the %s '%s' must give one value per row of `data` (%d), not %d",
          role, label, nrow(data), length(v))
  if (role == "outcome" && !is.numeric(v) && !(is.logical(v) && all(is.na(v))))
    stopf("the outcome '%s' must be numeric (NA for missing observations), not %s",
          label, class(v)[1L])
  list(value = v, label = label)
}

# eval_column()'s vector with its text as attribute "label".
eval_in_data <- function(expr, data, env, role) {
  side <- eval_column(expr, data, env, role)
  v <- side$value
  attr(v, "label") <- side$label
  v
}

# Time points as plain numbers: numeric as they are, dates in days and
# date-times in seconds since 1970 (R's own numeric values of these classes).
# With wall_clock, date-times count the seconds of the local clock, so that
# sessions at the same time of day lie whole days apart across a change to or
# from summer time; `zone` is the time zone in which these numbers read as
# the user's times.
time_as_number <- function(time, wall_clock = FALSE) {
  if (inherits(time, "Date"))
    return(list(value = as.double(unclass(time)), kind = "date", zone = NULL))
  if (inherits(time, "POSIXt")) {
    if (wall_clock)
      return(list(value = as.double(as.POSIXct(as.POSIXlt(time), tz = "UTC")),
                  kind = "datetime", zone = "UTC"))
    ct <- as.POSIXct(time)
    return(list(value = as.double(ct), kind = "datetime", zone = attr(ct, "tzone")))
  }
  if (is.numeric(time) && is.null(dim(time)))
    return(list(value = as.double(time), kind = "numeric", zone = NULL))
  stop("`time` must be numeric, a Date or a date-time (POSIXct) vector", call. = FALSE)
}

# Seconds per unit of the names time_unit may take.
time_unit_seconds <- c(sec = 1, min = 60, hour = 3600, day = 86400, week = 604800)

# The time unit of the AR(1) process as a number on the scale of
# time_as_number(): a positive number, a difftime, or for dates and
# date-times one of names(time_unit_seconds) (plurals allowed). Days and
# weeks of date-times are those of the local clock (wall_clock). numbers:
# the time points as typical_time_unit() reads them, where the caller has
# them.
resolve_time_unit <- function(time_unit, kind, time = NULL, numbers = NULL) {
  per_number <- c(numeric = NA, date = 86400, datetime = 1)[[kind]]
  if (is.null(time_unit)) return(typical_time_unit(kind, time, numbers))
  if (inherits(time_unit, "difftime")) {
    if (kind == "numeric")
      stop("a difftime `time_unit` needs Date or POSIXct time points", call. = FALSE)
    secs <- as.double(time_unit, units = "secs")
    check_positive(secs, "time_unit")
    return(list(value = secs / per_number, label = format(time_unit)))
  }
  if (is.character(time_unit)) {
    key <- sub("s$", "", tolower(time_unit))
    key[key %in% c("second", "secs")] <- "sec"
    key[key %in% c("minute", "mins")] <- "min"
    if (length(time_unit) != 1L || !key %in% names(time_unit_seconds))
      stopf("`time_unit` must be a positive number or one of %s",
            paste0("\"", names(time_unit_seconds), "\"", collapse = ", "))
    if (kind == "numeric")
      stopf("`time_unit` = \"%s\" needs Date or POSIXct time points; with numeric times give a number",
            time_unit)
    return(list(value = time_unit_seconds[[key]] / per_number, label = key,
                wall_clock = key %in% c("day", "week")))
  }
  value <- check_positive(time_unit, "time_unit")
  label <- switch(kind, numeric = format_num(value), date = paste(format_num(value), "days"),
                  datetime = paste(format_num(value), "seconds"))
  list(value = value, label = label)
}

# The default time unit: for numeric time points (and none) 1, their own
# unit; for dates and date-times the series' typical spacing, the median
# distance between neighbouring time points, as a whole number of days (or
# weeks where that is whole) or, for date-times closer than a day, of hours,
# minutes or seconds. One step of the AR(1) process is then one typical
# session, and the slope change is per typical session. numbers: the time
# points as time_as_number() gives them, on the local clock for date-times
# (NULL: taken here).
typical_time_unit <- function(kind, time, numbers = NULL) {
  if (kind == "numeric" || length(time) < 2L)
    return(list(value = 1, label = "1", default = TRUE))
  wall <- kind == "datetime"
  if (is.null(numbers)) numbers <- time_as_number(time, wall_clock = wall)$value
  gap <- stats::median(diff(numbers))
  secs <- if (kind == "date") gap * 86400 else gap
  names_ <- c("day", "hour", "min", "sec")
  base <- names_[which(secs >= time_unit_seconds[names_] * 0.9)[1L]]
  if (is.na(base)) base <- "sec"
  k <- max(1, round(secs / time_unit_seconds[[base]]))
  if (base == "day" && k %% 7 == 0) {
    base <- "week"
    k <- k / 7
  }
  per_number <- if (kind == "date") 86400 else 1
  plural <- c(day = "days", week = "weeks", hour = "hours", min = "min", sec = "sec")
  list(value = k * time_unit_seconds[[base]] / per_number,
       label = paste(k, if (k == 1) base else plural[[base]]),
       wall_clock = wall && base %in% c("day", "week"), default = TRUE)
}

# Data on which no method can give a finite correct answer, refused before
# any computation. Without residual variation around the fitted phase means
# (level model) or phase lines (trend model) the effect in standard deviations
# is infinite. Relative to the values' size (the series is scaled first, so
# that squares cannot overflow), residuals below `tol` are rounding error.
# pass: native_series_prepare() of the series' values, where the caller has
# it (the fit of the phase means is part of that pass).
check_variation <- function(s, model = c("level", "trend"), tol = 1e-13, pass = NULL) {
  model <- match.arg(model)
  v <- if (is.null(pass)) native_series_prepare(s$y, NULL, s$phase) else pass
  size <- v$size
  n <- v$observed[[1L]] + v$observed[[2L]]
  if (size == 0 || v$range <= tol * size)
    stopf(paste("the series is constant (every observed value is %s): with no",
                "variation there is nothing to compare"),
          format(s$y[!is.na(s$y)][1L], digits = 15L))
  if (model == "level" && v$residual > tol * sqrt(n)) return(invisible(s))
  if (model == "trend" && native_line_residual(s$y, s$phase, s$units) > tol * sqrt(n))
    return(invisible(s))
  obs <- !is.na(s$y)
  y <- s$y[obs]
  phase <- s$phase[obs]
  if (model == "level" || all(tapply(y, phase, function(v) diff(range(v)) <= tol * size)))
    stopf(paste("the series is constant within each phase (%s: %s, %s: %s): with no",
                "residual variation the change in standard deviations is infinite"),
          s$labels[1L], format(y[phase == 0L][1L], digits = 15L), s$labels[2L],
          format(y[phase == 1L][1L], digits = 15L))
  stop("the observed values lie exactly on one straight line per phase: with no ",
       "residual variation the trend model's changes in standard deviations are infinite",
       call. = FALSE)
}

# Checks of arguments that the analysis functions share.
check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stopf("`%s` must be TRUE or FALSE", name)
  x
}

# An interval Bayes factor needs both bounds finite: an unbounded interval
# holds all the prior mass (both bounds infinite) or asks a one-sided question,
# which the one-sided Bayes factors answer.
check_interval_finite <- function(interval, name) {
  if (any(is.infinite(interval)))
    stopf(paste("`%s` must have finite bounds, not [%s, %s]: the interval Bayes factor",
                "compares the effect outside the interval with inside, and an interval",
                "with infinite bounds has prior probability 1 (for one direction use the",
                "one-sided Bayes factors)"),
          name, format(interval[1L]), format(interval[2L]))
  interval
}

# Coordinates of the design of every row: the phase contrast (-1/2 baseline,
# +1/2 treatment) and the time centred at the phase boundary.
contrast_of <- function(phase) c(-0.5, 0.5)[(phase != 0L) + 1L]

trend_design <- function(phase, units, boundary)
  native_trend_design(phase, units, boundary)

is_whole <- function(u) all(abs(u - round(u)) < 1e-8 * pmax(1, abs(u)))

# The series as the Gibbs samplers see it: every row at its own time point
# (in units of the AR(1) step). The samplers run the AR(1) with coefficient
# theta^gap between neighbours, exact for any real spacing, so only the
# user's missing values are imputed. Equally spaced series go to the
# equal-spacing sampler (the same numbers as before time points existed).
# The values are standardised (the Bayes factors do not depend on location
# or scale; tiny or huge values stay in range): centre and scale undo it.
gibbs_layout <- function(s) {
  lay <- native_series_layout(s$y, s$units, s$phase, observed_only = FALSE)
  list(y = lay$y, phase = lay$phase, units = lay$units,
       observed_row = seq_along(s$y), user_missing = which(is.na(s$y)),
       equally_spaced = lay$equally_spaced, centre = lay$centre, scale = lay$scale)
}

# The series as the Monte Carlo methods see it: the observed values only, with
# the integer time distances lag(i, j) = t_i - t_j between them.
mc_layout <- function(s) {
  keep <- !is.na(s$y)
  u <- s$units[keep]
  if (!is_whole(u))
    stopf(paste("the lag matrix needs time points that are whole multiples of",
                "`time_unit` (here %s%s); choose `time_unit` accordingly, or use",
                "method = \"quadrature\", which takes any spacing"),
          s$time_unit_label, if (isTRUE(s$time_unit_default) && s$time_kind != "numeric")
            ", the typical spacing of the sessions" else "")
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

# The phase of each observation (in time order) from the labels users write:
# "A"/"B", "A1"/"B1"/"A2"/"B2", "baseline"/"treatment", 0/1, TRUE/FALSE. Two
# distinct labels are the two phases; otherwise labels that differ only by a
# trailing number ("A1", "A2") are one phase. The baseline is the phase named
# by `baseline` (either form) or that of the first observation.
phase_sequence <- function(key, baseline = NULL, label = "phase") {
  lc <- label_codes(key)
  raw <- lc$labels
  # the group (phase) of each distinct label
  group <- raw
  if (length(raw) != 2L) {
    stripped <- sub("[[:space:]_.-]*[0-9]+$", "", raw)
    if (all(nzchar(stripped)) && length(unique(stripped)) == 2L) group <- stripped
  }
  kinds <- unique(group)
  if (length(kinds) != 2L)
    stopf(paste("the phase '%s' must have exactly two values (baseline and treatment),",
                "not %d (%s); the phases of a reversal design may be numbered (A1, B1,",
                "A2, B2)"),
          label, length(raw), paste0("\"", utils::head(raw, 10L), "\"", collapse = ", "))
  base <- group[1L]
  if (!is.null(baseline)) {
    if (!is.atomic(baseline) || length(baseline) != 1L || is.na(baseline))
      stop("`baseline` must be one phase label", call. = FALSE)
    b <- as.character(baseline)
    hit <- kinds[kinds == b | kinds == sub("[[:space:]_.-]*[0-9]+$", "", b)]
    if (!length(hit))
      stopf("`baseline` = \"%s\" is none of the phases (%s)", b,
            paste0("\"", raw, "\"", collapse = ", "))
    base <- hit[1L]
  }
  map <- as.integer(group != base)
  phase <- if (identical(map, 0:1)) lc$code else map[lc$code + 1L]
  ends <- native_series_times(numeric(0), phase)$ends
  starts <- c(1L, ends + 1L)
  list(phase = phase, runs = length(starts), run_labels = raw[lc$code[starts] + 1L],
       run_lengths = diff(c(starts, length(phase) + 1L)), ends = ends,
       labels = c(base, kinds[kinds != base]),
       # a design of two runs that starts in treatment is no AB series
       reversal = length(starts) > 2L || phase[1L] == 1L)
}

# The distinct labels of a vector (as as.character() writes them; a factor's
# by its levels) in the order of their first appearance, and the 0-based
# index of each element's label among them (code, integers).
label_codes <- function(key) {
  levels <- NULL
  if (is.factor(key)) levels <- levels(key)
  else if (is.object(key)) key <- as.vector(key)
  # (a factor read by its codes, in place)
  fast <- native_value_codes(key)
  if (is.null(fast)) {
    if (!is.null(levels)) key <- as.integer(key)
    kinds <- unique(key)
    code <- match(key, kinds) - 1L
  } else {
    kinds <- key[fast$first]
    if (!is.null(levels)) kinds <- as.integer(kinds)
    code <- fast$code
  }
  labels <- if (is.null(levels)) as.character(kinds) else levels[kinds]
  # distinct values with one label (numbers equal to 15 digits, or a text in
  # two encodings) are one label
  same <- match(labels, labels)
  if (any(same != seq_along(labels))) {
    keep <- unique(same)
    code <- match(same, keep)[code + 1L] - 1L
    labels <- labels[keep]
  }
  list(labels = labels, code = code)
}

# The designs analysed: an AB series (one baseline phase, then one
# treatment phase) and reversal designs (ABA, ABAB, BAB, ...) of at most
# `max_phases` phases with at least `min_run` sessions (rows, missing ones
# included) in every phase. Anything else, such as the phases of shuffled
# rows or an alternating-treatments design whose conditions change every
# session or two, is refused with the phase sequence found: analysed as a
# reversal it would give a Bayes factor for a question nobody asked.
# `time_name`: the column the rows were ordered by (NULL: the row order).
check_design <- function(ph, time_name = NULL, max_phases = 8L, min_run = 3L) {
  # The last phase may still be running (a study in progress, or the
  # series cut at a session to follow the evidence): only the phases before
  # it must be complete.
  before_last <- utils::head(ph$run_lengths, -1L)
  short <- ph$reversal && any(before_last < min_run)
  if (ph$runs <= max_phases && !short) return(invisible(ph))
  shown <- utils::head(seq_len(ph$runs), 12L)
  sequence <- paste0(paste(sprintf("%s (%d)", ph$run_labels[shown], ph$run_lengths[shown]),
                           collapse = " "), if (ph$runs > length(shown)) " ..." else "")
  why <- if (ph$runs > max_phases) sprintf("%d phases, more than %d", ph$runs, max_phases)
         else sprintf("a phase of %d session%s inside a reversal design",
                      min(before_last), if (min(before_last) == 1L) "" else "s")
  order <- if (is.null(time_name)) "in row order" else sprintf("ordered by `time` ('%s')", time_name)
  hint <- if (is.null(time_name))
    paste("if the rows are not in time order, pass `time =` (the column of time points)",
          "or sort the rows by time")
  else if (any(before_last < min_run))
    paste("phases that change every session or two (an alternating-treatments design)",
          "are not analysed")
  else sprintf("analyse parts of the series of at most %d phases each", max_phases)
  stopf(paste("the phase sequence %s is %s (sessions per phase in brackets): %s.",
              "Analysed are AB series and reversal designs (such as ABAB) of at most %d",
              "phases, each but the last of at least %d sessions; %s"),
        order, sequence, why, max_phases, min_run, hint)
}

# A series of any sequence of baseline and treatment phases (a reversal
# design such as ABAB): one AR(1) process through the whole series, one
# treatment effect (contrast -1/2 in every baseline run, +1/2 in every
# treatment run). Only the level model is defined on it: the trend model's
# slopes are centred at one phase change, and a reversal design has several.
reversal_series <- function(parsed, time_unit, model) {
  if (model == "trend")
    stop(paste("the trend model needs one baseline phase followed by one treatment phase;",
               "this series has the phase sequence", paste(parsed$run_labels, collapse = " "),
               "(a reversal design). Its time trend is centred at a single phase change,",
               "and a return to baseline would need its own level and slope, so one",
               "common level and slope change is not identified from the phases alone:",
               "use level_change_bf() on the whole series, or trend_change_bf() on each",
               "AB pair"), call. = FALSE)
  pass <- series_pass(parsed, parsed$outcome)
  count_checks(pass, parsed$labels, "the %s phases have fewer than 2 observed values")
  s <- build_series(pass$y, pass$phase, parsed$time, parsed$time_name, parsed$outcome,
                    parsed$labels, time_unit, run_labels = parsed$run_labels,
                    ends = parsed$ends, tm = parsed$tm)
  check_variation(s, model, pass = pass)
  s
}

