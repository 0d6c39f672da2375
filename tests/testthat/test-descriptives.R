# The phase table and the non-overlap indices against plain re-computations:
# loops over all pairs of values, closed forms on small fixtures with ties,
# and the exact null variance by enumerating every split of the values.

# Plain references: a double loop over all (baseline, treatment) pairs, and
# over all pairs of baseline sessions for the baseline trend.
ref_pairs <- function(a, b) {
  gt <- 0; eq <- 0; lt <- 0
  for (i in seq_along(a)) for (j in seq_along(b)) {
    if (b[j] > a[i]) gt <- gt + 1 else if (b[j] == a[i]) eq <- eq + 1 else lt <- lt + 1
  }
  c(gt = gt, eq = eq, lt = lt)
}
ref_trend_s <- function(a) {
  s <- 0
  for (i in seq_along(a)) for (j in seq_along(a)) if (i < j) s <- s + sign(a[j] - a[i])
  s
}
ref_indices <- function(a, b) {
  p <- ref_pairs(a, b)
  np <- length(a) * length(b)
  c(nap = unname((p["gt"] + p["eq"] / 2) / np), tau = unname((p["gt"] - p["lt"]) / np),
    tau_u = unname((p["gt"] - p["lt"] - ref_trend_s(a)) / np),
    pnd = 100 * mean(b > max(a)))
}

# Reads a printed table of right-aligned columns: each column ends where its
# header ends. Returns the cells as a data frame of strings.
read_printed <- function(lines) {
  header <- lines[1L]
  ends <- gregexpr("[^ ]+", header)[[1L]]
  ends <- ends + attr(ends, "match.length") - 1L
  starts <- c(1L, head(ends, -1L) + 1L)
  cells <- lapply(lines, function(l) trimws(substring(l, starts, ends)))
  out <- as.data.frame(do.call(rbind, cells[-1L]), stringsAsFactors = FALSE)
  names(out) <- cells[[1L]]
  out
}

test_that("NAP, Tau, Tau-U and PND match loops over all pairs, with ties", {
  set.seed(11)
  cases <- list(
    ties = list(a = c(3, 1, 2, 2, 4, 2), b = c(2, 4, 5, 4, 3, 6, 2)),
    rising_baseline = list(a = c(1, 2, 3, 4, 5), b = c(4, 5, 6, 5)),
    overlap_none = list(a = c(1, 2, 1.5), b = c(3, 4)),
    random_ties = list(a = round(rnorm(23), 1), b = round(rnorm(31, 0.4), 1)))
  for (nm in names(cases)) {
    a <- cases[[nm]]$a
    b <- cases[[nm]]$b
    fit <- level_change_bf(a, b)
    no <- nonoverlap(fit)
    ref <- ref_indices(a, b)
    expect_equal(unlist(no[1L, c("nap", "tau", "tau_u", "pnd")]), ref, info = nm)
    expect_identical(c(no$n_a, no$n_b), c(length(a), length(b)), info = nm)
    # improvement as a decrease: the same counts with the values negated
    down <- nonoverlap(fit, direction = "decrease")
    expect_equal(unlist(down[1L, c("nap", "tau", "tau_u", "pnd")]), ref_indices(-a, -b),
                 info = nm)
  }
})

test_that("Tau-U corrects the baseline trend: a closed form", {
  # baseline falling 3, 2, 1 (S_A = -3); treatment 2, 4: S = 0 + 3 = 3
  no <- nonoverlap(level_change_bf(c(3, 2, 1), c(2, 4)))
  expect_equal(no$tau, 3 / 6)
  expect_equal(no$tau_u, (3 - (-3)) / 6)
  expect_equal(no$nap, (4 + 0.5) / 6)
  expect_equal(no$pnd, 50)  # of 2 and 4 only 4 is above the baseline maximum 3
})

test_that("Kendall's S of long series with ties matches the loop", {
  set.seed(12)
  for (n in c(1, 2, 3, 7, 64, 65, 300)) {
    v <- sample(1:9, n, replace = TRUE) + 0
    expect_equal(kendall_s(v), ref_trend_s(v), info = n)
  }
})

test_that("Tau's standard error is the exact null sd of S / (nA nB), ties included", {
  # every split of the pooled values into nA baseline and nB treatment values
  # equally likely: the variance of S over all choose(n, nB) splits
  null_var <- function(a, b) {
    v <- c(a, b)
    sp <- utils::combn(length(v), length(b))
    s <- apply(sp, 2L, function(j) { p <- ref_pairs(v[-j], v[j]); p[["gt"]] - p[["lt"]] })
    mean(s^2) - mean(s)^2
  }
  fixtures <- list(no_ties = list(a = c(1, 5, 3), b = c(2, 6, 4, 7)),
                   ties = list(a = c(1, 2, 2, 3), b = c(2, 2, 4)),
                   heavy_ties = list(a = c(1, 1, 1, 2), b = c(1, 2, 2, 2, 3)))
  for (nm in names(fixtures)) {
    a <- fixtures[[nm]]$a
    b <- fixtures[[nm]]$b
    no <- nonoverlap(level_change_bf(a, b))
    expect_equal(no$tau_se, sqrt(null_var(a, b)) / (length(a) * length(b)), info = nm)
  }
  # and the closed form on a small fixture: n = 5, one group of 3 tied values
  no <- nonoverlap(level_change_bf(c(1, 2, 2), c(2, 3)))
  expect_equal(no$tau_se, sqrt(3 * 2 / 3 * (6 - 24 / 20)) / 6)
})

test_that("NAP's standard error is Hanley and McNeil's, worked by hand", {
  # A = 12 / 16 = 0.75 with nA = nB = 4: Q1 = 0.6, Q2 = 0.642857...
  # var = (0.1875 + 3 (0.6 - 0.5625) + 3 (0.6428571 - 0.5625)) / 16
  a <- c(1, 2, 3, 6)
  b <- c(2.5, 4, 5, 7)   # pairs with b above: 2 + 3 + 3 + 4 = 12
  no <- nonoverlap(level_change_bf(a, b))
  expect_equal(no$nap, 0.75)
  expect_equal(no$nap_se, sqrt((0.1875 + 3 * 0.0375 + 3 * (9 / 14 - 0.5625)) / 16))
  # unequal phases: (nB - 1) goes with Q1 (two treatment values above one
  # baseline value), (nA - 1) with Q2; here nA = 3, nB = 5, A = 11 / 15
  A <- 11 / 15
  no <- nonoverlap(level_change_bf(c(1, 2, 3), c(2.5, 4, 5, 7, 0)))
  expect_equal(no$nap, A)
  expect_equal(no$nap_se, sqrt((A * (1 - A) + 4 * (A / (2 - A) - A^2) +
                                  2 * (2 * A^2 / (1 + A) - A^2)) / 15))
  # complete non-overlap: no sampling spread in this estimate
  expect_equal(nonoverlap(level_change_bf(c(1, 2, 3), c(4, 5, 6)))$nap_se, 0)
})

test_that("reversal designs: consecutive pairs of runs and their pooled row", {
  set.seed(13)
  y <- round(rnorm(22) + rep(c(0, 1, 0, 1), c(5, 6, 5, 6)), 1)
  y[c(3, 14)] <- NA
  labs <- rep(c("A1", "B1", "A2", "B2"), c(5, 6, 5, 6))
  fit <- level_change_bf(score ~ phase, data = data.frame(score = y, phase = labs))
  no <- nonoverlap(fit)
  expect_identical(no$pair, c("A1-B1", "A2-B2", "all pairs"))
  seg <- function(l) { v <- y[labs == l]; v[!is.na(v)] }
  p1 <- ref_pairs(seg("A1"), seg("B1"))
  p2 <- ref_pairs(seg("A2"), seg("B2"))
  expect_equal(no$nap[1:2], c(ref_indices(seg("A1"), seg("B1"))[["nap"]],
                              ref_indices(seg("A2"), seg("B2"))[["nap"]]))
  np <- c(length(seg("A1")) * length(seg("B1")), length(seg("A2")) * length(seg("B2")))
  expect_equal(no$nap[3], (p1[["gt"]] + p2[["gt"]] + (p1[["eq"]] + p2[["eq"]]) / 2) / sum(np))
  expect_equal(no$tau_u[3], (p1[["gt"]] - p1[["lt"]] + p2[["gt"]] - p2[["lt"]] -
                               ref_trend_s(seg("A1")) - ref_trend_s(seg("A2"))) / sum(np))
  expect_equal(no$pnd[3], 100 * (sum(seg("B1") > max(seg("A1"))) +
                                   sum(seg("B2") > max(seg("A2")))) / 12)
  expect_equal(no$tau_se[3], sqrt(sum((no$tau_se[1:2] * np)^2)) / sum(np))
  expect_equal(no$nap_se[3], sqrt(sum((no$nap_se[1:2] * np)^2)) / sum(np))
  expect_identical(c(no$n_a[3], no$n_b[3]), c(8L, 12L))
  # a run without a partner (the A2 of ABA) is left out
  aba <- level_change_bf(score ~ phase, data = data.frame(
    score = y[1:16], phase = labs[1:16]))
  expect_identical(nonoverlap(aba)$pair, "A1-B1")
})

test_that("the phase table: every statistic of every run, missing sessions counted", {
  set.seed(14)
  t <- c(1:5, 8:10, 12:19)
  y <- round(rnorm(16) + rep(0:1, c(8, 8)), 2)
  y[c(2, 12, 13)] <- NA
  fit <- level_change_bf(y[1:8], y[9:16], time = t)
  pt <- phase_table(fit)
  expect_identical(names(pt), c("phase", "condition", "n", "missing", "mean", "sd", "median",
                                "min", "max", "slope"))
  for (p in 1:2) {
    i <- if (p == 1) 1:8 else 9:16
    v <- y[i]
    o <- !is.na(v)
    expect_identical(c(pt$n[p], pt$missing[p]), c(sum(o), sum(!o)))
    expect_equal(unlist(pt[p, c("mean", "sd", "median", "min", "max")]),
                 c(mean = mean(v[o]), sd = sd(v[o]), median = median(v[o]),
                   min = min(v[o]), max = max(v[o])))
    expect_equal(pt$slope[p], unname(coef(lm(v[o] ~ t[i][o]))[2]))
  }
  # per time unit: with time_unit = 7 the slope is per 7 time points
  wk <- level_change_bf(y[1:8], y[9:16], time = t, time_unit = 7)
  expect_equal(phase_table(wk)$slope, 7 * pt$slope)
})

test_that("several cases: per case rows and their average", {
  set.seed(15)
  mk <- function(nb, n = 12) data.frame(values = round(rnorm(n) + rep(0:1, c(nb, n - nb)), 1),
                                        phase = rep(c("A", "B"), c(nb, n - nb)), mt = 1:n)
  cases <- list(ann = mk(4), bea = mk(6), cal = mk(8))
  fit <- level_change_bf(cases)
  no <- nonoverlap(fit)
  expect_identical(no$case, c("ann", "bea", "cal", "average"))
  for (k in 1:3) {
    d <- cases[[k]]
    expect_equal(unlist(no[k, c("nap", "tau", "tau_u", "pnd")]),
                 ref_indices(d$values[d$phase == "A"], d$values[d$phase == "B"]))
  }
  expect_equal(no$tau[4], mean(no$tau[1:3]))
  expect_equal(no$nap_se[4], sqrt(sum(no$nap_se[1:3]^2)) / 3)
  pt <- phase_table(fit)
  expect_identical(pt$case, rep(c("ann", "bea", "cal", "average"), each = 2))
  expect_equal(pt$mean[7:8], c(mean(pt$mean[c(1, 3, 5)]), mean(pt$mean[c(2, 4, 6)])))
  expect_equal(pt$n[7:8], c(6, 6))
})

test_that("the printed tables show each number under its header", {
  set.seed(16)
  a <- round(rnorm(9), 2)
  b <- round(rnorm(11, 1), 2)
  a[4] <- NA
  fit <- level_change_bf(a, b)
  no <- nonoverlap(fit)
  lines <- capture.output(print(no))
  tab <- read_printed(lines[-1L])
  expect_identical(names(tab), c("pair", "n_A", "n_B", "NAP", "NAP_se", "Tau", "Tau_se",
                                 "Tau-U", "PND%"))
  cell <- function(v) fmt_report(v, 3)
  expect_identical(tab[["Tau-U"]], cell(no$tau_u))
  expect_identical(tab[["NAP_se"]], cell(no$nap_se))
  expect_identical(tab[["PND%"]], cell(no$pnd))
  expect_identical(tab[["n_A"]], "8")
  pt <- phase_table(fit)
  ptab <- read_printed(capture.output(print(pt))[-1L])
  expect_identical(ptab$missing, c("1", "0"))
  expect_identical(ptab$n, c("8", "11"))
  expect_identical(ptab$sd, cell(pt$sd))
  expect_identical(ptab$slope, cell(pt$slope))
})

test_that("the report shows the phase table and the non-overlap indices", {
  set.seed(17)
  fit <- level_change_bf(round(rnorm(10), 2), round(rnorm(10, 1), 2))
  no <- nonoverlap(fit)
  pt <- phase_table(fit)
  cell <- function(v) fmt_report(v, 3)
  txt <- capture.output(quenby_report(fit))
  at <- match("Non-overlap", txt)
  expect_false(is.na(at))
  # the example series as a reader sees it: three digits, trailing zeros kept
  ex <- capture.output(quenby_report(level_change_bf(score ~ phase, data = quenby_example)))
  ex_tab <- read_printed(ex[match("Non-overlap", ex) + 1:2])
  expect_identical(unlist(ex_tab[1, c("n_A", "NAP", "Tau_se", "Tau-U", "PND%")]),
                   c(n_A = "19", NAP = "0.765", Tau_se = "0.190", `Tau-U` = "0.776",
                     `PND%` = "5.26"))
  tab <- read_printed(txt[at + 1:2])
  expect_identical(tab$NAP, cell(no$nap))
  expect_identical(tab$Tau_se, cell(no$tau_se))
  at <- match("Phases", txt)
  ptab <- read_printed(txt[at + 1:3])
  expect_identical(ptab$mean, cell(pt$mean))
  expect_identical(ptab$phase, c("baseline", "treatment"))
  md <- capture.output(quenby_report(fit, format = "markdown"))
  at <- match("### Non-overlap", md)
  head_ <- trimws(strsplit(md[at + 2L], "|", fixed = TRUE)[[1L]][-1L])
  row <- trimws(strsplit(md[at + 4L], "|", fixed = TRUE)[[1L]][-1L])
  expect_identical(row[match("Tau-U", head_)], cell(no$tau_u))
  expect_identical(row[match("PND%", head_)], cell(no$pnd))
  # several cases: the average row in the report
  set.seed(18)
  mk <- function(nb, n = 10) data.frame(values = rnorm(n) + rep(0:1, c(nb, n - nb)),
                                        phase = rep(c("A", "B"), c(nb, n - nb)), mt = 1:n)
  cf <- level_change_bf(list(ann = mk(4), bea = mk(6)))
  txt <- capture.output(quenby_report(cf))
  at <- match("Non-overlap", txt)
  tab <- read_printed(txt[at + 1:4])
  expect_identical(tab$case, c("ann", "bea", "average"))
  expect_identical(tab$NAP[3], cell(nonoverlap(cf)$nap[3]))
})

test_that("phase_table and nonoverlap refuse what is not a fit", {
  expect_error(phase_table(1:3), "must be a result of level_change_bf")
  expect_error(nonoverlap(data.frame()), "must be a result of level_change_bf")
  fit <- level_change_bf(c(1, 3, 2), c(4, 6, 5))
  expect_error(nonoverlap(fit, direction = "up"), "should be one of")
})

test_that("a pair whose run has no observed value has no indices, and is not pooled", {
  y <- c(1, 2, 3, 5, 6, 7, NA, NA, NA, 8, 9, 10, 4, 2, 1, 9, 8, 7)
  labs <- rep(c("A1", "B1", "A2", "B2", "A3", "B3"), each = 3)
  fit <- level_change_bf(score ~ phase, data = data.frame(score = y, phase = labs))
  no <- nonoverlap(fit)
  expect_identical(no$pair, c("A1-B1", "A2-B2", "A3-B3", "all pairs"))
  expect_true(is.na(no$nap[2]) && is.na(no$tau[2]))
  expect_identical(c(no$n_a[2], no$n_b[2]), c(0L, 3L))
  p1 <- ref_pairs(1:3, 5:7)
  p3 <- ref_pairs(c(4, 2, 1), c(9, 8, 7))
  expect_equal(no$nap[4], (p1[["gt"]] + p3[["gt"]]) / 18)
  expect_identical(c(no$n_a[4], no$n_b[4]), c(6L, 6L))
  # no pair with observed values on both sides: the pooled row is empty too
  y2 <- c(NA, NA, NA, 1, 2, 3, 5, 4, 6, NA, NA, NA)
  none <- nonoverlap(level_change_bf(score ~ phase, data = data.frame(
    score = y2, phase = rep(c("A1", "B1", "A2", "B2"), each = 3))))
  expect_identical(none$pair, c("A1-B1", "A2-B2", "all pairs"))
  expect_true(all(is.na(none$nap)))
  pt <- phase_table(fit)
  expect_identical(pt$n[3], 0L)
  expect_identical(pt$missing[3], 3L)
  expect_true(all(is.na(unlist(pt[3, c("mean", "sd", "median", "min", "max", "slope")]))))
})
