#' Plot a Bayes factor analysis
#'
#' `type = "fit"` draws the series in the conventions of single-case graphs:
#' the points on the real session axis (gaps visible), joined within each
#' phase but not across a phase change, a dashed vertical line between the
#' last point of one phase and the first of the next, the phase labels above
#' each phase and, per phase, the posterior mean of its level (level model)
#' or trend line (trend model): from the Gibbs sampler's draws, or
#' integrated for the quadrature (with the posterior of the effects in raw
#' units, see [summary.quenby_fit()]; up to 100,000 observations, beyond
#' which that takes seconds); otherwise (the Monte Carlo method, which draws
#' no posterior, and longer series) the least-squares levels or lines. The
#' legend says which. A reversal design (ABAB) gets a line at every phase
#' change; several cases get the stacked multiple-baseline figure
#' ([plot.quenby_cases()]). With the posterior-mean levels of the level
#' model the raw phase means are drawn as dotted lines too: under strong autocorrelation
#' the model's levels can sit far from them, since the AR(1) errors let a run
#' of high or low values be a slow excursion of the errors rather than a
#' shift of the level (the model's level estimate weights the observations by
#' the inverse of their correlation matrix).
#'
#' **Legend.** The legend names each line and symbol. It goes into a corner
#' of the plot where no point or line is drawn; where every corner holds
#' data, the vertical axis is extended upwards and the legend placed above
#' the data (with `ylim` given: the corner that covers the fewest). Its text
#' and number of columns are chosen to fit the plot region of the device, so
#' that it is neither clipped nor wider than the plot, from a 450 x 300 pixel
#' image up.
#'
#' **Time axis.** The time points as given: numbers, or for dates and
#' date-times breaks at whole calendar units (days, weeks, months, hours)
#' from [pretty()], as many as the plot's width holds. The axis label names
#' the unit of the AR(1) process and of the slopes when `time_unit` is not
#' the axis' own unit.
#'
#' **Missing observations** are marked by ticks on the time axis and, for the
#' Gibbs method, by symbols at their average imputed value (the last draw of
#' each chain): an open symbol that differs from both phases' `pch` (an open
#' circle, or a square, diamond or triangle where the phases use circles).
#'
#' **Long series.** Only what can be seen is drawn: of points of the same
#' symbol and colour that fall within a quarter of a symbol's width of each
#' other one is drawn, and the lines joining the points keep, per pixel
#' column of the device, the first, last, lowest and highest value. The
#' figure looks the same; a series of a million sessions is drawn in one or two
#' seconds. The analysis itself uses every value.
#'
#' `type = "prior"` draws the prior and posterior densities of each
#' standardised effect with the Savage-Dickey ordinates at 0 (the Bayes
#' factor BF01 is their ratio). `type = "trace"` draws the traces of the
#' effects, `theta` and `sig2` with [coda::traceplot()], all of them on one
#' device page (one panel each), or spread over `pages` pages; with a file
#' device give a file name per page (e.g. `png("trace%d.png")`).
#'
#' @param x Result of [level_change_bf()] or [trend_change_bf()].
#' @param type `"fit"`, `"prior"` or `"trace"`.
#' @param pages For `type = "trace"`: the number of device pages the traced
#'   variables are spread over (1, the default, up to the number of
#'   variables).
#' @param ... Further graphical parameters for the main plot. For
#'   `type = "fit"`: `main`, `xlab`, `ylab`, `xlim`, `ylim`, `col` and `pch`
#'   (each a pair: baseline, treatment) and `legend = FALSE` are taken as
#'   given.
#' @return `x`, invisibly.
#' @examples
#' fit <- trend_change_bf(score ~ phase, data = quenby_example)
#' plot(fit)
#' plot(fit, type = "prior")
#' # dated sessions, a missing one imputed by the Gibbs sampler, the traces
#' set.seed(4)
#' d <- quenby_example
#' d$date <- as.Date("2024-03-04") + 7 * (d$time - 1)
#' d$score[5] <- NA
#' gibbs <- level_change_bf(score ~ phase, data = d, time = "date", time_unit = "week",
#'                          method = "gibbs", iterations = 300, chains = 2)
#' plot(gibbs, pch = c(1, 2))
#' plot(gibbs, type = "trace")
#' @export
plot.quenby_fit <- function(x, type = c("fit", "prior", "trace"), pages = 1L, ...) {
  type <- match.arg(type)
  if (!missing(pages) && type != "trace")
    stopf("`pages` applies to type = \"trace\" only, not to type = \"%s\"", type)
  switch(type,
         fit = plot_fit(x, ...),
         prior = plot_prior(x, ...),
         trace = plot_trace(x, pages, ...))
  invisible(x)
}

# The traces of the effects, theta and sig2, one panel each, spread evenly
# over `pages` device pages (a page not filled is closed with empty panels,
# so that the next page starts on a new device page).
plot_trace <- function(x, pages = 1L, ...) {
  if (is.null(x$chains))
    stop("trace plots need chains: use method = \"gibbs\"", call. = FALSE)
  vars <- intersect(c("effect", "effect_level", "effect_slope", "theta", "sig2"),
                    coda::varnames(x$chains))
  if (!is.numeric(pages) || length(pages) != 1L || is.na(pages) || pages != round(pages) ||
      pages < 1 || pages > length(vars))
    stopf("`pages` must be a whole number from 1 to %d (the traced variables), not %s",
          length(vars), paste(format(pages), collapse = ", "))
  groups <- split(vars, ceiling(seq_along(vars) * pages / length(vars)))
  per <- max(lengths(groups))
  cex <- graphics::par("cex")
  op <- graphics::par(mfrow = grDevices::n2mfrow(per), mar = c(3.1, 3.6, 1.8, 0.8),
                      mgp = c(1.9, 0.6, 0))
  on.exit(graphics::par(op), add = TRUE)
  on.exit(graphics::par(cex = cex), add = TRUE)   # (restoring mfrow resets cex)
  graphics::par(cex = graphics::par("cex") * figure_scale())
  for (g in groups) {
    for (v in g) coda::traceplot(x$chains[, v, drop = FALSE], main = paste("Trace of", v), ...)
    for (i in seq_len(per - length(g))) graphics::plot.new()
  }
  invisible(NULL)
}

plot_fit <- function(x, main = NULL, xlab = NULL, ylab = NULL, xlim = NULL, ylim = NULL,
                     col = c("grey25", "firebrick"), pch = c(19, 17), legend = TRUE, ...) {
  level <- inherits(x, "quenby_level")
  if (is.null(main)) main <- if (level) "Data and phase levels" else "Data and phase trends"
  op <- graphics::par(cex = graphics::par("cex") * figure_scale())
  on.exit(graphics::par(op), add = TRUE)
  invisible(series_panel(x, main = main, xlab = xlab, ylab = ylab, xlim = xlim, ylim = ylim,
                         col = col, pch = pch, legend = isTRUE(legend), ...))
}

# What the fit plot draws, on the user's time scale:
# - runs: per phase run its label, phase (0/1), colour, time span (from, to)
#   and fitted line from (from, y0) to (to, y1): the phase level or line of
#   phase_lines(); raw_mean the phase's raw mean where it is drawn (the
#   level model's posterior-mean levels), else NA;
# - points: the observed values and (Gibbs) the average imputed values of
#   the missing ones, with kind, symbol and colour;
# - changes: the times of the phase-change lines; missing: the times of the
#   missing sessions (ticks);
# - legend: the legend's entries (text, pch, lty, lwd, col);
# - ylim: the range of everything drawn.
fit_drawing <- function(x, col = c("grey25", "firebrick"), pch = c(19, 17)) {
  s <- x$series
  col <- rep_len(col, 2L)
  pch <- rep_len(pch, 2L)
  at <- function(u) s$time_origin + u * s$time_unit  # units -> the user's time scale
  level <- inherits(x, "quenby_level")
  obs <- !is.na(s$y)
  run <- phase_runs(s)
  first <- !duplicated(run)
  ph <- s$phase[first]
  from <- as.vector(tapply(s$units, run, min))
  to <- as.vector(tapply(s$units, run, max))
  ab <- phase_lines(x)
  fitted <- attr(ab, "fitted")
  raw_means <- level && fitted == "posterior mean"
  means <- vapply(0:1, function(p) mean(s$y[obs & s$phase == p]), 0)
  runs <- data.frame(label = run_labels_of(s), phase = ph, col = col[ph + 1L],
                     from = at(from), to = at(to),
                     y0 = ab[ph + 1L, 1L] + ab[ph + 1L, 2L] * (from - s$boundary),
                     y1 = ab[ph + 1L, 1L] + ab[ph + 1L, 2L] * (to - s$boundary),
                     raw_mean = if (raw_means) means[ph + 1L] else NA_real_,
                     stringsAsFactors = FALSE)
  points <- data.frame(time = s$time[obs], y = s$y[obs], phase = s$phase[obs],
                       kind = "observed", pch = pch[s$phase[obs] + 1L],
                       col = col[s$phase[obs] + 1L], stringsAsFactors = FALSE)
  imp_pch <- imputed_symbol(pch)
  if (length(x$imputed)) {
    # imputed values are on the sampler's grid; keep the user's missing ones
    lay <- x$layout
    keep <- match(lay$user_missing, which(is.na(lay$y)))
    p <- lay$phase[lay$user_missing]
    points <- rbind(points, data.frame(time = at(lay$units[lay$user_missing]),
                                       y = x$imputed[keep], phase = p, kind = "imputed",
                                       pch = imp_pch, col = col[p + 1L],
                                       stringsAsFactors = FALSE))
  }
  miss <- any(!obs)
  shown <- length(x$imputed) > 0L
  what <- sprintf("phase %s (%s)", if (level) "level" else "line", fitted)
  legend <- list(
    legend = c(s$labels, if (miss) if (shown) "missing (imputed)" else "missing (ticks)",
               what, if (raw_means) "raw phase mean", "phase change"),
    pch = c(pch, if (miss) if (shown) imp_pch else 124, NA, if (raw_means) NA, NA),
    lty = c(NA, NA, if (miss) NA, 1, if (raw_means) 3, 2),
    lwd = c(NA, NA, if (miss) NA, 2, if (raw_means) 1, 1),
    col = c(col, if (miss) "grey40", "grey25", if (raw_means) "grey25", "grey50"))
  list(runs = runs, points = points, changes = at(s$boundaries), missing = s$time[!obs],
       legend = legend,
       ylim = range(points$y, runs$y0, runs$y1, runs$raw_mean, na.rm = TRUE))
}

# The symbol of the imputed values: an open one that looks like neither
# phase's symbol (pch 21 to 25 look like 1, 0, 5, 2, 6 without a fill; 16,
# 19 and 20 are filled circles, distinct from the open circle 1).
imputed_symbol <- function(pch) {
  looks <- c(`21` = 1, `22` = 0, `23` = 5, `24` = 2, `25` = 6)
  used <- suppressWarnings(as.numeric(pch))
  used <- ifelse(as.character(used) %in% names(looks), looks[as.character(used)], used)
  cand <- c(1, 0, 5, 2, 6)
  cand[!cand %in% used][1L]
}

# One series in the conventions of single-case graphs (see fit_drawing()
# for what is drawn). `xaxis = FALSE` leaves the time axis out (the stacked
# panels of several cases share the bottom one); `legend` places the
# legend where no data are (legend_spot()). Returns the drawing with the
# legend's box (legend_rect, user coordinates), the window (usr), the time
# axis' breaks and labels (axis) and which points were drawn (drawn).
series_panel <- function(x, main = NULL, xlab = NULL, ylab = NULL, xlim = NULL,
                         ylim = NULL, col = c("grey25", "firebrick"), pch = c(19, 17),
                         xaxis = TRUE, legend = FALSE, ...) {
  s <- x$series
  d <- fit_drawing(x, col, pch)
  if (is.null(xlim)) xlim <- range(s$time)
  fixed_y <- !is.null(ylim)
  if (is.null(ylim)) ylim <- d$ylim
  if (is.null(xlab)) xlab <- time_axis_label(s)
  if (is.null(ylab)) ylab <- if (is.null(s$outcome)) "outcome" else s$outcome
  fr <- plot_frame(xlim, ylim, d, if (legend) d$legend, fixed_y,
                   if (xaxis) function(side_axis, ...) time_axis(s, side_axis, ...),
                   main = main, xlab = xlab, ylab = ylab, ...)
  box <- fr$box
  spot <- fr$spot
  axis_at <- fr$axis
  pts <- d$points
  thin <- thin_points(pts$time, pts$y, paste(pts$pch, pts$col))
  run <- phase_runs(s)
  cols <- plot_columns()
  for (k in seq_len(nrow(d$runs))) {
    r <- d$runs[k, ]
    i <- which(run == k)
    j <- i[thin_line(s$time[i], s$y[i], cols)]
    graphics::lines(s$time[j], s$y[j], col = r$col)
  }
  o <- thin & pts$kind == "observed"
  cex <- list(...)$cex
  if (is.null(cex)) cex <- 1
  graphics::points(pts$time[o], pts$y[o], col = pts$col[o], pch = pts$pch[o], cex = cex)
  dense <- sum(o) >= 1000L
  for (k in seq_len(nrow(d$runs))) {
    r <- d$runs[k, ]
    # over a dense cloud of points of its own colour a white edge keeps the
    # line visible
    if (dense) graphics::lines(c(r$from, r$to), c(r$y0, r$y1), col = "white", lwd = 5)
    graphics::lines(c(r$from, r$to), c(r$y0, r$y1), col = r$col, lwd = 2)
    # under autocorrelation the model's level is not the raw mean: show both
    if (!is.na(r$raw_mean))
      graphics::lines(c(r$from, r$to), rep(r$raw_mean, 2L), col = r$col, lty = 3)
    graphics::mtext(r$label, side = 3, line = 0.1, at = (r$from + r$to) / 2,
                    cex = 0.8 * graphics::par("cex"), col = r$col)
  }
  graphics::abline(v = d$changes, lty = 2, col = "grey50")
  if (length(d$missing)) {
    graphics::rug(d$missing[thin_line(d$missing, d$missing, cols)], col = "grey40", lwd = 2)
    im <- thin & pts$kind == "imputed"
    graphics::points(pts$time[im], pts$y[im], pch = pts$pch[im], col = pts$col[im], cex = cex)
  }
  d$legend_rect <- if (legend) {
    lg <- d$legend
    graphics::legend(spot, legend = lg$legend, pch = lg$pch, lty = lg$lty, lwd = lg$lwd,
                     col = lg$col, bty = "n", cex = box$cex, ncol = box$ncol,
                     inset = legend_inset)$rect
  }
  d$usr <- graphics::par("usr")
  d$axis <- axis_at
  d$drawn <- thin
  invisible(d)
}

# A plot's frame: a new plot with the window xlim x ylim, the axes (the
# horizontal one by `xaxis(side_axis, ...)`, none if NULL), the box and the
# titles. With legend entries `lg` it also lays out the legend
# (legend_layouts()) and finds its place free of what `d` draws
# (legend_spot()); where none is free and ylim is not the caller's
# (`fixed_y`), the vertical axis is extended to hold it above the data.
# Returns the legend's layout (box) and place (spot), and what `xaxis`
# returned (axis).
plot_frame <- function(xlim, ylim, d, lg = NULL, fixed_y = FALSE,
                       xaxis = function(side_axis, ...) side_axis(1, ...),
                       main = NULL, xlab = NULL, ylab = NULL, ...) {
  # graphical parameters that belong to the points, not to the frame
  window <- function(yl, ..., col, bg, pch, cex, lty, lwd) graphics::plot.window(xlim, yl, ...)
  side_axis <- function(side, ..., col, bg, pch, cex, lty, lwd) graphics::Axis(side = side, ...)
  frame_box <- function(..., col, bg, pch, cex, lty, lwd) graphics::box(...)
  titles <- function(..., col, bg, pch, cex, lty, lwd)
    graphics::title(main = main, xlab = xlab, ylab = ylab, ...)
  graphics::plot.new()
  window(ylim, ...)
  box <- spot <- NULL
  if (!is.null(lg)) {
    # the first layout with a free place; else the lowest of the largest text
    layouts <- legend_layouts(lg)
    for (box in layouts) if (!is.na(spot <- legend_spot(d, box))) break
    if (is.na(spot)) {
      big <- Filter(function(l) l$cex == layouts[[1L]]$cex, layouts)
      box <- big[[which.min(vapply(big, `[[`, 0, "h"))]]
      spot <- legend_spot(d, box)
    }
    if (is.na(spot) && !fixed_y) {
      window(legend_headroom(ylim, box), ...)
      # above the data, clear of the vertical lines where it can be
      spot <- legend_spot(d, box)
      if (is.na(spot)) spot <- "top"
    }
    if (is.na(spot)) spot <- attr(spot, "fewest")
  }
  axis <- if (!is.null(xaxis)) xaxis(side_axis, ...)
  side_axis(2, ...)
  frame_box(...)
  titles(...)
  list(box = box, spot = spot, axis = axis)
}

# The text and symbols of a figure grow with the device: R draws them at a
# fixed size, which on a large image (1600 x 1000 pixels at 72 per inch are
# 22 x 14 inches) leaves them tiny. Above 10 x 7 inches they are scaled by
# the device's size over that (up to 3 times).
figure_scale <- function() {
  din <- graphics::par("din")
  min(3, max(1, min(din[1L] / 10, din[2L] / 7)))
}

# The gap between the legend and the plot's edge, as a fraction of the
# plot region.
legend_inset <- 0.01

# The legend's layouts that fit the plot's width: text sizes 0.8 and 0.7 of
# the plot's (down to 0.55 where neither fits) by 1 to 3 columns, in that
# order. Each is cex, ncol and the width and height as fractions of the plot
# region (of the current window).
legend_layouts <- function(lg) {
  usr <- graphics::par("usr")
  size <- function(cex, ncol) {
    r <- graphics::legend("topleft", legend = lg$legend, pch = lg$pch, lty = lg$lty,
                          lwd = lg$lwd, bty = "n", cex = cex, ncol = ncol, plot = FALSE)$rect
    list(cex = cex, ncol = ncol, w = r$w / diff(usr[1:2]), h = r$h / diff(usr[3:4]))
  }
  all <- list()
  for (cex in c(0.8, 0.7, 0.6, 0.55)) {
    fit <- Filter(function(l) l$w <= 1 - 2 * legend_inset,
                  lapply(seq_len(min(3L, length(lg$legend))), function(nc) size(cex, nc)))
    all <- c(all, fit)
    if (cex <= 0.7 && length(all)) break
  }
  if (!length(all)) all <- list(size(0.55, 1L))
  all
}

# Where the legend goes: the first of the corners (then the middles of the
# top and bottom edges) at which its box, `box$w` by `box$h` of the plot
# region, covers none of what is drawn (points, the lines joining them, the
# fitted lines, the phase-change lines, the ticks of missing sessions), in
# the current window. NA when
# every place covers something, with attribute "fewest" the place that
# covers the least.
legend_spot <- function(d, box) {
  usr <- graphics::par("usr")
  nx <- function(v) (v - usr[1L]) / diff(usr[1:2])
  ny <- function(v) (v - usr[3L]) / diff(usr[3:4])
  # the fitted lines at 50 points each; the series at its points and midpoints
  f <- seq(0, 1, length.out = 50L)
  r <- d$runs
  px <- c(d$points$time, outer(r$from, 1 - f) + outer(r$to, f))
  py <- c(d$points$y, outer(r$y0, 1 - f) + outer(r$y1, f))
  o <- order(d$points$time)
  if (length(o) > 1L) {
    px <- c(px, (d$points$time[o][-1L] + d$points$time[o][-length(o)]) / 2)
    py <- c(py, (d$points$y[o][-1L] + d$points$y[o][-length(o)]) / 2)
  }
  # the ticks of the missing sessions rise from the bottom edge
  px <- c(nx(px), nx(d$missing))
  py <- c(ny(py), rep(0.02, length(d$missing)))
  vx <- nx(d$changes)
  w <- box$w
  h <- box$h
  e <- legend_inset
  places <- list(topleft = c(e, 1 - e - h), topright = c(1 - e - w, 1 - e - h),
                 bottomleft = c(e, e), bottomright = c(1 - e - w, e),
                 top = c((1 - w) / 2, 1 - e - h), bottom = c((1 - w) / 2, e))
  covered <- vapply(places, function(p) {
    sum(px >= p[1L] & px <= p[1L] + w & py >= p[2L] & py <= p[2L] + h) +
      sum(vx >= p[1L] & vx <= p[1L] + w)
  }, 0)
  free <- names(places)[covered == 0]
  if (length(free)) return(free[1L])
  structure(NA_character_, fewest = names(places)[which.min(covered)])
}

# The vertical limits that leave room for the legend above the data: the
# data's range then fills the plot region below the legend's box (the axis
# extends the limits by 4% at each end).
legend_headroom <- function(ylim, box) {
  top <- 1 - box$h - 2 * legend_inset     # highest data position, of the region
  g <- max(0, 1 - (1.08 * top - 0.04))     # share of the new range above the data
  c(ylim[1L], ylim[1L] + diff(ylim) / (1 - g))
}

# The number of device pixels across the plot region (72 per inch on
# devices without pixels).
plot_columns <- function() {
  ppi <- grDevices::dev.size("px")[1L] / grDevices::dev.size("in")[1L]
  max(1, round(graphics::par("pin")[1L] * max(ppi, 72)))
}

# Which points to draw: of points of the same group (symbol and colour)
# falling into one cell of a quarter of a symbol's width (pch 19's diameter
# is 0.75 character heights), only the first, in the current window.
thin_points <- function(x, y, group) {
  if (length(x) < 1000L) return(rep(TRUE, length(x)))
  usr <- graphics::par("usr")
  cell <- 0.75 * graphics::par("csi") / 4 / graphics::par("pin")
  # cells outside the window (clipped) share the cell next to it
  nc <- ceiling(1 / cell)
  gx <- pmin(pmax(floor((x - usr[1L]) / diff(usr[1:2]) / cell[1L]), -1), nc[1L]) + 1
  gy <- pmin(pmax(floor((y - usr[3L]) / diff(usr[3:4]) / cell[2L]), -1), nc[2L]) + 1
  g <- match(group, unique(group)) - 1
  !duplicated(gx + (nc[1L] + 2) * (gy + (nc[2L] + 2) * g))
}

# Which vertices of a polyline (x increasing, NA in y breaking it) to draw at
# `cols` pixel columns across the current window: per column and unbroken
# piece the first, last, lowest and highest vertex, and the first NA of every
# break. What is drawn differs from the whole line by less than a pixel.
thin_line <- function(x, y, cols) {
  n <- length(x)
  if (n <= 4 * cols) return(seq_len(n))
  usr <- graphics::par("usr")
  na <- is.na(y)
  piece <- cumsum(na)
  col <- floor((x - usr[1L]) / diff(usr[1:2]) * cols)
  g <- piece * (cols + 2) + col
  g[na] <- NA
  ok <- which(!na)
  gk <- g[ok]
  o <- ok[order(gk, y[ok])]
  keep <- c(ok[!duplicated(gk)], ok[!duplicated(gk, fromLast = TRUE)],
            o[!duplicated(g[o])], o[!duplicated(g[o], fromLast = TRUE)],
            which(na & !c(FALSE, na[-n])))
  sort(unique(keep))
}

# The time axis: numbers at R's breaks (with thousands marks from 100,000);
# dates and date-times at the calendar breaks of pretty() within the window,
# as many as the plot's width holds (about one per inch). Returns the breaks
# and their labels.
time_axis <- function(s, side_axis, ...) {
  if (s$time_kind == "numeric") {
    # session numbers in the hundred thousands as 200,000, not 2e+05
    at <- graphics::axTicks(1)
    labels <- if (max(abs(at)) < 1e5) TRUE
              else format(at, big.mark = ",", scientific = FALSE, trim = TRUE)
    side_axis(1, at = at, labels = labels, ...)
    return(list(at = at, labels = labels))
  }
  usr <- graphics::par("usr")[1:2]
  n <- max(3L, min(10L, round(graphics::par("pin")[1L])))
  v <- if (s$time_kind == "date") structure(usr, class = "Date")
       else .POSIXct(usr, tz = if (is.null(s$time_zone)) "" else s$time_zone)
  br <- pretty(v, n = n)
  at <- as.numeric(br)
  inside <- at >= usr[1L] & at <= usr[2L]
  labels <- calendar_context(br[inside], attr(br, "labels")[inside])
  side_axis(1, at = at[inside], labels = labels, ...)
  list(at = at[inside], labels = labels)
}

# Labels of calendar breaks with the context they leave out: the year on the
# first label and where the year changes (labels such as "Mar 15" or "Jul"),
# the day on the first and where the day changes (times of day, "09:00").
calendar_context <- function(br, labels) {
  if (!length(br) || any(grepl("[0-9]{4}", labels))) return(labels)
  clock <- grepl(":", labels)
  ctx <- if (all(clock)) format(br, "%b %d") else format(br, "%Y")
  new <- !duplicated(ctx)
  labels[new] <- if (all(clock)) paste(ctx[new], labels[new]) else paste(labels[new], ctx[new])
  labels
}

# The time axis in the user's terms: the time column (or "observation"), and
# the unit of the AR(1) process and of the slopes when it is not the axis'
# own unit.
time_axis_label <- function(s) {
  own <- switch(s$time_kind, numeric = s$time_unit == 1,
                date = s$time_unit == 1, datetime = FALSE)
  if (own) s$time_name
  else sprintf("%s (time unit: %s)", s$time_name, s$time_unit_label)
}

# Intercept (at the phase boundary) and slope of the line drawn for each
# phase (rows: baseline, treatment), with attribute "fitted" saying what they
# are: the posterior means of the levels or lines, from the sampler's draws
# or integrated with the quadrature's (quad_summaries(), kept in the fit's
# cache; up to `posterior_lines_max` observations, beyond which that
# integration takes seconds), else each phase's least squares.
phase_lines <- function(x) {
  s <- x$series
  trend <- inherits(x, "quenby_trend")
  posterior <- function(b) {
    # b: the coefficients' posterior means (mu0, delta) or beta0..beta3
    out <- if (!trend) rbind(c(b[[1L]] - b[[2L]] / 2, 0), c(b[[1L]] + b[[2L]] / 2, 0))
           else rbind(c(b[[1L]] - b[[2L]] / 2, b[[3L]] - b[[4L]] / 2),
                      c(b[[1L]] + b[[2L]] / 2, b[[3L]] + b[[4L]] / 2))
    structure(unname(out), fitted = "posterior mean")
  }
  if (!is.null(x$chains)) {
    m <- colMeans(as.matrix(x$chains))
    return(posterior(if (!trend) m[c("mu0", "delta")] else m[c("beta0", "beta1", "beta2",
                                                                "beta3")]))
  }
  if (!is.null(x$quadrature) && length(s$y) <= posterior_lines_max) {
    es <- x$effect_scales
    if (is.null(attr(es, "flat"))) es <- quad_summaries(x)$effect_scales
    flat <- attr(es, "flat")
    if (!is.null(flat)) {
      return(posterior(if (!trend) c(flat[["mu0"]], es["delta", "mean"])
                       else c(flat[["beta0"]], es["level_change", "mean"], flat[["beta2"]],
                              es["slope_change", "mean"])))
    }
  }
  ls <- t(vapply(0:1, function(p) {
    i <- s$phase == p & !is.na(s$y)
    if (!trend) return(c(mean(s$y[i]), 0))
    unname(stats::coef(stats::lm(s$y[i] ~ I(s$units[i] - s$boundary))))
  }, numeric(2)))
  structure(ls, fitted = "least squares")
}

# The series length up to which the quadrature's phase lines are its
# posterior means (about a second to integrate at 100,000 observations).
posterior_lines_max <- 1e5

plot_prior <- function(x, ...) {
  quad <- !is.null(x$quadrature)
  if (is.null(x$chains) && !quad)
    stop("prior and posterior densities need method = \"quadrature\" or \"gibbs\"",
         call. = FALSE)
  st <- x$settings
  level <- inherits(x, "quenby_level")
  names <- if (level) "d" else c("d_level", "d_slope")
  mains <- if (level) "Prior and posterior" else c("Level change", "Slope change")
  scales <- if (level) st$prior_scale else c(st$prior_scale, st$prior_scale_slope)
  # The posterior density at 0 is the prior's times BF01 of the test of
  # each effect against none.
  point <- x$bf$log_bf10[x$bf$test %in% (if (level) "effect" else c("level change", "slope change"))]
  if (quad) {
    # the trend model's summaries need 21 CDF points per effect; a curve
    # needs more
    dens <- quad_posterior(x, n = if (level) 201L else 81L)$density
    panels <- Map(function(d, r, nm, mn, lb) list(dens = list(x = d$x, y = d$density), r = r,
                                               post0 = stats::dcauchy(0, 0, r) * exp(-lb),
                                               name = nm, main = mn),
                  dens, scales, names, mains, point)
  } else {
    pooled <- as.matrix(x$chains)
    cols <- if (level) "effect" else c("effect_level", "effect_slope")
    post0 <- if (level) x$savage_dickey[["posterior"]]
             else x$savage_dickey["posterior", c("level", "slope")]
    panels <- Map(function(cl, r, nm, mn, p0) list(draws = pooled[, cl], r = r, post0 = p0,
                                                   name = nm, main = mn),
                  cols, scales, names, mains, post0)
  }
  cex <- graphics::par("cex")
  if (!level) {
    op <- graphics::par(mfrow = c(1L, 2L))
    on.exit(graphics::par(op), add = TRUE)
  }
  on.exit(graphics::par(cex = cex), add = TRUE)   # (restoring mfrow resets cex)
  graphics::par(cex = graphics::par("cex") * figure_scale())
  for (pn in panels) {
    if (is.null(pn$dens)) {
      lim <- stats::quantile(pn$draws, c(0.005, 0.995), names = FALSE)
      lim <- range(lim, 0, -2 * pn$r, 2 * pn$r)
      dens <- stats::density(pn$draws, from = lim[1L], to = lim[2L])
    } else {
      dens <- pn$dens
      lim <- range(dens$x, 0, -2 * pn$r, 2 * pn$r)
    }
    grid <- seq(lim[1L], lim[2L], length.out = 400L)
    prior <- stats::dcauchy(grid, 0, pn$r)
    prior0 <- stats::dcauchy(0, 0, pn$r)
    lg <- list(legend = c("posterior", "prior", sprintf("posterior at 0: %s", fmt_num(pn$post0)),
                          sprintf("prior at 0: %s", fmt_num(prior0)),
                          sprintf("BF01 = %s", fmt_num(pn$post0 / prior0))),
               lty = c(1, 2, NA, NA, NA), lwd = 2,
               col = c("black", "grey40", "black", "black", NA), pch = c(NA, NA, 19, 1, NA))
    # the legend clear of both curves and of the line at 0
    curves <- list(points = data.frame(time = c(dens$x, grid), y = c(dens$y, prior)),
                   runs = data.frame(from = numeric(0), to = numeric(0), y0 = numeric(0),
                                     y1 = numeric(0)), changes = 0)
    fr <- plot_frame(lim, c(0, max(dens$y, prior, pn$post0)), curves, lg,
                     main = pn$main, xlab = sprintf("%s (innovation sds)", pn$name),
                     ylab = "density", ...)
    graphics::abline(v = 0, col = "grey80")
    graphics::lines(dens$x, dens$y, lwd = 2)
    graphics::lines(grid, prior, lty = 2, lwd = 2, col = "grey40")
    graphics::points(c(0, 0), c(pn$post0, prior0), pch = c(19, 1), cex = 1.3)
    graphics::legend(fr$spot, bty = "n", cex = fr$box$cex, ncol = fr$box$ncol,
                     inset = legend_inset, legend = lg$legend, lty = lg$lty, lwd = lg$lwd,
                     col = lg$col, pch = lg$pch)
  }
  invisible(NULL)
}
