# What the single-case figures draw, from the function that computes it
# (fit_drawing(), and series_panel()'s account of the legend, the window and
# the axis), against the fit's own numbers; the legend at small and large
# device sizes; date axes; trace pages; the thinning of long series.

# A device of the size of a w x h pixel image at 72 pixels per inch.
open_device <- function(w = 450, h = 300) {
  grDevices::pdf(NULL, width = w / 72, height = h / 72)
}

test_that("the fitted levels and lines are the posterior means of each phase", {
  set.seed(21)
  y <- round(c(rnorm(12, 10), rnorm(12, 14)), 2)
  y[c(4, 17)] <- NA
  lv <- level_change_bf(y[1:12], y[13:24], method = "gibbs", iterations = 300, chains = 2,
                        progress = FALSE)
  m <- colMeans(as.matrix(lv$chains))
  d <- fit_drawing(lv)
  expect_identical(d$runs$label, c("baseline", "treatment"))
  expect_equal(d$runs$y0, c(m[["mu0"]] - m[["delta"]] / 2, m[["mu0"]] + m[["delta"]] / 2))
  expect_equal(d$runs$y1, d$runs$y0)
  expect_true(d$runs$y0[1] < 11 && d$runs$y0[2] > 13)   # baseline low, treatment high
  # the dotted raw means are those of the observed values of each phase
  expect_equal(d$runs$raw_mean, c(mean(y[1:12], na.rm = TRUE), mean(y[13:24], na.rm = TRUE)))
  expect_identical(d$runs$from, c(1, 13))
  expect_identical(d$runs$to, c(12, 24))
  expect_identical(d$legend$legend[4], "phase level (posterior mean)")

  tr <- trend_change_bf(y[1:12], y[13:24], method = "gibbs", iterations = 300, chains = 2,
                        progress = FALSE)
  m <- colMeans(as.matrix(tr$chains))
  d <- fit_drawing(tr)
  b <- tr$series$boundary           # 11.5 units after the first session
  base <- c(m[["beta0"]] - m[["beta1"]] / 2, m[["beta2"]] - m[["beta3"]] / 2)
  treat <- c(m[["beta0"]] + m[["beta1"]] / 2, m[["beta2"]] + m[["beta3"]] / 2)
  expect_equal(c(d$runs$y0[1], d$runs$y1[1]), base[1] + base[2] * (c(0, 11) - b))
  expect_equal(c(d$runs$y0[2], d$runs$y1[2]), treat[1] + treat[2] * (c(12, 23) - b))
  expect_true(all(is.na(d$runs$raw_mean)))
})

# The posterior means of the level model's mu0 and delta by nested
# integrate() over theta and log g, with the dense AR(1) precision at the
# observed time points: given (theta, g) the coefficients' posterior mean is
# m = K^-1 X'Py, K = X'PX + diag(0, 1/g), and (theta, g) weigh
# |P|^(1/2) g^(-1/2) |K|^(-1/2) S^(-(N-1)/2) times their priors, S = y'Py - b'm.
dense_level_means <- function(y, t, x, r, shape) {
  o <- !is.na(y)
  y <- y[o]; t <- t[o]; x <- x[o]
  X <- cbind(1, x)
  N <- length(y)
  forms <- function(theta) {
    P <- solve(theta^abs(outer(t, t, "-")) / (1 - theta^2))
    list(ldP = as.numeric(determinant(P)$modulus), A = crossprod(X, P %*% X),
         b = drop(crossprod(X, P %*% y)), c = drop(crossprod(y, P %*% y)))
  }
  log_w <- function(f, theta, u) {
    K <- f$A + diag(c(0, exp(-u)))
    det_k <- K[1, 1] * K[2, 2] - K[1, 2]^2
    m <- c(K[2, 2] * f$b[1] - K[1, 2] * f$b[2], K[1, 1] * f$b[2] - K[1, 2] * f$b[1]) / det_k
    list(lw = 0.5 * f$ldP - 0.5 * u - 0.5 * log(det_k) -
           (N - 1) / 2 * log(f$c - sum(f$b * m)) +
           0.5 * log(r^2 / 2) - lgamma(0.5) - 0.5 * u - r^2 / (2 * exp(u)) +
           stats::dbeta(theta, shape[1], shape[2], log = TRUE), m = m)
  }
  ref <- log_w(forms(0.5), 0.5, 2 * log(r))$lw
  inner <- function(theta, k) {
    f <- forms(theta)
    stats::integrate(function(u) vapply(u, function(uu) {
      w <- log_w(f, theta, uu)
      exp(w$lw - ref) * c(1, w$m)[k]
    }, 0), -30, 30, rel.tol = 1e-10)$value
  }
  I <- vapply(1:3, function(k) stats::integrate(function(th) vapply(th, inner, 0, k = k),
                                                1e-9, 1 - 1e-7, rel.tol = 1e-10)$value, 0)
  c(mu0 = I[2] / I[1], delta = I[3] / I[1])
}

test_that("quadrature fits draw the posterior-mean levels, against nested integrate()", {
  set.seed(29)
  t <- c(1:5, 7:9, 11:14)
  y <- round(c(rnorm(6, 5), rnorm(6, 7)) + 0.5 * sin(t), 2)
  y[3] <- NA
  ph <- rep(0:1, each = 6)
  fit <- level_change_bf(y[ph == 0], y[ph == 1], time = t)
  d <- fit_drawing(fit)
  ref <- dense_level_means(y, t, ifelse(ph == 0, -0.5, 0.5), 0.5, c(1, 1))
  expect_equal(d$runs$y0, unname(ref["mu0"] + c(-0.5, 0.5) * ref["delta"]), tolerance = 1e-6)
  expect_identical(d$legend$legend[4], "phase level (posterior mean)")
  # and the raw phase means beside them, dotted
  expect_equal(d$runs$raw_mean, c(mean(y[ph == 0], na.rm = TRUE), mean(y[ph == 1])))
  # the trend model's lines: the integrated level and slope changes between them
  tr <- trend_change_bf(y[ph == 0], y[ph == 1], time = t)
  d <- fit_drawing(tr)
  es <- quad_effect_scales(tr)
  ab <- phase_lines(tr)
  expect_equal(ab[2, 1] - ab[1, 1], es["level_change", "mean"])
  expect_equal(ab[2, 2] - ab[1, 2], es["slope_change", "mean"])
  expect_identical(d$legend$legend[4], "phase line (posterior mean)")
})

test_that("without posterior draws the lines are each phase's least squares", {
  set.seed(22)
  t <- c(1:6, 9:14, 15:22)
  y <- round(rnorm(20) + rep(c(0, 2), c(12, 8)) + 0.1 * t, 2)
  y[5] <- NA
  ph <- rep(0:1, c(12, 8))
  set.seed(3)
  lv <- level_change_bf(y[ph == 0], y[ph == 1], time = t, method = "mc", iterations = 2000)
  d <- fit_drawing(lv)
  expect_equal(d$runs$y0, c(mean(y[ph == 0], na.rm = TRUE), mean(y[ph == 1])))
  expect_identical(d$legend$legend[4], "phase level (least squares)")
  set.seed(3)
  tr <- trend_change_bf(y[ph == 0], y[ph == 1], time = t, method = "mc", iterations = 2000)
  d <- fit_drawing(tr)
  for (p in 0:1) {
    ok <- ph == p & !is.na(y)
    f <- lm(y[ok] ~ t[ok])
    ends <- range(t[ph == p])
    expect_equal(c(d$runs$y0[p + 1], d$runs$y1[p + 1]),
                 unname(coef(f)[1] + coef(f)[2] * ends), info = p)
  }
  # a reversal design: every run at the level of its phase
  abab <- data.frame(score = round(rnorm(20) + rep(c(0, 3, 0, 3), each = 5), 2),
                     phase = rep(c("A1", "B1", "A2", "B2"), each = 5))
  set.seed(3)
  rv <- level_change_bf(score ~ phase, data = abab, method = "mc", iterations = 2000)
  d <- fit_drawing(rv)
  lev <- tapply(abab$score, substr(abab$phase, 1, 1), mean)
  expect_identical(d$runs$label, c("A1", "B1", "A2", "B2"))
  expect_equal(d$runs$y0, as.vector(lev[c("A", "B", "A", "B")]))
  expect_equal(d$changes, c(5.5, 10.5, 15.5))
})

test_that("imputed points are drawn, with a symbol unlike either phase's", {
  set.seed(23)
  y <- round(rnorm(24) + rep(0:1, each = 12), 2)
  miss <- c(3, 8, 20)
  y[miss] <- NA
  fit <- level_change_bf(y[1:12], y[13:24], method = "gibbs", iterations = 200, chains = 2,
                         progress = FALSE)
  looks <- c(`1` = 1, `21` = 1, `0` = 0, `22` = 0, `5` = 5, `23` = 5, `2` = 2, `24` = 2)
  cases <- list(default = c(19, 17), open = c(1, 2), filled_shapes = c(21, 22),
                circles_squares = c(1, 0), three_used = c(1, 22), same = c(5, 5))
  for (nm in names(cases)) {
    pch <- cases[[nm]]
    d <- fit_drawing(fit, pch = pch)
    imp <- d$points[d$points$kind == "imputed", ]
    expect_equal(imp$time, miss, info = nm)
    expect_equal(imp$y, fit$imputed, info = nm)
    expect_equal(imp$phase, c(0, 0, 1), info = nm)
    look <- function(p) if (as.character(p) %in% names(looks)) looks[[as.character(p)]] else p
    expect_false(look(imp$pch[1]) %in% vapply(pch, look, 0), info = nm)
    expect_identical(length(unique(imp$pch)), 1L, info = nm)
    # the legend shows the imputed symbol
    at <- match("missing (imputed)", d$legend$legend)
    expect_identical(d$legend$pch[at], imp$pch[1], info = nm)
    # observed points keep the caller's symbols
    obs <- d$points[d$points$kind == "observed", ]
    expect_identical(obs$pch, rep_len(pch, 2)[obs$phase + 1], info = nm)
  }
  # with quadrature nothing is imputed: the missing sessions are ticks
  q <- fit_drawing(level_change_bf(y[1:12], y[13:24]))
  expect_identical(unique(q$points$kind), "observed")
  expect_equal(q$missing, miss)
  expect_true("missing (ticks)" %in% q$legend$legend)
})

test_that("the legend covers no data and stays inside the plot, small and large", {
  set.seed(24)
  d <- quenby_example
  d$score[c(5, 31)] <- NA
  fits <- list(level = level_change_bf(score ~ phase, data = d),
               trend = trend_change_bf(score ~ phase, data = d),
               gibbs = level_change_bf(score ~ phase, data = d, method = "gibbs",
                                       iterations = 200, chains = 2, progress = FALSE))
  for (size in list(c(450, 300), c(1600, 1000), c(700, 700))) {
    for (nm in names(fits)) {
      open_device(size[1], size[2])
      drawn <- plot_fit(fits[[nm]])
      usr <- graphics::par("usr")
      grDevices::dev.off()
      r <- drawn$legend_rect
      info <- sprintf("%s at %d x %d", nm, size[1], size[2])
      # inside the plot region
      expect_true(r$left >= usr[1] && r$left + r$w <= usr[2] && r$top <= usr[4] &&
                    r$top - r$h >= usr[3], info = info)
      # no point and no fitted line under it
      p <- drawn$points
      inside <- p$time >= r$left & p$time <= r$left + r$w & p$y <= r$top & p$y >= r$top - r$h
      expect_false(any(inside), info = info)
      xs <- seq(0, 1, length.out = 50)
      for (k in seq_len(nrow(drawn$runs))) {
        lx <- drawn$runs$from[k] + xs * (drawn$runs$to[k] - drawn$runs$from[k])
        ly <- drawn$runs$y0[k] + xs * (drawn$runs$y1[k] - drawn$runs$y0[k])
        expect_false(any(lx >= r$left & lx <= r$left + r$w & ly <= r$top & ly >= r$top - r$h),
                     info = info)
      }
    }
  }
  # with ylim given the axis stays as asked, whatever the legend covers
  open_device()
  drawn <- plot_fit(fits$level, ylim = c(6, 13))
  expect_equal(drawn$usr[3:4], c(6, 13) + c(-1, 1) * 0.04 * 7)
  grDevices::dev.off()
})

test_that("legend_spot picks a free place, and says when there is none", {
  open_device()
  on.exit(grDevices::dev.off())
  graphics::plot.new()
  graphics::plot.window(c(0, 1), c(0, 1), xaxs = "i", yaxs = "i")
  box <- list(w = 0.3, h = 0.2)
  empty_runs <- data.frame(from = numeric(0), to = numeric(0), y0 = numeric(0),
                           y1 = numeric(0))
  drawing <- function(x, y, changes = numeric(0), missing = numeric(0))
    list(points = data.frame(time = x, y = y), runs = empty_runs, changes = changes,
         missing = missing)
  # points in the top left corner: the top right is free
  expect_identical(legend_spot(drawing(c(0.1, 0.2), c(0.9, 0.95)), box), "topright")
  # a phase-change line through both top corners' boxes leaves the bottom
  expect_identical(legend_spot(drawing(c(0.5, 0.5), c(0.5, 0.5), changes = c(0.15, 0.85)),
                               box), "top")
  # the tick of a missing session at the bottom left keeps the legend away
  top_row <- seq(0.02, 0.98, by = 0.04)
  expect_identical(legend_spot(drawing(top_row, rep(0.9, 25)), box), "bottomleft")
  expect_identical(legend_spot(drawing(top_row, rep(0.9, 25), missing = 0.1), box),
                   "bottomright")
  # points everywhere: none is free, and the fewest covered is named
  g <- expand.grid(x = seq(0.02, 0.98, by = 0.04), y = seq(0.02, 0.98, by = 0.04))
  keep <- !(g$x > 0.6 & g$y < 0.4 & g$x < 0.9)    # thin out the bottom right
  spot <- legend_spot(drawing(g$x[keep], g$y[keep]), box)
  expect_true(is.na(spot))
  expect_identical(attr(spot, "fewest"), "bottomright")
})

test_that("dated axes get calendar breaks across the plot", {
  set.seed(25)
  d <- quenby_example
  d$when <- as.POSIXct("2024-03-04 09:00", tz = "UTC") + 86400 * 1.5 * (d$time - 1)
  d$date <- as.Date("2024-01-08") + 7 * (d$time - 1)
  fits <- list(datetime = level_change_bf(score ~ phase, data = d, time = "when",
                                          time_unit = "day"),
               date = level_change_bf(score ~ phase, data = d, time = "date",
                                      time_unit = "week"))
  for (size in list(c(450, 300), c(1600, 1000))) {
    for (nm in names(fits)) {
      open_device(size[1], size[2])
      drawn <- plot_fit(fits[[nm]])
      grDevices::dev.off()
      ax <- drawn$axis
      info <- sprintf("%s at %d x %d", nm, size[1], size[2])
      expect_gte(length(ax$at), 3)
      expect_true(all(ax$at >= drawn$usr[1] & ax$at <= drawn$usr[2]), info = info)
      expect_identical(length(ax$labels), length(ax$at))
      expect_true(all(nzchar(ax$labels)), info = info)
    }
  }
  # the labels read as the dates of their breaks
  open_device(1600, 1000)
  drawn <- plot_fit(fits$date)
  grDevices::dev.off()
  br <- as.Date(drawn$axis$at, origin = "1970-01-01")
  # months, the year on the first label (the series lies within 2024)
  expect_identical(drawn$axis$labels, c(paste(format(br[1], "%b"), "2024"),
                                        format(br[-1], "%b")))
  expect_identical(format(br, "%d"), rep("01", length(br)))   # first days of months
})

test_that("calendar labels carry the year or the day they leave out", {
  br <- as.Date(c("2023-11-01", "2023-12-01", "2024-01-01", "2024-02-01"))
  expect_identical(calendar_context(br, c("Nov", "Dec", "Jan", "Feb")),
                   c("Nov 2023", "Dec", "Jan 2024", "Feb"))
  tm <- as.POSIXct(c("2024-03-04 22:00", "2024-03-05 00:00", "2024-03-05 02:00"), tz = "UTC")
  expect_identical(calendar_context(tm, c("22:00", "00:00", "02:00")),
                   c("Mar 04 22:00", "Mar 05 00:00", "02:00"))
  expect_identical(calendar_context(br, c("2023", "x", "2024", "y")), c("2023", "x", "2024", "y"))
})

test_that("trace plots fill one device page each, `pages` spreads them", {
  set.seed(26)
  y <- round(rnorm(30), 2)
  fit <- trend_change_bf(y[1:15], y[16:30], method = "gibbs", iterations = 200, chains = 2,
                         progress = FALSE)
  dir <- tempfile("trace")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (pages in 1:3) {
    files <- file.path(dir, sprintf("p%d_%%d.pdf", pages))
    grDevices::pdf(files, onefile = FALSE)
    if (pages == 1) plot(fit, type = "trace") else plot(fit, type = "trace", pages = pages)
    grDevices::dev.off()
    expect_identical(length(list.files(dir, sprintf("^p%d_", pages))), pages)
  }
  expect_error(plot(fit, type = "trace", pages = 5), "from 1 to 4 .* not 5")
  expect_error(plot(fit, type = "trace", pages = 1.5), "whole number")
  expect_error(plot(fit, pages = 2), "applies to type = \"trace\" only")
})

test_that("long series: the thinned drawing keeps every pixel column's extremes", {
  set.seed(27)
  open_device()
  on.exit(grDevices::dev.off())
  n <- 20000
  x <- seq_len(n)
  y <- cumsum(rnorm(n))
  y[c(5000:5010, 12000)] <- NA
  graphics::plot.new()
  graphics::plot.window(range(x), range(y, na.rm = TRUE))
  cols <- 300
  keep <- thin_line(x, y, cols)
  expect_lt(length(keep), n / 10)
  # per pixel column and unbroken piece, the same first, last, lowest and
  # highest vertex as the whole line
  usr <- graphics::par("usr")
  col <- floor((x - usr[1]) / diff(usr[1:2]) * cols)
  piece <- cumsum(is.na(y))
  ok <- !is.na(y)
  key <- paste(piece, col)[ok]
  kk <- ok & seq_len(n) %in% keep
  expect_equal(tapply(y[kk], paste(piece, col)[kk], min), tapply(y[ok], key, min))
  expect_equal(tapply(y[kk], paste(piece, col)[kk], max), tapply(y[ok], key, max))
  expect_equal(tapply(x[kk], paste(piece, col)[kk], min), tapply(x[ok], key, min))
  expect_equal(tapply(x[kk], paste(piece, col)[kk], max), tapply(x[ok], key, max))
  # every break is kept as a break
  expect_identical(sum(is.na(y[keep])), 2L)
  # points: each one left out lies within a quarter symbol of a drawn one
  px <- runif(5000)
  py <- runif(5000)
  graphics::plot.window(c(0, 1), c(0, 1))
  grp <- rep(c("a", "b"), 2500)
  drawn <- thin_points(px, py, grp)
  expect_lt(sum(drawn), 5000)
  cell <- 0.75 * graphics::par("csi") / 4 / graphics::par("pin")
  usr <- graphics::par("usr")
  sx <- cell[1] * diff(usr[1:2])
  sy <- cell[2] * diff(usr[3:4])
  for (i in which(!drawn)[1:200]) {
    same <- drawn & grp == grp[i]
    expect_true(any(abs(px[same] - px[i]) < sx & abs(py[same] - py[i]) < sy))
  }
})

test_that("the robustness plot marks the analysis' own prior scale", {
  fit <- level_change_bf(score ~ phase, data = quenby_example)
  rob <- bf_robustness(fit, scales = c(0.25, 1))
  expect_identical(attr(rob, "prior_scale"), fit$settings$prior_scale)
  tr <- trend_change_bf(score ~ phase, data = quenby_example, prior_scale_slope = 0.2)
  for (w in c("level", "slope", "both")) {
    rt <- bf_robustness(tr, scales = c(0.3, 1), which = w)
    expect_identical(attr(rt, "prior_scale"),
                     switch(w, level = 0.5, slope = 0.2, both = c(0.5, 0.2)), info = w)
  }
  rd <- robustness_drawing(rob, attr(rob, "prior_scale"))
  expect_identical(rd$own, 0.5)
  expect_true("the analysis' scale (0.5)" %in% rd$legend$legend)
  rd <- robustness_drawing(rt, attr(rt, "prior_scale"))
  expect_identical(rd$own, c(0.5, 0.2))
  expect_true(rd$xlim[1] <= 0.2)    # the slope's own scale lies inside the axis
  expect_identical(robustness_drawing(rob, NULL)$own, numeric(0))
  expect_identical(rd$legend$legend[1:3], unique(rt$test))
  open_device()
  on.exit(grDevices::dev.off())
  expect_silent(plot(rob))
  expect_silent(plot(rob, own_scale = NULL))
})

test_that("a long series is drawn thinned, its extremes and the analysis untouched", {
  set.seed(28)
  n <- 40000
  y <- as.numeric(stats::arima.sim(list(ar = 0.5), n)) + rep(0:1, each = n / 2)
  fit <- level_change_bf(y[1:(n / 2)], y[(n / 2 + 1):n])
  open_device(1600, 1000)
  drawn <- plot_fit(fit)
  grDevices::dev.off()
  p <- drawn$points
  expect_identical(nrow(p), as.integer(n))          # every value is in the drawing
  expect_lt(sum(drawn$drawn), n / 2)                 # but far fewer are drawn
  # what is drawn reaches the extremes of each phase to within a quarter
  # symbol (well under 1% of the plot's height)
  tol <- 0.01 * diff(drawn$usr[3:4])
  for (ph in 0:1) {
    i <- p$phase == ph
    shown <- p$y[i & drawn$drawn]
    expect_lt(max(p$y[i]) - max(shown), tol)
    expect_lt(min(shown) - min(p$y[i]), tol)
    expect_equal(range(p$time[i & drawn$drawn]), range(p$time[i]), tolerance = 1e-3)
  }
  # the phase levels are the fit's, from every value
  expect_equal(drawn$runs$y0, phase_lines(fit)[, 1])
  expect_equal(drawn$runs$y0, c(mean(y[1:(n / 2)]), mean(y[(n / 2 + 1):n])), tolerance = 1e-2)
})
