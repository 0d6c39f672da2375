# What users read, checked cell by cell against the fits: the printed
# Bayes factor table and the report's tables under their headers, the
# report's counts, the error bounds as the sums of their parts and covering
# the error, the warnings a fit gives, and the trend model's one-sided rows
# against nested integrate().

# The cells of a fixed-width table printed with right = FALSE: the lines
# from the header (the first line holding every name of `headers`, in
# order) to the next empty line, cut at the columns where the header names
# start; the text left of the first column is the row name.
table_cells <- function(lines, headers) {
  find <- function(line) {
    at <- integer(0)
    from <- 1L
    for (h in headers) {
      p <- regexpr(h, substring(line, from), fixed = TRUE)
      if (p < 0) return(NULL)
      at <- c(at, from + p - 1L)
      from <- from + p - 1L + nchar(h)
    }
    at
  }
  h <- which(vapply(lines, function(l) !is.null(find(l)), NA))[1L]
  if (is.na(h)) stop("no header line with ", paste(headers, collapse = ", "))
  at <- find(lines[h])
  body <- lines[-seq_len(h)]
  body <- body[seq_len(match(TRUE, !nzchar(trimws(body)), nomatch = length(body) + 1L) - 1L)]
  ends <- c(at[-1L] - 1L, 10000L)
  out <- data.frame(row = trimws(substr(body, 1L, at[1L] - 1L)), stringsAsFactors = FALSE)
  for (j in seq_along(headers)) out[[headers[j]]] <- trimws(substr(body, at[j], ends[j]))
  out
}

shown_fits <- function() {
  set.seed(41)
  y0 <- rnorm(10) + 0.1 * (1:10)
  y1 <- rnorm(12) + 1.5
  y0[4] <- NA
  y1[c(3, 9)] <- NA
  list(y0 = y0, y1 = y1, fits = fits_by_method(y0, y1))
}

num <- function(v) as.numeric(v)

test_that("print: every cell of the Bayes factor table lies under its header with the fit's number", {
  local_reproducible_output(width = 250)
  sf <- shown_fits()
  for (nm in names(sf$fits)) {
    fit <- sf$fits[[nm]]
    bf <- fit$bf
    err <- if (fit$settings$method == "quadrature") "error bound" else "MCSE"
    out <- capture.output(print(fit))
    cells <- table_cells(out, c("H1", "H0", "BF10", "BF01", "log BF10", err, "evidence"))
    primary <- if (grepl("trend", nm)) "level & slope" else "effect"
    expect_identical(cells$row, paste0(bf$test, ifelse(bf$test == primary, " *", "")),
                     label = nm)
    expect_identical(cells$H1, bf$h1, label = nm)
    expect_identical(cells$H0, bf$h0, label = nm)
    expect_equal(num(cells$BF10), signif(bf$bf10, 3), tolerance = 1e-12, label = nm)
    expect_equal(num(cells$BF01), signif(bf$bf01, 3), tolerance = 1e-12, label = nm)
    expect_equal(num(cells$`log BF10`), round(bf$log_bf10, 2), tolerance = 1e-12, label = nm)
    expect_equal(num(cells[[err]]), if (err == "MCSE") round(bf$se_log_bf, 3)
                                    else signif(bf$se_log_bf, 1), tolerance = 1e-12, label = nm)
    expect_identical(cells$evidence, sub(" evidence for ", ", ",
                                         bf_evidence(bf$log_bf10, log = TRUE)), label = nm)
    # the counts above the table: observed values, missing ones beside them
    expect_true(sprintf("baseline: %d observed (%d missing), treatment: %d observed (%d missing)",
                        sum(!is.na(sf$y0)), sum(is.na(sf$y0)), sum(!is.na(sf$y1)),
                        sum(is.na(sf$y1))) %in% out, label = nm)
    # the primary test restated under the table
    top <- bf[bf$test == primary, ]
    expect_true(any(grepl(sprintf("Primary test: BF10 = %s (%s against %s)", fmt_bf(top$bf10),
                                  top$h1, top$h0), out, fixed = TRUE)), label = nm)
  }
})

test_that("the report: its tables' cells, counts and sentences carry the fit's numbers", {
  local_reproducible_output(width = 250)
  sf <- shown_fits()
  for (nm in names(sf$fits)) {
    fit <- sf$fits[[nm]]
    tab <- as.data.frame(fit)
    err <- if (fit$settings$method == "quadrature") "error_bound" else "mcse"
    for (digits in c(3L, 2L)) {
      out <- capture.output(quenby_report(fit, digits = digits))
      cells <- table_cells(out, c("test", "h1", "h0", "bf10", "bf01", "log_bf10", err,
                                  "evidence"))
      lab <- paste(nm, digits)
      expect_identical(cells$test, tab$test, label = lab)
      expect_identical(cells$h1, tab$h1, label = lab)
      expect_identical(cells$h0, tab$h0, label = lab)
      expect_equal(num(cells$bf10), signif(tab$bf10, digits), tolerance = 1e-12, label = lab)
      expect_equal(num(cells$bf01), signif(tab$bf01, digits), tolerance = 1e-12, label = lab)
      expect_equal(num(cells$log_bf10), signif(tab$log_bf10, digits), tolerance = 1e-12,
                   label = lab)
      expect_equal(num(cells[[err]]), signif(tab[[err]], min(2L, digits)), tolerance = 1e-12,
                   label = lab)
      # no stray decimal points, no exponents where a plain number reads
      expect_false(any(grepl("\\.$", unlist(cells[c("bf10", "bf01", "log_bf10")]))), label = lab)
      text <- paste(out, collapse = " ")
      nb <- sum(!is.na(sf$y0))
      expect_match(text, sprintf("baseline: %d observed \\(%d missing\\)", nb, sum(is.na(sf$y0))),
                   label = lab)
      expect_match(gsub("\\s+", " ", text),
                   sprintf("the baseline phase had %d observed values \\(%d missing\\), the treatment phase %d \\(%d missing\\)",
                           nb, sum(is.na(sf$y0)), sum(!is.na(sf$y1)), sum(is.na(sf$y1))),
                   label = lab)
      # one sentence per Bayes factor, the primary first, with its numbers
      sentences <- gsub("\\s+", " ", paste(out, collapse = " "))
      for (i in seq_len(nrow(tab))) {
        expect_match(sentences, sprintf("BF10 = %s (log BF10 = %s, %s %s;",
                                        Quenby:::fmt_report(tab$bf10[i], digits),
                                        Quenby:::fmt_report(tab$log_bf10[i], digits),
                                        if (err == "mcse") "MCSE" else "integration error bound",
                                        Quenby:::fmt_report(tab[[err]][i], min(2L, digits))),
                     fixed = TRUE, label = paste(lab, tab$test[i]))
      }
      expect_match(sentences, "The primary Bayes factor for [^.]*", label = lab)
      if (!all(is.na(tab$d_mean))) {
        cols <- c("d_mean", "d_lower95", "d_upper95", "raw_mean", "raw_lower95", "raw_upper95")
        post <- table_cells(out, c("effect", cols))
        for (k in seq_len(nrow(post))) {
          i <- match(post$effect[k], Quenby:::tested_effect(tab$test, grepl("trend", nm)))
          expect_equal(num(unlist(post[k, cols])), signif(unlist(tab[i, cols]), digits),
                       tolerance = 1e-12, label = paste(lab, post$effect[k]), ignore_attr = TRUE)
        }
      }
    }
    md <- quenby_report(fit, "markdown", file = tempfile())
    rows <- grep("^\\| ", md, value = TRUE)
    head <- trimws(strsplit(rows[1], "|", fixed = TRUE)[[1]])[-1]
    first <- trimws(strsplit(rows[2], "|", fixed = TRUE)[[1]])[-1]
    expect_identical(first[head == "test"], tab$test[1], label = nm)
    expect_equal(num(first[head == "bf10"]), signif(tab$bf10[1], 3), tolerance = 1e-12,
                 label = nm)
    expect_equal(num(first[head == "bf01"]), signif(tab$bf01[1], 3), tolerance = 1e-12,
                 label = nm)
  }
})

test_that("report numbers: no trailing point, no exponent for counts or moderate values", {
  cases <- list(
    hundreds = list(116.3, 3L, "116"), thousands = list(1160.4, 3L, "1160"),
    one_digit = list(20, 1L, "20"), small = list(0.0453, 2L, "0.045"),
    zero = list(0, 3L, "0"), huge = list(1.234e7, 3L, "1.23e+07"),
    tiny = list(5.69e-7, 2L, "5.7e-07"), tiny_one = list(5.69e-7, 1L, "6e-07"),
    negative = list(-1.386, 3L, "-1.39"), na = list(NA_real_, 3L, ""),
    infinite = list(Inf, 3L, "Inf"))
  for (nm in names(cases))
    expect_identical(Quenby:::fmt_report(cases[[nm]][[1]], cases[[nm]][[2]]), cases[[nm]][[3]],
                     label = nm)
  # a Bayes factor above 100 in the sentence, and digits = 1
  set.seed(3)
  fit <- level_change_bf(rnorm(15), rnorm(15) + 4)
  expect_gt(fit$bf$bf10[1], 100)
  out <- gsub("\\s+", " ", paste(capture.output(quenby_report(fit, digits = 1)), collapse = " "))
  expect_match(out, sprintf("BF10 = %s (", Quenby:::fmt_report(fit$bf$bf10[1], 1)), fixed = TRUE)
  expect_false(grepl("[0-9]\\. ", out))
  expect_match(out, "had 15 observed values (0 missing)", fixed = TRUE)
})

test_that("the error bound is the sum of its parts and covers the error of a tight run", {
  set.seed(4)
  y0 <- rnorm(12); y1 <- rnorm(14) + 1
  y1[5] <- NA
  lv <- level_change_bf(y0, y1)
  q <- lv$quadrature
  pe <- q$prob_rel_error
  err <- q$rel_error[["effect"]] + q$rel_error[["null"]]
  expect_equal(lv$bf$se_log_bf, c(err, pe[["outside"]] + pe[["inside"]], err + pe[["greater"]],
                                  err + pe[["less"]]))
  tr <- trend_change_bf(y0, y1)
  e <- tr$quadrature$rel_error
  b <- tr$bf
  expect_equal(b$se_log_bf[match(c("level change", "slope change", "level & slope",
                                   "level alone", "slope alone"), b$test)],
               c(e[["full"]] + e[["slope_only"]], e[["full"]] + e[["level_only"]],
                 e[["full"]] + e[["null"]], e[["level_only"]] + e[["null"]],
                 e[["slope_only"]] + e[["null"]]))
  for (fit in list(lv, tr)) {
    tight <- if (inherits(fit, "quenby_level")) level_change_bf(y0, y1, rel_tol = 1e-10)
             else trend_change_bf(y0, y1, rel_tol = 1e-10)
    expect_identical(tight$bf$test, fit$bf$test)
    expect_true(all(abs(fit$bf$log_bf10 - tight$bf$log_bf10) <= fit$bf$se_log_bf),
                label = class(fit)[1])
  }
})

test_that("a default fit warns nothing; one that did not converge warns, and says so", {
  set.seed(5)
  y0 <- rnorm(10); y1 <- rnorm(10) + 1
  expect_no_warning(level_change_bf(y0, y1))
  expect_no_warning(trend_change_bf(y0, y1))
  expect_no_warning(level_change_bf(score ~ phase, data = quenby_example))
  expect_no_warning(trend_change_bf(score ~ phase, data = quenby_example, time = "time"))
  for (native in c("native_quad_level", "native_quad_trend")) {
    real <- get(native, envir = asNamespace("Quenby"))
    unconverged <- function(...) {
      q <- real(...)
      q$converged <- FALSE
      q
    }
    # the library's answer with its convergence flag turned off
    ns <- asNamespace("Quenby")
    unlockBinding(native, ns)
    assign(native, unconverged, envir = ns)
    local({
      on.exit({
        assign(native, real, envir = ns)
        lockBinding(native, ns)
      })
      fun <- if (native == "native_quad_level") level_change_bf else trend_change_bf
      expect_warning(fun(y0, y1), "did not reach the requested accuracy `rel_tol`",
                     label = native)
    })
  }
})

test_that("the integration's effort stays bounded: a tolerance test that never stops is caught", {
  # (evaluations at the default tolerance on the example: level 6207, trend
  # 337846; at rel_tol = 1e-12 level 20029 and trend 2.7e6)
  lv <- level_change_bf(score ~ phase, data = quenby_example)
  tr <- trend_change_bf(score ~ phase, data = quenby_example)
  expect_true(lv$quadrature$converged && tr$quadrature$converged)
  expect_lt(lv$quadrature$evaluations, 15000)
  expect_lt(tr$quadrature$evaluations, 1e6)
  # a looser tolerance costs no more
  loose <- level_change_bf(score ~ phase, data = quenby_example, rel_tol = 1e-3)
  expect_lte(loose$quadrature$evaluations, lv$quadrature$evaluations)
})

# P(d_level > 0 | y), P(d_level < 0 | y) and the same of d_slope under the
# trend model by nested integrate() over theta, log g1 and log g3, with
# the AR(1) precision written out densely and the coefficients and sigma
# integrated in closed form (normal-inverse-gamma: given theta and g each
# tested coefficient is Student t with N - 2 degrees of freedom).
trend_side_oracle <- function(y, nb, r = c(0.5, 0.5), tol = 1e-7) {
  N <- length(y)
  units <- seq_len(N) - 1
  tc <- units - (units[nb] + units[nb + 1]) / 2
  x <- rep(c(-0.5, 0.5), c(nb, N - nb))
  Fm <- cbind(1, tc)
  Tm <- cbind(x, x * tc)
  nu <- N - 2
  forms <- function(th) {
    Q <- diag(c(1, rep(1 + th^2, N - 2), 1))
    Q[cbind(1:(N - 1), 2:N)] <- -th
    Q[cbind(2:N, 1:(N - 1))] <- -th
    FQF <- crossprod(Fm, Q %*% Fm)
    M <- Q - Q %*% Fm %*% solve(FQF, crossprod(Fm, Q))
    list(ld = 0.5 * log(1 - th^2) - 0.5 * determinant(FQF)$modulus[1],
         A = crossprod(Tm, M %*% Tm), b = drop(crossprod(Tm, M %*% y)),
         C = drop(crossprod(y, M %*% y)))
  }
  # log weight and the two conditional probabilities at (theta, u1, u3 vector)
  inner <- function(f, u1, u3) {
    g1 <- exp(u1); g3 <- exp(u3)
    K11 <- f$A[1, 1] + 1 / g1; K22 <- f$A[2, 2] + 1 / g3; K12 <- f$A[1, 2]
    det <- K11 * K22 - K12^2
    m1 <- (K22 * f$b[1] - K12 * f$b[2]) / det
    m3 <- (K11 * f$b[2] - K12 * f$b[1]) / det
    S <- f$C - (m1 * f$b[1] + m3 * f$b[2])
    lw <- f$ld - 0.5 * (u1 + u3 + log(det)) - nu / 2 * log(S) -
      u1 / 2 - r[1]^2 / (2 * g1) - u3 / 2 - r[2]^2 / (2 * g3)
    z1 <- m1 / sqrt(S / nu * K22 / det)
    z3 <- m3 / sqrt(S / nu * K11 / det)
    list(lw = lw, p1 = stats::pt(z1, nu), p3 = stats::pt(z3, nu),
         q1 = stats::pt(-z1, nu), q3 = stats::pt(-z3, nu))
  }
  ref <- {
    f <- forms(0.5)
    max(inner(f, 2 * log(r[1]), 2 * log(r[2]) + seq(-5, 5, 0.5))$lw)
  }
  integ <- function(fun, lo, hi) stats::integrate(fun, lo, hi, rel.tol = tol,
                                                   subdivisions = 1000L)$value
  three <- function(what) integ(Vectorize(function(th) {
    if (th >= 1) return(0)
    f <- forms(th)
    integ(Vectorize(function(u1) integ(function(u3) {
      v <- inner(f, u1, u3)
      w <- exp(v$lw - ref)
      out <- if (what == "w") w else w * v[[what]]
      out[!is.finite(out)] <- 0
      out
    }, -Inf, Inf)), -Inf, Inf)
  }), 0, 1)
  w <- three("w")
  c(level_greater = three("p1") / w, level_less = three("q1") / w,
    slope_greater = three("p3") / w, slope_less = three("q3") / w)
}

test_that("the trend model's one-sided rows are BF10 times the posterior sides of nested integrate()", {
  set.seed(5)
  y0 <- rnorm(6)
  y1 <- rnorm(6) + 1 + 0.2 * (1:6)
  p <- trend_side_oracle(c(y0, y1), 6L)
  b <- trend_change_bf(y0, y1)$bf
  at <- function(test) b$log_bf10[b$test == test]
  got <- c(level_greater = at("level > 0") - at("level change"),
           level_less = at("level < 0") - at("level change"),
           slope_greater = at("slope > 0") - at("slope change"),
           slope_less = at("slope < 0") - at("slope change"))
  expect_equal(exp(got) / 2, p[names(got)], tolerance = 1e-6)
})

test_that("the report closes with the cautions of an untrusted run, as print does", {
  set.seed(1)
  y0 <- rnorm(20)
  y1 <- rnorm(20) + 3
  g <- expect_warnings(level_change_bf(y0, y1, method = "gibbs", iterations = 300, chains = 2,
                                       progress = FALSE),
                       "carried by a few sweeps.*cannot be trusted|cannot be estimated")
  expect_gt(length(g$caution), 0L)
  rep <- gsub("\\s+", " ", paste(capture.output(quenby_report(g)), collapse = " "))
  for (note in g$caution)
    expect_match(rep, paste0("Caution: ", note, "."), fixed = TRUE)
  md <- quenby_report(g, "markdown", file = tempfile())
  expect_identical(sum(startsWith(md, "- Caution: ")), length(g$caution))
  # a trusted fit has none
  q <- level_change_bf(y0, y1)
  expect_false(any(grepl("Caution", capture.output(quenby_report(q)))))
})

test_that("summary's print: the Bayes factor cells under their headers and the posterior's", {
  local_reproducible_output(width = 250)
  set.seed(8)
  fit <- level_change_bf(rnorm(12), rnorm(12) + 1)
  sm <- summary(fit)
  out <- capture.output(print(sm))
  cells <- table_cells(out, c("H1", "H0", "BF10", "BF01", "log BF10", "error bound", "evidence"))
  expect_identical(cells$row, paste0(fit$bf$test, ifelse(fit$bf$test == "effect", " *", "")))
  expect_equal(num(cells$BF10), signif(fit$bf$bf10, 3), tolerance = 1e-12)
  expect_equal(num(cells$BF01), signif(fit$bf$bf01, 3), tolerance = 1e-12)
  # the posterior table is printed right-aligned: its rows as words
  h <- grep("^Posterior", out)[1] + 1L
  expect_identical(strsplit(trimws(out[h]), "\\s+")[[1]], c("mean", "sd", "lower95", "upper95"))
  rows <- lapply(strsplit(trimws(out[h + seq_len(nrow(sm$posterior))]), "\\s+"), identity)
  expect_identical(vapply(rows, `[`, "", 1L), rownames(sm$posterior))
  shown <- t(vapply(rows, function(r) num(r[-1L]), numeric(4)))
  expect_equal(shown, unname(as.matrix(signif(sm$posterior[, c("mean", "sd", "lower95",
                                                               "upper95")], 3))),
               tolerance = 1e-12)
})
