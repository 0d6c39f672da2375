# bf_design(): the simulated series against a plain re-computation from the
# documented random streams, their moments against the model, and the rates
# against a plain loop of simulations and analyses.

# The streams as the help page states them, written out: stream i after
# set.seed(seed) of L'Ecuyer-CMRG; case k, run j draws its innovations from
# substream 2 (16 (k - 1) + j) - 1 and its missing-session uniforms from the
# next one.
plain_stream <- function(seed, i) {
  if (!exists(".Random.seed", envir = globalenv())) runif(1)
  old <- .Random.seed
  on.exit(assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  s <- .Random.seed
  for (k in seq_len(i)) s <- parallel::nextRNGStream(s)
  s
}
plain_draw <- function(stream, m, n, draw) {
  old <- .Random.seed
  on.exit(assign(".Random.seed", old, envir = globalenv()))
  s <- stream
  for (k in seq_len(m)) s <- parallel::nextRNGSubStream(s)
  assign(".Random.seed", s, envir = globalenv())
  draw(n)
}
# One case of series i: y = d x + slope x tc + e with the AR(1) run by hand.
plain_case <- function(seed, i, k, phases, d, theta, slope = 0, missing = 0) {
  st <- plain_stream(seed, i)
  u <- v <- numeric(0)
  for (j in seq_along(phases)) {
    u <- c(u, plain_draw(st, 2 * (16 * (k - 1) + j) - 1, phases[[j]], rnorm))
    v <- c(v, plain_draw(st, 2 * (16 * (k - 1) + j), phases[[j]], runif))
  }
  e <- numeric(length(u))
  e[1] <- u[1] / sqrt(1 - theta^2)
  for (t in seq_along(u)[-1]) e[t] <- theta * e[t - 1] + u[t]
  lab <- rep(names(phases), phases)
  x <- ifelse(lab == names(phases)[1], -0.5, 0.5)
  tc <- seq_along(u) - (phases[[1]] + 0.5)
  y <- d * x + slope * x * tc + e
  y[v < missing] <- NA
  data.frame(session = seq_along(y), phase = lab, y = y, stringsAsFactors = FALSE)
}

test_that("every simulated series is the documented model analysed as a user would", {
  settings <- list(
    ab = list(phases = c(A = 6, B = 8), effect = c(0, 1.2), theta = c(0, 0.7), missing = 0.2,
              model = "level", args = list(prior_scale = 0.707)),
    abab = list(phases = c(A = 4, B = 4, A = 4, B = 5), effect = 1, theta = 0.4, missing = 0,
                model = "level", args = list(theta_shape = c(2, 2))),
    trend = list(phases = c(A = 7, B = 7), effect = 0.5, theta = 0.3, missing = 0,
                 model = "trend", slope = 0.3, args = list(prior_scale_slope = 0.2)))
  for (nm in names(settings)) {
    cs <- settings[[nm]]
    des <- do.call(bf_design, c(list(cs$phases, effect = cs$effect, theta = cs$theta,
                                     n_sim = 4, model = cs$model, missing = cs$missing,
                                     slope = if (is.null(cs$slope)) 0 else cs$slope,
                                     seed = 77, progress = FALSE), cs$args))
    dr <- attr(des, "draws")
    for (r in which(dr$sim %in% c(1, 4))) {
      df <- plain_case(77, dr$sim[r], 1, cs$phases, dr$effect[r], dr$theta[r],
                       if (is.null(dr$slope)) 0 else dr$slope[r], cs$missing)
      fun <- if (cs$model == "level") level_change_bf else trend_change_bf
      want <- do.call(fun, c(list(y ~ phase, data = df, time = "session"), cs$args))$bf
      test <- if (cs$model == "level") "effect" else "level & slope"
      expect_equal(dr$log_bf10[r], want$log_bf10[want$test == test], tolerance = 1e-10,
                   info = paste(nm, r))
    }
  }
})

test_that("several cases draw each case from its own substreams and combine as the analysis does", {
  phases <- list(c(A = 4, B = 8), c(A = 7, B = 5))
  des <- bf_design(phases, effect = 1, theta = 0.3, n_sim = 2, seed = 5, progress = FALSE)
  dr <- attr(des, "draws")
  for (i in 1:2) {
    cases <- lapply(1:2, function(k) {
      d <- plain_case(5, i, k, phases[[k]], 1, 0.3)
      data.frame(values = d$y, phase = d$phase, mt = d$session)
    })
    want <- level_change_bf(cases)$bf
    expect_equal(dr$log_bf10[i], want$log_bf10[want$test == "common effect"],
                 tolerance = 1e-10)
  }
})

test_that("the simulated series have the model's mean, sd and lag-1 autocorrelation", {
  set.seed(1)
  old <- .Random.seed
  on.exit(assign(".Random.seed", old, envir = globalenv()), add = TRUE)
  M <- 4000
  theta <- 0.6
  d <- 0.8
  lay <- design_layout(c(A = 15, B = 15), "level", FALSE, NULL, NULL)
  streams <- design_streams(123, M)
  ys <- t(vapply(streams, function(s)
    simulate_case(lay$cases[[1]], design_draws(s, lay$cases)[[1]], d, theta), numeric(30)))
  v <- 1 / (1 - theta^2)   # stationary variance of e
  x <- rep(c(-0.5, 0.5), each = 15)
  # the first session (stationary start), both sides of the phase change and
  # the last; tolerances four sampling standard errors over M draws
  for (t in c(1, 15, 16, 29)) {
    expect_lt(abs(mean(ys[, t]) - d * x[t]), 4 * sqrt(v / M))
    expect_lt(abs(var(ys[, t]) - v), 4 * v * sqrt(2 / (M - 1)))
    expect_lt(abs(cor(ys[, t], ys[, t + 1]) - theta), 4 * (1 - theta^2) / sqrt(M))
  }
  # the missing sessions: each with probability `missing`, independently
  miss <- vapply(streams[1:1000], function(s)
    is.na(simulate_case(lay$cases[[1]], design_draws(s, lay$cases)[[1]], d, theta,
                        missing = 0.15)), logical(30))
  expect_lt(abs(mean(miss) - 0.15), 4 * sqrt(0.15 * 0.85 / length(miss)))
  expect_lt(abs(cor(miss[1, ], miss[2, ])), 4 / sqrt(ncol(miss)))
})

test_that("a longer phase extends its run's innovations (common random numbers)", {
  set.seed(1)
  old <- .Random.seed
  on.exit(assign(".Random.seed", old, envir = globalenv()), add = TRUE)
  s <- design_streams(9, 1)[[1]]
  short <- design_draws(s, design_layout(c(A = 5, B = 5), "level", FALSE, NULL, NULL)$cases)
  long <- design_draws(s, design_layout(c(A = 7, B = 6), "level", FALSE, NULL, NULL)$cases)
  expect_equal(long[[1]]$u[1:5], short[[1]]$u[1:5])
  expect_equal(long[[1]]$u[8:12], short[[1]]$u[6:10])
  expect_equal(long[[1]]$v[8:12], short[[1]]$v[6:10])
  two <- design_draws(s, design_layout(list(c(A = 5, B = 5), c(A = 3, B = 7)), "level",
                                       FALSE, NULL, NULL)$cases)
  expect_equal(two[[1]], short[[1]])
})

test_that("the rates agree with a plain loop of simulations and level_change_bf()", {
  # settings where the rates are near 1/2, so that a fault shows
  n <- 400
  rows <- list(list(effect = 2, threshold = 3, rate = "p_h1"),
               list(effect = 0, threshold = 1.5, rate = "p_h0"))
  for (r in rows) {
    des <- bf_design(c(A = 10, B = 10), effect = r$effect, theta = 0.3, n_sim = n,
                     threshold = r$threshold, seed = 31, progress = FALSE)
    set.seed(2024)
    lbf <- vapply(seq_len(n), function(i) {
      e <- as.numeric(arima.sim(list(ar = 0.3), 20))
      y <- e + r$effect * rep(c(-0.5, 0.5), each = 10)
      level_change_bf(y[1:10], y[11:20], progress = FALSE)$bf$log_bf10[1]
    }, 0)
    p_loop <- if (r$rate == "p_h1") mean(lbf >= log(r$threshold)) else mean(-lbf >= log(r$threshold))
    p_des <- des[[r$rate]]
    se <- sqrt(p_des * (1 - p_des) / n + p_loop * (1 - p_loop) / n)
    expect_gt(p_des, 0.2)
    expect_lt(p_des, 0.8)
    expect_lt(abs(p_des - p_loop), 4 * se)
    expect_equal(des[[if (r$rate == "p_h1") "se_h1" else "se_h0"]],
                 sqrt(p_des * (1 - p_des) / n))
    expect_equal(des$p_h1 + des$p_h0 + des$p_inconclusive, 1)
  }
})

test_that("the result depends on the seed alone: plans, chunks, the caller's random state", {
  skip_if_not_installed("future.apply")
  run <- function(...) bf_design(c(A = 6, B = 6), effect = c(0, 1), theta = 0.5, n_sim = 24,
                                 seed = 4, progress = FALSE, ...)
  set.seed(99)
  before <- .Random.seed
  one <- run()
  expect_identical(.Random.seed, before)
  expect_identical(attr(run(chunk_size = 5), "draws"), attr(one, "draws"))
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  expect_identical(attr(run(), "draws"), attr(one, "draws"))
  future::plan(future::sequential)
  # the Monte Carlo method draws from the series' own streams as well
  mc <- function() bf_design(c(A = 6, B = 6), effect = 1, theta = 0.5, n_sim = 6, seed = 4,
                             progress = FALSE, method = "mc", iterations = 200, chunk_size = 2)
  expect_identical(attr(mc(), "draws"), attr(mc(), "draws"))
  # without a seed: one drawn from the caller's state
  set.seed(3)
  a <- bf_design(c(A = 6, B = 6), effect = 1, n_sim = 5, progress = FALSE)
  set.seed(3)
  b <- bf_design(c(A = 6, B = 6), effect = 1, n_sim = 5, progress = FALSE)
  expect_identical(attr(a, "draws"), attr(b, "draws"))
  # a session without a seed yet keeps its own generator kind
  kinds <- RNGkind()
  on.exit(RNGkind(kinds[1], kinds[2], kinds[3]), add = TRUE)
  RNGkind("Knuth-TAOCP-2002")
  rm(".Random.seed", envir = globalenv())
  expect_identical(attr(run(), "draws"), attr(one, "draws"))
  expect_false(exists(".Random.seed", envir = globalenv()))
  expect_equal(RNGkind()[1], "Knuth-TAOCP-2002")
})

test_that("a sequential design stops at the first look that reaches the threshold", {
  des <- bf_design(c(A = 8, B = 12), effect = c(0, 2), theta = 0.2, n_sim = 30, threshold = 3,
                   sequential = TRUE, min_sessions = 4, seed = 8, progress = FALSE)
  dr <- attr(des, "draws")
  for (r in which(dr$sim %in% 1:6)) {
    df <- plain_case(8, dr$sim[r], 1, c(A = 8, B = 12), dr$effect[r], 0.2)
    sq <- bf_sequential(level_change_bf(y ~ phase, data = df), progress = FALSE)
    sq <- sq[sq$test == "effect" & sq$treatment_sessions >= 4, ]
    hit <- which(abs(sq$log_bf10) >= log(3))
    stop_at <- if (length(hit)) hit[1] else nrow(sq)
    expect_equal(dr$sessions[r], sq$treatment_sessions[stop_at], info = r)
    expect_equal(dr$log_bf10[r], sq$log_bf10[stop_at], tolerance = 1e-10, info = r)
    expect_equal(dr$decision[r], if (length(hit)) sign(sq$log_bf10[stop_at]) else 0)
  }
  for (i in 1:2) {
    d <- dr[dr$setting == i, ]
    expect_equal(des$p_h1[i], mean(d$decision == 1))
    expect_equal(des$p_wrong[i], if (des$effect[i] == 0) mean(d$decision == 1)
                                 else mean(d$decision == -1))
    expect_equal(des$sessions_mean[i], mean(d$sessions))
    expect_equal(des$sessions_median[i], unname(quantile(d$sessions, 0.5, type = 1)))
    stopping <- attr(des, "stopping")
    expect_equal(sum(stopping$share[stopping$setting == i]), 1)
    cur <- design_stopping_curves(des)
    last <- cur[cur$setting == i & cur$sessions == 12, ]
    expect_equal(last$stopped_h1, mean(d$decision == 1))
    expect_equal(last$stopped_h0, mean(d$decision == -1))
  }
})

test_that("print shows each rate under its header and the methods sentence", {
  des <- bf_design(c(A = 6, B = 6), effect = c(0, 2), theta = 0.3, n_sim = 20, threshold = 3,
                   seed = 1, progress = FALSE)
  out <- capture.output(print(des))
  head <- grep("BF10>=3", out, value = TRUE)
  expect_length(head, 1)
  row <- strsplit(trimws(grep("^ 2 ", out, value = TRUE)), " +")[[1]]
  cols <- strsplit(trimws(head), " +")[[1]]
  expect_equal(row[match("BF10>=3", cols)], sprintf("%.3f", des$p_h1[2]))
  expect_equal(row[match("BF01>=3", cols)], sprintf("%.3f", des$p_h0[2]))
  expect_true("Each rate from 20 series or more: binomial standard error at most 0.112." %in% out)
  s <- design_sentence(des)
  expect_match(s, "20 series of an AB design (6 baseline and 6 treatment sessions)", fixed = TRUE)
  expect_match(s, sprintf("with d = 2, %s of the series gave BF10 >= 3",
                          sprintf("%.0f%%", 100 * des$p_h1[2])), fixed = TRUE)
  expect_true(grepl("Cauchy prior of scale 0.5", paste(out, collapse = " ")))
  b <- design_evidence_boxes(des)
  expect_equal(b$labels, c("d = 0", "d = 2"))
  expect_equal(b$stats[3, ], des$log_bf10_median)
  dr <- attr(des, "draws")
  expect_equal(b$stats[3, 2], median(dr$log_bf10[dr$setting == 2]))
})

test_that("the design's arguments are checked with messages that say what is wrong", {
  cases <- list(
    list(args = list(c(10, 10)), msg = "named vector of phase lengths"),
    list(args = list(c(A = 10, A = 10)), msg = "needs a baseline and a treatment phase"),
    list(args = list(c(A = 10, B = 2.5)), msg = "whole numbers"),
    list(args = list(c(A = 5, B = 5, A = 5, B = 5), model = "trend"),
         msg = "one baseline phase followed by one treatment"),
    list(args = list(list(c(A = 5, B = 5), c(A = 3, B = 7)), sequential = TRUE),
         msg = "sequential designs are for one series"),
    list(args = list(c(A = 5, B = 5, A = 5), sequential = TRUE),
         msg = "last phase must be a treatment phase"),
    list(args = list(c(A = 5, B = 5), sequential = TRUE, min_sessions = 8),
         msg = "must not exceed `max_sessions`"),
    list(args = list(c(A = 5, B = 5), theta = 1), msg = "`theta` must be numbers in \\[0, 1\\)"),
    list(args = list(c(A = 5, B = 5), missing = 1), msg = "`missing` must be a probability"),
    list(args = list(c(A = 5, B = 5), threshold = 0.5), msg = "at least 1"),
    list(args = list(c(A = 5, B = 5), test = "slope change"), msg = "has no row \"slope change\""),
    list(args = list(c(A = 5, B = 5), prior_scale = -1), msg = "`prior_scale` must be"),
    list(args = list(c(A = 2, B = 2, A = 2, B = 2)),
         msg = "\\(A = 2, B = 2, A = 2, B = 2\\) is no design the analysis takes"),
    list(args = list(rep(c(A = 3, B = 3), 5)), msg = "at most 8 phases of at least 3"))
  for (cs in cases)
    expect_error(do.call(bf_design, c(cs$args, n_sim = 2, seed = 1, progress = FALSE)),
                 cs$msg, info = cs$msg)
})

test_that("series the analysis cannot take are counted, not hidden in the rates", {
  # phases of 2 sessions with a third of them missing: many series keep
  # fewer than 2 observed values in a phase
  expect_warning(des <- bf_design(c(A = 2, B = 3), effect = 1, theta = 0.3, n_sim = 40,
                                  missing = 0.35, seed = 2, progress = FALSE),
                 "fewer than 2 observed values")
  dr <- attr(des, "draws")
  expect_gt(des$n_failed, 0)
  expect_equal(des$n_failed, sum(is.na(dr$log_bf10)))
  ok <- dr$log_bf10[!is.na(dr$log_bf10)]
  expect_equal(des$p_h1, mean(ok >= log(10)))
})

test_that("the analysis of a long simulated series recovers the simulated parameters", {
  # the simulated d, slope change, theta and innovation sd are the analysis'
  # own parameters: each true value within four posterior sds
  set.seed(1)
  old <- .Random.seed
  on.exit(assign(".Random.seed", old, envir = globalenv()), add = TRUE)
  s <- design_streams(5, 1)[[1]]
  cases <- list(
    level = list(phases = c(A = 1000, B = 1000), model = "level", d = 0.7, theta = 0.5,
                 slope = 0, truth = c(effect = 0.7, theta = 0.5, sigma = 1)),
    trend = list(phases = c(A = 300, B = 300), model = "trend", d = 0.8, theta = 0.3,
                 slope = 0.01,
                 truth = c(effect_level = 0.8, effect_slope = 0.01, theta = 0.3, sigma = 1)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    lay <- design_layout(cs$phases, cs$model, FALSE, NULL, NULL)$cases[[1]]
    y <- simulate_case(lay, design_draws(s, list(lay))[[1]], cs$d, cs$theta, cs$slope)
    df <- data.frame(y = y, phase = lay$labels)
    fit <- if (cs$model == "level") level_change_bf(y ~ phase, data = df)
           else trend_change_bf(y ~ phase, data = df)
    post <- summary(fit)$posterior
    for (p in names(cs$truth))
      expect_lt(abs(post[p, "mean"] - cs$truth[[p]]), 4 * post[p, "sd"], label = paste(nm, p))
  }
})

test_that("a part of the table prints as a data frame", {
  des <- bf_design(c(A = 6, B = 6), effect = c(0, 2), n_sim = 5, seed = 1, progress = FALSE)
  part <- des[, c("effect", "p_h1")]
  out <- capture.output(print(part))
  expect_match(out[1], "effect +p_h1")
  expect_length(out, 3)
})

test_that("the progress bar moves over the series and changes no result", {
  quiet <- bf_design(c(A = 5, B = 5), effect = 1, n_sim = 30, seed = 6, progress = FALSE,
                     chunk_size = 4)
  out <- capture.output(shown <- bf_design(c(A = 5, B = 5), effect = 1, n_sim = 30, seed = 6,
                                           progress = TRUE, chunk_size = 4))
  expect_true(any(grepl("100%", out)))
  expect_identical(attr(shown, "draws"), attr(quiet, "draws"))
})

test_that("a sequential trend design counts stopping for H1 as wrong only without any change", {
  des <- bf_design(c(A = 8, B = 10), effect = c(0, 1), slope = c(0, 0.2), theta = 0.3,
                   n_sim = 6, model = "trend", sequential = TRUE, min_sessions = 4,
                   threshold = 3, seed = 3, progress = FALSE)
  null <- des$effect == 0 & des$slope == 0
  expect_equal(des$p_wrong[null], des$p_h1[null])
  expect_equal(des$p_wrong[!null], des$p_h0[!null])
})

test_that("the methods sentence gives a rate under 1% as such, not as 0%", {
  d <- bf_design(c(A = 10, B = 10), effect = c(0, 1), theta = 0.3, n_sim = 200, seed = 1,
                 progress = FALSE)
  expect_identical(d$p_h1[d$effect == 1], 0.005)
  s <- design_sentence(d)
  expect_match(s, "with d = 1, 0.5% of the series gave BF10 >= 10", fixed = TRUE)
})
