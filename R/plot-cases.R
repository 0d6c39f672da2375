# The multiple-baseline figure: the cases as tiers stacked in one column on
# a shared time axis, with the staircase of their staggered phase changes.

# What the figure draws, in one coordinate system: tier i (from the top) is
# the band [lo_i, lo_i + 1] of the y axis, the tiers `gap` apart; each
# case's values are mapped into its band from the common y range (`ylim`,
# by default that of all cases' values) or, with free_y, from its own. Per
# tier: the case's name, its time points, values (raw and mapped), phase
# (0 baseline, 1 treatment) and run labels, the x of its first phase change
# (midway between the last baseline and the first treatment time; NA for a
# case that never leaves a phase), its fitted level or line per phase run
# (analysed cases) and, for a case that could not be analysed, the reason.
# The staircase: the dashed line through every tier's phase change, stepping
# between tiers midway in the gap.
cases_figure <- function(x, ylim = NULL, free_y = FALSE, gap = 0.25) {
  ids <- names(x$fits)
  tiers <- lapply(ids, function(id) {
    f <- x$fits[[id]]
    if (!is.character(f)) {
      s <- f$series
      at <- function(u) s$time_origin + u * s$time_unit
      ab <- phase_lines(f)
      run <- cumsum(c(1L, diff(s$phase) != 0L))
      lines <- lapply(unique(run), function(k) {
        i <- run == k
        p <- s$phase[i][1L]
        t <- range(s$units[i])
        list(x = at(t), y = ab[p + 1L, 1L] + ab[p + 1L, 2L] * (t - s$boundary), phase = p)
      })
      labels <- if (is.null(s$run_labels)) s$labels else s$run_labels
      starts <- c(1L, which(diff(s$phase) != 0L) + 1L)
      return(list(name = id, time = as.numeric(s$time), y = s$y, phase = s$phase,
                  run = run, run_labels = labels, run_x = vapply(unique(run), function(k)
                    mean(range(as.numeric(s$time)[run == k])), 0),
                  change = at(s$boundaries[1L]), lines = lines, reason = NA_character_,
                  starts = starts))
    }
    r <- x$raw[[id]]
    reason <- f
    if (is.null(r)) return(list(name = id, time = numeric(0), y = numeric(0),
                                phase = integer(0), run = integer(0), run_labels = character(0),
                                run_x = numeric(0), change = NA_real_, lines = list(),
                                reason = reason))
    tm <- as.numeric(r$time)
    base <- if (is.null(x$baseline)) r$phase[1L] else x$baseline
    strip <- function(v) sub("[[:space:]_.-]*[0-9]+$", "", v)
    phase <- as.integer(!(r$phase == base | strip(r$phase) == strip(base)))
    run <- cumsum(c(1L, diff(phase) != 0L))
    ch <- which(diff(phase) != 0L)
    list(name = id, time = tm, y = r$y, phase = phase, run = run,
         run_labels = r$phase[c(1L, ch + 1L)],
         run_x = vapply(unique(run), function(k) mean(range(tm[run == k])), 0),
         change = if (length(ch)) (tm[ch[1L]] + tm[ch[1L] + 1L]) / 2 else NA_real_,
         lines = list(), reason = reason)
  })
  k <- length(tiers)
  all_y <- unlist(lapply(tiers, `[[`, "y"))
  common <- if (is.null(ylim)) range(all_y, finite = TRUE) else ylim
  for (i in seq_len(k)) {
    t <- tiers[[i]]
    r <- if (free_y && any(is.finite(t$y))) range(t$y, finite = TRUE) else common
    if (diff(r) <= 0) r <- r + c(-0.5, 0.5)
    lo <- (k - i) * (1 + gap)
    t$ylim <- r
    t$band <- c(lo, lo + 1)
    t$map <- local({
      r0 <- r
      lo0 <- lo
      function(v) lo0 + (v - r0[1L]) / diff(r0)
    })
    t$y_mapped <- t$map(t$y)
    tiers[[i]] <- t
  }
  # the staircase: down each tier at its change, across in the gap below it
  sx <- numeric(0)
  sy <- numeric(0)
  for (i in seq_len(k)) {
    t <- tiers[[i]]
    top <- t$band[2L] + if (i > 1L) gap / 2 else 0
    bottom <- t$band[1L] - if (i < k) gap / 2 else 0
    if (is.finite(t$change)) {
      sx <- c(sx, t$change, t$change)
      sy <- c(sy, top, bottom)
    }
  }
  xs <- unlist(lapply(tiers, `[[`, "time"))
  list(tiers = tiers, staircase = data.frame(x = sx, y = sy),
       xlim = range(xs, finite = TRUE), ylim = c(0, k * (1 + gap) - gap), gap = gap)
}

# Where the figure's texts go on the open device, in inches and lines: the
# case names in the right margin, horizontal, each wrapped (at spaces) and
# set at a size (cex from 0.85 down to 0.5) so that its block of lines fits
# the margin (at most a third of the device's width) and its tier's pitch
# (the height of a tier and a gap), so that no two names overlap; the right
# margin in lines from the widest line; the legend in one row where it fits
# the plot's width, else two; the space above the top tier (in units of the
# tiers' y axis) that the phase labels and the legend take; the reasons of
# cases not analysed, cut to fit the plot's width. `mar`: the margins with
# the right one still to be set. Reads the device's size and text metrics
# (strwidth): call it with the device open.
cases_layout <- function(fig, mar, legend_text, legend = TRUE) {
  din <- grDevices::dev.size("in")
  csi <- graphics::par("csi")                 # a line of text at cex 1, inches
  k <- length(fig$tiers)
  names <- vapply(fig$tiers, `[[`, "", "name")
  plot_h <- max(din[2L] - (mar[1L] + mar[3L]) * csi, 0.2 * din[2L])
  # the space above the top tier: the phase labels' line, and the legend
  line_h <- 0.8 * csi
  # inches above the top tier: the phase labels (text at cex 0.8 half a
  # character above the tier) and the legend's rows with its margin
  top_space <- function(rows) line_h * (1.8 + if (legend) 1.25 * rows + 0.75 else 0)
  max_w <- din[1L] / 3
  wrap <- function(cex) {
    lines <- lapply(names, function(nm) {
      words <- strsplit(nm, " ", fixed = TRUE)[[1L]]
      out <- character(0)
      cur <- ""
      for (w in words) {
        try <- if (nzchar(cur)) paste(cur, w) else w
        if (nzchar(cur) && graphics::strwidth(try, "inches", cex = cex) > max_w) {
          out <- c(out, cur)
          cur <- w
        } else cur <- try
      }
      c(out, cur)
    })
    w <- max(vapply(unlist(lines), graphics::strwidth, 0, units = "inches", cex = cex))
    list(lines = lines, cex = cex, width = w,
         height = max(lengths(lines)) * 1.1 * csi * cex)
  }
  rows <- 1L
  for (cex in seq(0.85, 0.5, by = -0.05)) {
    lab <- wrap(cex)
    # tiers' pitch in inches once the right margin is known
    extra <- top_space(rows)
    pitch <- (plot_h - extra) * (1 + fig$gap) / (k * (1 + fig$gap))
    if (lab$width <= max_w && lab$height <= pitch) break
  }
  # the names start half a character right of the plot; a line to spare
  right <- min(lab$width, max_w) / csi + 1.5
  plot_w <- max(din[1L] - (mar[2L] + right) * csi, 0.2 * din[1L])
  ncol <- length(legend_text)
  if (legend) {
    # the legend's width at ncol columns (legend() makes every column as
    # wide as the widest text plus the symbol's segment and the gaps,
    # seg.len 2 and x.intersp 1 in its character widths: 4 of them with
    # margin), centred over the plot and reaching into the margins where
    # it must
    tw <- graphics::strwidth(legend_text, "inches", cex = 0.8)
    cw <- 4 * graphics::par("cin")[1L] * 0.8
    width_at <- function(nc) nc * (max(tw) + cw)
    avail <- plot_w + 2 * min(mar[2L], right) * csi
    for (nc in unique(c(length(tw), 2L, 1L))) {
      ncol <- nc
      if (width_at(nc) <= avail) break
    }
    rows <- as.integer(ceiling(length(tw) / ncol))
  }
  extra <- top_space(rows)
  base <- diff(fig$ylim)
  top <- base * extra / max(plot_h - extra, 0.25 * plot_h)
  reasons <- vapply(fig$tiers, function(t) {
    if (is.na(t$reason)) return(NA_character_)
    txt <- paste("not analysed:", t$reason)
    if (graphics::strwidth(txt, "inches", cex = 0.7) <= plot_w) return(txt)
    n <- nchar(txt)
    while (n > 10L && graphics::strwidth(paste0(substr(txt, 1L, n), "..."), "inches",
                                         cex = 0.7) > plot_w) n <- n - 1L
    paste0(substr(txt, 1L, n), "...")
  }, "")
  list(labels = vapply(lab$lines, paste, "", collapse = "\n"), label_cex = lab$cex,
       label_width = lab$width, label_height = lab$height, right = right,
       legend_ncol = ncol, legend_rows = rows,
       top = top, reasons = reasons, line_user = base * line_h / max(plot_h - extra, 0.25 * plot_h))
}

#' Plot the cases of a multiple-baseline analysis
#'
#' `type = "fit"` draws the multiple-baseline figure as journals print it:
#' one tier per case, stacked in one column on a shared time axis, all on the
#' same y range (`ylim`; `free_y = TRUE` gives each tier its own), each with
#' its values joined within phase runs, its fitted phase levels or lines
#' (least squares, or the sampler's posterior means), the case name at the
#' right, and the dashed phase-change line stepping from tier to tier as a
#' staircase; the phase labels stand above the top tier, and one legend
#' names what is drawn. Every case is drawn, also one that could not be
#' analysed (for example one still in baseline), with the reason in its
#' tier's corner. `type = "prior"` draws the prior and posterior of the mean
#' effect `mu` of the random-effects model (level model; the posterior at 0
#' over the prior at 0 is BF01 of `"average effect"`), or with `case` that
#' case's own plot; `type = "trace"` draws the Gibbs chains of each case's
#' effect (or with `case`, that case's traces).
#'
#' @param x Result of [level_change_bf()] or [trend_change_bf()] for several
#'   cases.
#' @param type `"fit"`, `"prior"` or `"trace"`.
#' @param case For `"prior"` and `"trace"`: the name of one case, whose own
#'   plot ([plot.quenby_fit()]) is drawn.
#' @param main,xlab,ylab Title and axis labels.
#' @param xlim Range of the time axis (default: all cases' time points).
#' @param ylim Common y range of the tiers (default: that of all values).
#' @param free_y Give each tier its own y range.
#' @param col,pch Colours and symbols of the baseline and treatment phases.
#' @param legend Draw the legend.
#' @param ... Further graphical parameters (for `"prior"` and `"trace"`, for
#'   the plot drawn).
#' @return `x`, invisibly.
#' @examples
#' set.seed(2)
#' one <- function(n0) data.frame(values = rnorm(16) + rep(c(0, 1.5), c(n0, 16 - n0)),
#'                                phase = rep(c("A", "B"), c(n0, 16 - n0)), mt = 1:16)
#' fit <- level_change_bf(list(ann = one(4), bob = one(7), cy = one(10)))
#' plot(fit)
#' @export
plot.quenby_cases <- function(x, type = c("fit", "prior", "trace"), case = NULL,
                              main = "Multiple-baseline design", xlab = NULL, ylab = NULL,
                              xlim = NULL, ylim = NULL, free_y = FALSE, col = c("grey25", "firebrick"),
                              pch = c(19, 17), legend = TRUE, ...) {
  type <- match.arg(type)
  if (!is.null(case)) {
    if (!case %in% names(x$fits) || is.character(x$fits[[case]]))
      stopf("`case` must name a case that was analysed (%s)",
            paste0("'", names(Filter(Negate(is.character), x$fits)), "'", collapse = ", "))
    plot(x$fits[[case]], type = type, ...)
    return(invisible(x))
  }
  if (type == "prior") return(invisible(plot_cases_prior(x, ...)))
  if (type == "trace") return(invisible(plot_cases_trace(x, ...)))
  fig <- cases_figure(x, ylim, free_y)
  if (!is.null(xlim)) fig$xlim <- xlim
  tiers <- fig$tiers
  first <- Find(function(t) length(t$time) > 0L, tiers)
  s1 <- Find(function(f) !is.character(f), x$fits)$series
  if (is.null(xlab)) xlab <- if (is.null(s1)) "time" else time_axis_label(s1)
  if (is.null(ylab)) ylab <- if (is.null(s1$outcome)) "outcome" else s1$outcome
  col <- rep_len(col, 2L)
  pch <- rep_len(pch, 2L)
  lv <- if (is.null(s1)) c("baseline", "treatment") else s1$labels
  fitted <- if (!is.null(Find(function(f) !is.character(f) && !is.null(f$chains), x$fits)))
    "posterior mean" else "least squares"
  legend_text <- c(lv, sprintf("phase %s (%s)", if (x$model == "level") "level" else "line",
                               fitted), "phase change")
  mar <- c(4.1, 4.1, if (is.null(main)) 1.5 else 3, NA)
  lay <- cases_layout(fig, mar, legend_text, legend)
  mar[4L] <- lay$right
  op <- graphics::par(mar = mar)
  on.exit(graphics::par(op), add = TRUE)
  top <- fig$ylim[2L] + lay$top
  graphics::plot(NA, xlim = fig$xlim, ylim = c(fig$ylim[1L], top), xlab = xlab, ylab = ylab,
                 yaxt = "n", bty = "n", main = main, yaxs = "i", ...)
  for (i in seq_along(tiers)) {
    t <- tiers[[i]]
    graphics::rect(fig$xlim[1L] - 1e9, t$band[1L], fig$xlim[2L] + 1e9, t$band[2L],
                   border = NA, col = NA)
    graphics::lines(c(graphics::par("usr")[1L], graphics::par("usr")[1L]), t$band)
    ticks <- pretty(t$ylim, 3L)
    ticks <- ticks[ticks >= t$ylim[1L] & ticks <= t$ylim[2L]]
    graphics::axis(2, at = t$map(ticks), labels = ticks, las = 1, cex.axis = 0.75)
    graphics::text(graphics::par("usr")[2L] + 0.5 * graphics::strwidth("0", cex = lay$label_cex),
                   mean(t$band), lay$labels[[i]],
                   adj = c(0, 0.5), cex = lay$label_cex, xpd = NA)
    for (k in unique(t$run)) {
      i <- t$run == k
      p <- t$phase[i][1L] + 1L
      graphics::lines(t$time[i], t$y_mapped[i], col = col[p])
      graphics::points(t$time[i], t$y_mapped[i], col = col[p], pch = pch[p])
    }
    for (l in t$lines) graphics::lines(l$x, t$map(l$y), col = col[l$phase + 1L], lwd = 2)
  }
  for (i in which(!is.na(lay$reasons)))
    graphics::text(graphics::par("usr")[1L], tiers[[i]]$band[2L], lay$reasons[i], adj = c(0, 1),
                   cex = 0.7, col = "grey30")
  graphics::lines(fig$staircase$x, fig$staircase$y, lty = 2, col = "grey40")
  if (!is.null(first))
    graphics::text(first$run_x, tiers[[1L]]$band[2L], first$run_labels, pos = 3, cex = 0.8,
                   xpd = NA, col = col[first$phase[!duplicated(first$run)] + 1L])
  if (legend)
    graphics::legend("top", bty = "n", cex = 0.8, ncol = lay$legend_ncol, inset = 0, xpd = NA,
                     legend = legend_text, pch = c(pch, NA, NA), lty = c(NA, NA, 1, 2),
                     lwd = c(NA, NA, 2, 1), col = c(col, "grey25", "grey40"))
  invisible(x)
}

# The prior and posterior of the mean effect mu of the random-effects model.
plot_cases_prior <- function(x, ...) {
  if (is.null(x$random))
    stop(paste("the combined posterior is drawn for the level model; give `case` for one",
               "case's own plot"), call. = FALSE)
  d <- x$random$density_mu
  r <- x$settings$prior_scale
  lim <- range(d$x[d$density > 1e-4 * max(d$density)], 0, -2 * r, 2 * r)
  grid <- seq(lim[1L], lim[2L], length.out = 400L)
  prior <- stats::dcauchy(grid, 0, r)
  lb <- x$bf$log_bf10[x$bf$case == "combined" & x$bf$test == "average effect"]
  post0 <- stats::dcauchy(0, 0, r) * exp(-lb)
  # the log density between the integration's nodes by a spline
  ok <- d$density > 0
  xs <- seq(max(lim[1L], min(d$x[ok])), min(lim[2L], max(d$x[ok])), length.out = 400L)
  ys <- exp(stats::splinefun(d$x[ok], log(d$density[ok]), method = "natural")(xs))
  graphics::plot(xs, ys, type = "l", lwd = 2, xlim = lim,
                 ylim = c(0, max(ys, prior, post0)),
                 xlab = "mean standardised effect mu across the cases", ylab = "density",
                 main = "Prior and posterior of the mean effect", ...)
  graphics::lines(grid, prior, lty = 2, lwd = 2, col = "grey40")
  graphics::abline(v = 0, col = "grey80")
  graphics::points(c(0, 0), c(post0, stats::dcauchy(0, 0, r)), pch = c(19, 1), cex = 1.3)
  graphics::legend("topright", bty = "n", cex = 0.8,
                   legend = c("posterior", "prior", sprintf("BF01 (average effect) = %s",
                                                            fmt_num(exp(-lb)))),
                   lty = c(1, 2, NA), lwd = 2, col = c("black", "grey40", NA))
  x
}

# The traces of every analysed case's effect (Gibbs method).
plot_cases_trace <- function(x, ...) {
  good <- Filter(function(f) !is.character(f), x$fits)
  if (!length(good) || is.null(good[[1L]]$chains))
    stop("trace plots need chains: use method = \"gibbs\"", call. = FALSE)
  vars <- if (x$model == "level") "effect" else c("effect_level", "effect_slope")
  op <- graphics::par(mfrow = c(length(good), length(vars)), mar = c(2.5, 4.1, 1.5, 1))
  on.exit(graphics::par(op), add = TRUE)
  for (nm in names(good)) for (v in vars)
    coda::traceplot(good[[nm]]$chains[, v, drop = FALSE], main = paste(nm, v),
                    ylab = v, ...)
  x
}
