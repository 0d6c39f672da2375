# Many series: tables by default, every failed case named, chunking that
# does not change the numbers.

many_fixture <- function() {
  set.seed(21)
  ok <- function(nb, n = 12) list(before = rnorm(nb), after = rnorm(n - nb) + 1)
  list(a = ok(5), flat = list(before = rep(1, 5), after = rep(1, 6)), b = ok(6),
       short = list(before = 1, after = c(2, 3, 4)), c = ok(7))
}

test_that("bad series are named with their reason and the others run on", {
  expect_warning(res <- bf_many_series(many_fixture()),
                 "2 of 5 series could not be analysed: flat \\(the series is constant.*short \\(the baseline phase has fewer than 2")
  expect_identical(unique(res$case), c("a", "flat", "b", "short", "c"))
  expect_match(res$error[res$case == "flat"], "the series is constant")
  expect_true(all(is.na(res$error[res$case %in% c("a", "b", "c")])))
  expect_null(attr(res, "fits"))
  one <- level_change_bf(many_fixture()$b$before, many_fixture()$b$after)$bf
  got <- res[res$case == "b", names(one)]
  rownames(got) <- NULL
  expect_equal(got, one)
})

test_that("chunks and kept fits do not change the tables", {
  s <- many_fixture()[c("a", "b", "c")]
  base <- bf_many_series(s, method = "mc", iterations = 50, seeds = 4)
  for (k in c(1, 2, 5)) {
    expect_equal(bf_many_series(s, method = "mc", iterations = 50, seeds = 4, chunk_size = k),
                 base, label = paste("chunk", k))
  }
  kept <- bf_many_series(s, method = "mc", iterations = 50, seeds = 4, keep_fits = TRUE)
  expect_identical(names(attr(kept, "fits")), c("a", "b", "c"))
  expect_s3_class(attr(kept, "fits")$b, "quenby_level")
  attr(kept, "fits") <- NULL
  expect_equal(kept, base)
  expect_error(bf_many_series(s, chunk_size = 0), "`chunk_size` must be a whole number")
})
