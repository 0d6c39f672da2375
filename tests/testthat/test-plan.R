# plan_sessions(): the search over sizes against every size evaluated, the
# rates against bf_design() at the same seed, and the common random numbers.

test_that("bisection finds the smallest size that meets both targets", {
  args <- list(effect = 2, theta = 0.3, p_h1 = 0.5, p_h0 = 0.3, threshold = 3,
               threshold_h0 = 1.5, sizes = seq(4, 28, 4), n_sim = 60, seed = 3,
               progress = FALSE)
  all <- do.call(plan_sessions, c(args, search = "all"))
  bis <- do.call(plan_sessions, args)
  expect_equal(all$rates$size, seq(4, 28, 4))
  met <- all$rates$p_h1 >= 0.5 & all$rates$p_h0 >= 0.3
  expect_equal(all$rates$met, met)
  expect_equal(all$size, all$rates$size[which(met)[1]])
  expect_equal(bis$size, all$size)
  expect_lt(nrow(bis$rates), nrow(all$rates))
  # every size the bisection evaluated has the rates of the full search
  common <- match(bis$rates$size, all$rates$size)
  expect_equal(bis$rates, all$rates[common, ], ignore_attr = TRUE)
  expect_equal(all$phases, c(A = all$size, B = all$size))
})

test_that("each size's rates are those of bf_design() at the plan's seed", {
  plan <- plan_sessions(effect = 1.5, theta = 0.5, p_h1 = 0.3, threshold = 3, threshold_h0 = 2,
                        sizes = c(5, 10), n_sim = 40, seed = 12, search = "all",
                        progress = FALSE, prior_scale = 0.707)
  for (n in c(5, 10)) {
    des <- bf_design(c(A = n, B = n), effect = c(0, 1.5), theta = 0.5, n_sim = 40,
                     threshold = 3, seed = 12, progress = FALSE, prior_scale = 0.707)
    dr <- attr(des, "draws")
    r <- plan$rates[plan$rates$size == n, ]
    expect_equal(r$p_h1, des$p_h1[2])
    expect_equal(r$p_h1_null, des$p_h1[1])
    expect_equal(r$p_h0, mean(dr$log_bf10[dr$setting == 1] <= -log(2)))
    expect_equal(r$p_h0_effect, mean(dr$log_bf10[dr$setting == 2] <= -log(2)))
  }
})

test_that("candidate sizes share their innovations, so a series' evidence moves smoothly", {
  lbf <- function(n, seed) {
    des <- bf_design(c(A = n, B = n), effect = 1.5, theta = 0.3, n_sim = 150, seed = seed,
                     progress = FALSE)
    attr(des, "draws")$log_bf10
  }
  a <- lbf(10, 1)
  expect_gt(cor(a, lbf(11, 1)), 0.8)
  # fresh noise at the same size: only the effect in common
  expect_lt(abs(cor(a, lbf(10, 2))), 0.3)
})

test_that("a plan over the number of cases of a multiple-baseline design", {
  cases <- function(k) lapply(seq_len(k), function(j) c(A = 3 + 2 * j, B = 13 - 2 * j))
  plan <- plan_sessions(effect = 1.5, theta = 0.3, p_h1 = 0.3, threshold = 3, design = cases,
                        sizes = 1:3, n_sim = 12, seed = 2, search = "all", progress = FALSE)
  expect_equal(plan$rates$size, 1:3)
  expect_true(is.na(plan$size) || plan$size %in% 1:3)
  expect_match(design_sentence(plan), "multiple-baseline design of|No size up to 3")
})

test_that("an unreachable target says so, and print shows the rates under their headers", {
  plan <- plan_sessions(effect = 0.5, theta = 0.3, p_h1 = 0.9, threshold = 10, sizes = c(4, 6),
                        n_sim = 10, seed = 1, progress = FALSE)
  expect_true(is.na(plan$size))
  expect_null(plan$phases)
  out <- capture.output(print(plan))
  expect_equal(out[1], "No number of sessions per phase up to 6 meets the targets.")
  expect_match(design_sentence(plan), "^No number of sessions per phase up to 6 gave BF10 >= 10")
  plan <- plan_sessions(effect = 3, theta = 0.2, p_h1 = 0.5, threshold = 3, sizes = c(4, 8, 12),
                        n_sim = 30, seed = 5, search = "all", progress = FALSE)
  out <- capture.output(print(plan))
  head <- strsplit(trimws(grep("^ size", out, value = TRUE)), " +")[[1]]
  row <- strsplit(trimws(grep("^ 8 ", out, value = TRUE)), " +")[[1]]
  expect_equal(row[match("BF10>=3|d=3", head)], sprintf("%.3f", plan$rates$p_h1[2]))
  expect_equal(row[match("met", head)], if (plan$rates$met[2]) "yes" else "no")
  expect_match(design_sentence(plan), sprintf("We chose an AB design \\(%d baseline", plan$size))
})

test_that("the plan's arguments are checked", {
  cases <- list(list(args = list(effect = 0), msg = "one non-zero number"),
                list(args = list(effect = 1, p_h1 = 1.2), msg = "`p_h1` must be a probability"),
                list(args = list(effect = 1, sizes = c(5, 3)), msg = "increasing whole numbers"),
                list(args = list(effect = 1, design = "ABC"), msg = "`design` must be"),
                list(args = list(effect = 1, threshold_h0 = 0.5), msg = "at least 1"))
  for (cs in cases)
    expect_error(do.call(plan_sessions, c(cs$args, n_sim = 2, progress = FALSE)), cs$msg,
                 info = cs$msg)
})
