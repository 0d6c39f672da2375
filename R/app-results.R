# The web app's results: the answer in a sentence, the effect in the
# outcome's units, the reliability badge, the Bayes factor table, figures
# with alt text written from the data, the robustness range and the report.

# ---- numbers for people -------------------------------------------------------------

app_superscript <- function(s)
  chartr("0123456789-", "\u2070\u00b9\u00b2\u00b3\u2074\u2075\u2076\u2077\u2078\u2079\u207b", s)

# A number in plain notation: 3 significant digits, thousands separated, and
# from 10^6 (or below 10^-3) as "1.2 x 10^6" with a superscript exponent,
# which never breaks across lines.
app_fmt_plain <- function(x, digits = 3L) {
  vapply(x, function(v) {
    if (is.na(v)) return("NA")
    if (!is.finite(v)) return(if (v > 0) "\u221e" else "-\u221e")
    if (v == 0) return("0")
    a <- abs(v)
    if (a >= 1e6 || a < 1e-3) {
      e <- floor(log10(a))
      m <- signif(v / 10^e, 2L)
      if (abs(m) >= 10) { m <- m / 10; e <- e + 1 }
      return(paste0(format(m), "\u00d710", app_superscript(as.character(e))))
    }
    s <- formatC(signif(v, digits), digits = digits, format = "fg", big.mark = ",")
    trimws(sub("\\.$", "", s))
  }, "")
}

# An error bound or standard error: never "0.000"; below 0.001 as "< 0.001".
app_fmt_error <- function(x)
  ifelse(is.na(x), "\u2013", ifelse(x < 1e-3, "< 0.001", app_fmt_plain(x, 2L)))

app_evidence <- function(bf10) {
  out <- bf_evidence(bf10)
  out[is.na(bf10)] <- ""
  out
}

# The primary row of a fit's table: the joint test of the trend model, the
# effect of the level model.
app_primary <- function(fit) {
  i <- match(primary_test(fit), fit$bf$test)
  if (is.na(i)) 1L else i
}

app_ok_fits <- function(res) Filter(function(f) !is.character(f), res$fits)

# ---- the answer ----------------------------------------------------------------------

app_question <- function(model) {
  if (model == "level") "Did the level change between the phases?"
  else "Did the intervention change the series (its level or its slope)?"
}

# The answer to a Bayes factor in one plain sentence.
app_answer <- function(bf10, h1 = "a change", h0 = "no change") {
  ratio <- if (bf10 >= 1) bf10 else 1 / bf10
  lean <- if (bf10 >= 3) "The data favour" else if (bf10 <= 1 / 3) "The data favour" else "The data do not decide between"
  which <- if (bf10 >= 3) h1 else if (bf10 <= 1 / 3) h0 else sprintf("%s and %s", h1, h0)
  sprintf("%s %s: they are %s times as likely under %s as under %s.", lean, which,
          app_fmt_plain(ratio), if (bf10 >= 1) h1 else h0, if (bf10 >= 1) h0 else h1)
}

app_change_words <- function(model) {
  if (model == "level") c("a change in level", "no change")
  else c("a change in level or slope", "no change in either")
}

# The headline card: per case (and for the cases combined) the answer to
# the question, with the primary Bayes factor in full precision in
# data-value.
app_headline_ui <- function(res) {
  tags <- shiny::tags
  words <- app_change_words(res$choice$model)
  one <- function(label, row) {
    tags$div(class = "quenby-answer",
      if (nzchar(label)) tags$strong(paste0(label, ": ")),
      app_answer(row$bf10, words[1L], words[2L]), " ",
      tags$span(class = "quenby-bf",
                tags$span(class = "quenby-nowrap", "BF10 = ",
                          tags$span(class = "primary-bf10", `data-value` = format(row$bf10, digits = 17L),
                                    app_fmt_plain(row$bf10))),
                sprintf(" (%s; %s against %s)", app_evidence(row$bf10), row$h1, row$h0)))
  }
  fits <- app_ok_fits(res)
  out <- lapply(names(fits), function(k) {
    f <- fits[[k]]
    one(if (res$many) paste("Case", k) else "", f$bf[app_primary(f), ])
  })
  if (res$many) {
    # across the cases: the first combined row of the primary test (the
    # analysis lists its preferred combination first)
    comb <- app_combined_rows(res)
    if (nrow(comb)) {
      pick <- grep(primary_test(fits[[1L]]), comb$test, fixed = TRUE)
      i <- if (length(pick)) pick[1L] else 1L
      out <- c(list(one(sprintf("All cases (%s)", comb$test[i]), comb[i, ])), out)
    }
  }
  tags$div(tags$h2(class = "h5", app_question(res$choice$model)), out)
}

# The rows of a several-case table that belong to no single case: whatever
# rows the analysis combines across the cases.
app_combined_rows <- function(res) {
  if (!res$many) return(res$fit$bf[0, ])
  bf <- res$fit$bf
  bf[!bf$case %in% names(res$fits), , drop = FALSE]
}

# ---- reliability -----------------------------------------------------------------------

# One badge for the whole result: "green" (exact integration, or a small
# Monte Carlo error and no warnings), "amber" (warnings, or an error of the
# log Bayes factor of 0.1 or more), "red" (an error of 0.5 or more, or a
# warning that the estimate cannot be trusted); the reason in one line and
# the details.
app_reliability <- function(res) {
  bf <- res$fit$bf
  se <- bf$se_log_bf
  worst <- suppressWarnings(max(se, na.rm = TRUE))
  if (!is.finite(worst)) worst <- NA_real_
  w <- res$warnings
  quad <- res$choice$method == "quadrature"
  untrusted <- grepl("cannot be trusted|effective|Pareto|few sweeps|carried by|not converged|could not",
                     w, ignore.case = TRUE)
  if ((!is.na(worst) && worst >= 0.5) || any(untrusted)) {
    level <- "red"
    reason <- if (any(untrusted)) app_first_sentence(w[untrusted][1L])
              else sprintf("The error of the log Bayes factor reaches %s: run more iterations.",
                           app_fmt_plain(worst, 2L))
  } else if (length(w) || (!is.na(worst) && worst >= 0.1)) {
    level <- "amber"
    reason <- if (length(w)) app_first_sentence(w[1L])
              else sprintf("The Monte Carlo error of the log Bayes factor is up to %s: more iterations make it smaller.",
                           app_fmt_plain(worst, 2L))
  } else {
    level <- "green"
    reason <- if (quad) sprintf("Exact: the integration error of the log Bayes factors is %s.",
                                if (is.na(worst) || worst < 1e-3) "below 0.001" else app_fmt_plain(worst, 2L))
              else sprintf("Monte Carlo error of the log Bayes factors below %s.",
                           app_fmt_plain(max(worst, 0.001, na.rm = TRUE), 2L))
  }
  list(level = level, reason = reason, details = w)
}

app_first_sentence <- function(s) {
  s <- sub("^([^.]*[.]).*$", "\\1", s)
  if (nchar(s) > 160L) paste0(substr(s, 1L, 157L), "...") else s
}

app_badge_ui <- function(res) {
  r <- app_reliability(res)
  tags <- shiny::tags
  label <- c(green = "Reliable", amber = "Check", red = "Not reliable")[[r$level]]
  tags$div(class = paste0("quenby-badge quenby-badge-", r$level), role = "status",
           tags$span(class = "quenby-badge-label", label), " ", r$reason,
           if (length(r$details))
             tags$details(tags$summary(sprintf("Details (%d message%s)", length(r$details),
                                               if (length(r$details) == 1L) "" else "s")),
                          tags$ul(lapply(r$details, tags$li))))
}

# ---- the effect in the outcome's units -------------------------------------------------

# Summaries, computed once per fit and kept with the result.
app_summary <- function(res, k) {
  cache <- res$summaries
  key <- paste0("fit:", k)
  if (!is.null(cache) && exists(key, envir = cache, inherits = FALSE)) return(get(key, envir = cache))
  f <- res$fits[[k]]
  s <- if (is.character(f)) NULL else tryCatch(suppressWarnings(summary(f)), error = function(e) NULL)
  if (!is.null(cache)) assign(key, s, envir = cache)
  s
}

# Starts the summaries of a result's fits in a background R process (callr);
# its result is the list of summaries by case.
app_start_summaries <- function(res) {
  callr::r_bg(function(fits) {
    loadNamespace("Quenby")
    lapply(fits, function(f) if (is.character(f)) NULL
           else tryCatch(suppressWarnings(summary(f)), error = function(e) NULL))
  }, args = list(fits = res$fits), libpath = .libPaths(), supervise = TRUE)
}

# "The slope per week", "The slope per unit of session": the unit of the
# trend model's slope change.
app_slope_words <- function(series) {
  u <- series$time_unit_label %||% "1"
  if (identical(u, "1")) sprintf("The slope per unit of '%s'", series$time_name %||% "time")
  else sprintf("The slope per %s", u)
}

app_effect_ui <- function(res) {
  tags <- shiny::tags
  fits <- app_ok_fits(res)
  rows <- lapply(names(fits), function(k) {
    s <- app_summary(res, k)
    es <- s$effect_scales
    who <- if (res$many) paste0("Case ", k, ": ") else ""
    unit <- fits[[k]]$series$outcome
    if (is.null(es)) return(tags$p(who, "The change in raw units needs the quadrature or gibbs method."))
    one <- function(row, what) {
      if (!row %in% rownames(es)) return(NULL)
      v <- es[row, ]
      tags$p(who, sprintf("%s %s by %s in the units of '%s' (95%% interval %s to %s).", what,
                          if (v[["mean"]] >= 0) "rose" else "fell",
                          app_fmt_plain(abs(v[["mean"]])), unit,
                          app_fmt_plain(v[["lower95"]]), app_fmt_plain(v[["upper95"]])))
    }
    if (inherits(fits[[k]], "quenby_trend"))
      tags$div(one("level_change", "At the intervention the level"),
               one("slope_change", app_slope_words(fits[[k]]$series)))
    else one("delta", "The level")
  })
  tags$div(rows, tags$p(class = "quenby-help",
                        "Posterior means, in the units of the outcome, with 95% intervals."))
}

# ---- the Bayes factor table ------------------------------------------------------------

# The Bayes factor table as shown and downloaded: every row the analysis
# returns, the case column for several cases, the primary rows marked.
app_bf_table <- function(res, formatted = TRUE) {
  bf <- res$fit$bf
  primary <- rep(FALSE, nrow(bf))
  if (res$many) {
    for (k in names(app_ok_fits(res))) {
      f <- res$fits[[k]]
      primary[which(bf$case == k & bf$test %in% f$bf$test[app_primary(f)])] <- TRUE
    }
  } else primary[app_primary(res$fit)] <- TRUE
  note <- if ("note" %in% names(bf)) bf$note else rep(NA_character_, nrow(bf))
  if (!formatted)
    return(cbind(bf[, setdiff(names(bf), "note"), drop = FALSE], primary = primary,
                 evidence = app_evidence(bf$bf10), note = note, stringsAsFactors = FALSE))
  df <- data.frame(primary = ifelse(primary, "\u2605", ""), test = bf$test, H1 = bf$h1,
                   H0 = bf$h0, BF10 = app_fmt_plain(bf$bf10), BF01 = app_fmt_plain(bf$bf01),
                   `log BF10` = ifelse(is.na(bf$log_bf10), "NA", formatC(bf$log_bf10, digits = 2L, format = "f")),
                   err = app_fmt_error(bf$se_log_bf),
                   evidence = app_evidence(bf$bf10), check.names = FALSE, stringsAsFactors = FALSE)
  names(df)[names(df) == "err"] <- if (res$choice$method == "quadrature") "error bound (log)" else "MC error (log)"
  if (res$many) df <- cbind(case = bf$case, df, stringsAsFactors = FALSE)
  if (any(!is.na(note))) df$note <- ifelse(is.na(note), "", app_plain(note))
  df
}

# A data frame as an HTML table; htmltools escapes every cell.
app_html_table <- function(df, class = "table table-sm table-striped quenby-table",
                           row_class = NULL, max_rows = Inf, caption = NULL) {
  tags <- shiny::tags
  shown <- utils::head(df, max_rows)
  cells <- function(i) lapply(shown, function(col) {
    v <- col[i]
    tags$td(if (is.na(v)) "NA" else format(v))
  })
  tags$table(class = class,
             if (!is.null(caption)) tags$caption(class = "visually-hidden", caption),
             tags$thead(tags$tr(lapply(names(df), function(n) tags$th(scope = "col", n)))),
             tags$tbody(lapply(seq_len(nrow(shown)), function(i)
               tags$tr(class = row_class[i], cells(i)))))
}

app_bf_table_ui <- function(res) {
  tab <- app_bf_table(res)
  shiny::tagList(
    shiny::tags$div(class = "quenby-scroll",
                    app_html_table(tab, row_class = ifelse(tab$primary == "\u2605", "primary", ""),
                                   caption = "Bayes factors")),
    shiny::tags$p(class = "quenby-help",
                  "\u2605 the primary Bayes factor. BF10 > 1 favours H1, BF01 > 1 favours H0.",
                  "Evidence categories after Lee and Wagenmakers (2013).",
                  if (res$choice$method == "quadrature") "Error bound: bound on the integration error of log BF10."
                  else "MC error: Monte Carlo standard error of log BF10."))
}

app_stamp_ui <- function(res) {
  st <- res$stamp
  shiny::tags$p(class = "quenby-stamp",
                sprintf("Data: %s (fingerprint %s). Settings: %s. Quenby %s, %s.", st$data, st$hash,
                        st$settings, st$version, res$made))
}

# ---- the robustness range ---------------------------------------------------------------

app_side <- function(bf10) ifelse(bf10 >= 3, "H1", ifelse(bf10 <= 1 / 3, "H0", "neither"))

# The prior scales (of those computed) over which the conclusion at the
# analysis' own scale holds: the contiguous run of scales around it whose
# Bayes factor lies on the same side of 3 and 1/3. NULL without a curve.
app_conclusion_range <- function(res, k = names(res$fits)[1L]) {
  rob <- res$robs[[k]]
  f <- res$fits[[k]]
  if (is.null(rob) || is.character(f)) return(NULL)
  test <- primary_test(f)
  r <- rob[rob$test == test, , drop = FALSE]
  if (!nrow(r)) r <- rob[rob$test == rob$test[1L], , drop = FALSE]
  own <- res$choice$prior_scale
  sc <- c(r$scale, own)
  bf <- c(r$bf10, f$bf$bf10[app_primary(f)])
  o <- order(sc)
  sc <- sc[o]
  side <- app_side(bf[o])
  at <- match(own, sc)
  lo <- at
  hi <- at
  while (lo > 1L && side[lo - 1L] == side[at]) lo <- lo - 1L
  while (hi < length(sc) && side[hi + 1L] == side[at]) hi <- hi + 1L
  list(side = side[at], from = sc[lo], to = sc[hi], all = lo == 1L && hi == length(sc),
       scales = sc, bf10 = bf[o], test = test)
}

app_range_ui <- function(res) {
  fits <- app_ok_fits(res)
  out <- lapply(names(fits), function(k) {
    cr <- app_conclusion_range(res, k)
    who <- if (res$many) paste0("Case ", k, ": ") else ""
    if (is.null(cr)) return(shiny::tags$p(who, "Give prior scales for the robustness curve to see where the conclusion holds."))
    what <- switch(cr$side, H1 = "evidence for a change (BF10 of 3 or more)",
                   H0 = "evidence for no change (BF10 of 1/3 or less)",
                   neither = "no clear evidence either way (BF10 between 1/3 and 3)")
    shiny::tags$p(who, sprintf("The conclusion, %s, holds for prior scales from %s to %s%s.", what,
                               app_fmt_plain(cr$from), app_fmt_plain(cr$to),
                               if (cr$all) " (all the scales tried)" else ""))
  })
  shiny::tags$div(class = "quenby-range", out)
}

# ---- figures ------------------------------------------------------------------------------

# The data and fit figure. The quadrature's phase lines are posterior means,
# which need the effects integrated (the summaries: up to a second for the
# trend model): once the summaries are at hand they are used; until then,
# with `quick`, the figure draws least-squares lines and is redrawn when
# they arrive.
app_draw_fit <- function(res, quick = FALSE) {
  if (res$many) {
    x <- res$fit
    x$fits <- Map(function(f, k) app_fit_for_figure(res, f, k, quick), x$fits, names(x$fits))
    plot(x, main = NULL)
  } else plot(app_fit_for_figure(res, res$fit, "fit", quick))
}

# The fit `f` of case `k` as the figure draws it: with the effects of its
# cached summary, else (with `quick`) without the quadrature's integrals, so
# that its phase lines are least squares.
app_fit_for_figure <- function(res, f, k, quick) {
  if (is.character(f) || is.null(f$quadrature)) return(f)
  cache <- res$summaries
  key <- paste0("fit:", k)
  if (!is.null(cache) && exists(key, envir = cache, inherits = FALSE) &&
      !is.null(get(key, envir = cache)$effect_scales))
    f$effect_scales <- get(key, envir = cache)$effect_scales
  else if (quick) f$quadrature <- NULL
  f
}

app_fit_height <- function(res) {
  n <- length(app_ok_fits(res))
  if (!res$many) 420 else min(170 * n + 90, 1600)
}

# The data and fit figure in words, from the data: per case the sessions and
# the mean of each phase.
app_fit_alt <- function(res) {
  fits <- app_ok_fits(res)
  parts <- vapply(names(fits), function(k) {
    s <- fits[[k]]$series
    m <- vapply(0:1, function(p) mean(s$y[s$phase == p], na.rm = TRUE), 0)
    n <- vapply(0:1, function(p) sum(s$phase == p & !is.na(s$y)), 0L)
    sprintf("%s%s: %d sessions, mean %s; %s: %d sessions, mean %s",
            if (res$many) paste0("case ", k, ", ") else "", s$labels[1L], n[1L], app_fmt_plain(m[1L]),
            s$labels[2L], n[2L], app_fmt_plain(m[2L]))
  }, "")
  s1 <- fits[[1L]]$series
  sprintf("Data and fit: %s against %s with the fitted %s of each phase. %s.", s1$outcome,
          s1$time_name %||% "session", if (res$choice$model == "level") "level" else "line",
          paste(parts, collapse = ". "))
}

# A figure the method cannot draw becomes a frame with the reason in it.
app_draw_or_say <- function(draw) {
  msg <- tryCatch({
    draw()
    NULL
  }, error = function(e) conditionMessage(e))
  if (!is.null(msg)) {
    graphics::plot.new()
    graphics::text(0.5, 0.5, paste("Not available:", app_plain(msg)), cex = 1.1)
  }
}

app_case_index <- function(res, case) {
  ok <- names(app_ok_fits(res))
  if (!length(case) || !case[1L] %in% ok) ok[1L] else case[1L]
}

app_draw_prior <- function(res, case = NULL) {
  f <- res$fits[[app_case_index(res, case)]]
  app_draw_or_say(function() {
    if (res$choice$method == "mc")
      stop("the prior and posterior densities need the quadrature or gibbs method", call. = FALSE)
    plot(f, type = "prior")
  })
}

app_prior_alt <- function(res, case = NULL) {
  if (res$choice$method == "mc") return("No figure: the mc method gives no posterior densities.")
  k <- app_case_index(res, case)
  f <- res$fits[[k]]
  row <- f$bf[app_primary(f), ]
  sprintf("Prior and posterior densities of the standardised effect%s; the primary BF10 is %s.",
          if (res$many) paste(" of case", k) else "", app_fmt_plain(row$bf10))
}

# The robustness curve: BF10 of the primary test over the prior scales on a
# log axis, the bands of 1/3 to 3, the analysis' scale dashed and the range
# where its conclusion holds shaded.
app_draw_robustness <- function(res, case = NULL) {
  k <- app_case_index(res, case)
  cr <- app_conclusion_range(res, k)
  app_draw_or_say(function() {
    if (is.null(cr)) stop("no prior scales were given for the curve", call. = FALSE)
    lb <- log10(cr$bf10)
    ylim <- range(lb, log10(c(1 / 10, 10)), finite = TRUE)
    graphics::plot(cr$scales, lb, log = "x", type = "n", ylim = ylim, yaxt = "n",
                   xlab = "Prior scale of the effect (Cauchy)", ylab = "BF10",
                   main = sprintf("Bayes factor (%s) over prior scales", cr$test))
    at <- -6:6
    graphics::axis(2, at = at, labels = app_fmt_plain(10^at), las = 1)
    graphics::rect(cr$from, ylim[1L] - 1, cr$to, ylim[2L] + 1, col = "#e8f0fb", border = NA)
    graphics::abline(h = log10(c(1 / 3, 3)), lty = 3, col = "grey40")
    graphics::abline(h = 0, col = "grey60")
    graphics::abline(v = res$choice$prior_scale, lty = 2, col = "#1f5fa8")
    graphics::lines(cr$scales, lb, type = "b", pch = 19)
    graphics::box()
  })
}

app_robustness_alt <- function(res, case = NULL) {
  k <- app_case_index(res, case)
  cr <- app_conclusion_range(res, k)
  if (is.null(cr)) return("No robustness curve: no prior scales were given.")
  sprintf("BF10 over prior scales%s: %s.", if (res$many) paste(" for case", k) else "",
          paste(sprintf("%s at scale %s", app_fmt_plain(cr$bf10), format(cr$scales)), collapse = ", "))
}

# A figure as a PNG file, with the result's stamp (app_stamp_line) in its
# lower right corner when `stamp` is given.
app_png <- function(file, draw, width = 900, height = 520, stamp = NULL) {
  grDevices::png(file, width = width, height = height)
  on.exit(grDevices::dev.off())
  draw()
  if (!is.null(stamp)) {
    graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
    graphics::plot.new()
    graphics::text(0.995, 0.005, stamp, adj = c(1, 0), cex = 0.75, col = "grey30")
  }
}

# The stamp of a figure in one line: data, fingerprint, version, time.
app_stamp_line <- function(res)
  sprintf("%s (fingerprint %s), Quenby %s, %s", res$stamp$data, res$stamp$hash,
          res$stamp$version, res$made)

# ---- the posterior summary as tables ----------------------------------------------------

# The summary's row names in words (unknown names stay as they are).
app_quantity_label <- function(q) {
  words <- c(effect = "effect d (standardised)", effect_level = "level change d (standardised)",
             effect_slope = "slope change d (standardised)", theta = "autocorrelation theta",
             sigma = "error sd sigma", delta = "change in level",
             effect_marginal = "effect by the series' sd",
             level_change = "change in level at the intervention", slope_change = "change in slope",
             effect_level_marginal = "level change by the series' sd",
             effect_slope_marginal = "slope change by the series' sd")
  out <- unname(words[q])
  ifelse(is.na(out), q, out)
}

app_posterior_ui <- function(res) {
  tags <- shiny::tags
  fits <- app_ok_fits(res)
  shiny::tagList(lapply(names(fits), function(k) {
    s <- app_summary(res, k)
    head <- if (res$many) tags$h3(class = "h6", paste("Case", k))
    if (is.null(s)) return(tags$div(head, tags$p("No summary.")))
    tab <- function(p, caption) {
      if (is.null(p)) return(NULL)
      p <- as.data.frame(p)
      df <- data.frame(quantity = app_quantity_label(rownames(p)), lapply(p, app_fmt_plain),
                       check.names = FALSE)
      tags$div(class = "quenby-scroll", tags$p(tags$strong(caption)),
               app_html_table(df, caption = caption))
    }
    tags$div(head, lapply(s$header, tags$p),
             tab(s$posterior, "Posterior (effects standardised by the error sd)"),
             tab(s$effect_scales, "Effects in the units of the outcome"),
             if (is.null(s$posterior) && is.null(s$effect_scales))
               tags$p("The mc method estimates the Bayes factors only; choose quadrature or gibbs for the posterior."))
  }))
}

# ---- the report -----------------------------------------------------------------------------

# One short paragraph per case for a report: the primary Bayes factor in a
# sentence, then the data, priors and method it came from.
app_report_sentences <- function(res) {
  fits <- app_ok_fits(res)
  vapply(names(fits), function(k) {
    fit <- fits[[k]]
    r <- fit$bf[app_primary(fit), ]
    what <- if (res$choice$model == "level") "a change in level" else "a change in level or slope"
    err <- if (is.na(r$se_log_bf)) ""
           else sprintf(", %s %s", if (res$choice$method == "quadrature") "integration error bound"
                                   else "Monte Carlo standard error", app_fmt_error(r$se_log_bf))
    sprintf(paste("%sThe Bayes factor for %s (%s against %s) is BF10 = %s (log BF10 = %s%s):",
                  "%s. Data: %s. %s; AR(1) errors. %s."),
            if (res$many) sprintf("Case %s. ", k) else "",
            what, r$h1, r$h0, app_fmt_plain(r$bf10), formatC(r$log_bf10, digits = 2L, format = "f"),
            err, app_evidence(r$bf10), series_line(fit$series), prior_line(fit$settings),
            method_line(fit))
  }, "", USE.NAMES = FALSE)
}

app_report_html <- function(res, dir, case = NULL) {
  tags <- shiny::tags
  figs <- list(fit = list("Data and fit", app_draw_fit, app_fit_height(res), app_fit_alt(res)),
               prior = list("Prior and posterior", function(r) app_draw_prior(r, case), 520,
                            app_prior_alt(res, case)),
               robustness = list("Robustness", function(r) app_draw_robustness(r, case), 520,
                                 app_robustness_alt(res, case)))
  imgs <- lapply(names(figs), function(k) {
    f <- file.path(dir, paste0(k, ".png"))
    app_png(f, function() figs[[k]][[2L]](res), height = figs[[k]][[3L]],
            stamp = app_stamp_line(res))
    tags$figure(tags$img(src = knitr::image_uri(f), style = "max-width: 100%;",
                         alt = figs[[k]][[4L]]),
                tags$figcaption(figs[[k]][[1L]]))
  })
  tab <- app_bf_table(res)
  body <- tags$body(
    tags$h1("Bayes factor analysis"),
    app_stamp_ui(res),
    tags$h2("Result"), lapply(app_report_sentences(res), tags$p),
    tags$h2("Bayes factors"), app_html_table(tab, caption = "Bayes factors"),
    tags$p("\u2605 marks the primary Bayes factor. BF10 > 1 favours H1, BF01 > 1 favours H0."),
    if (length(res$warnings)) shiny::tagList(tags$h2("Messages"), tags$ul(lapply(res$warnings, tags$li))),
    tags$h2("Figures"), imgs,
    tags$h2("R code"), tags$pre(res$code))
  # htmltools moves a <head> out of a tag tree: the page's head is written here
  paste0("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Quenby report</title>\n",
         "<style>body{font-family:sans-serif;max-width:60em;margin:2em auto;color:#222}",
         "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 6px}",
         ".visually-hidden{position:absolute;left:-9999px}",
         "pre{background:#f4f4f4;padding:1em;overflow-x:auto}</style>\n</head>\n",
         as.character(body), "\n</html>\n")
}

# ---- the server part ------------------------------------------------------------------------

# The outputs of a result: headline, badge, effect, table, figures, range,
# posterior and stamp; the stale banner greys the result out when the
# settings no longer match.
app_results_server <- function(input, output, session, analysis) {
  ok <- function() {
    r <- analysis$result()
    shiny::req(r)
    r
  }
  output$run_message <- shiny::renderUI({
    f <- analysis$failure()
    if (!is.null(f)) app_message(paste("The analysis could not be run.", f))
  })
  output$stale <- shiny::renderUI({
    r <- analysis$result()
    if (is.null(r)) return(NULL)
    if (analysis$stale()) {
      cur <- analysis$current()
      shiny::tags$div(class = "quenby-stale-banner alert alert-secondary", role = "alert",
                      shiny::tags$strong("Settings changed: run again."),
                      paste0(" The results below are from the earlier settings",
                             if (!is.null(cur$error)) paste0(" (", cur$error, ")"), "."))
    }
  })
  # the class on the results container, set in the browser
  shiny::observe({
    session$sendCustomMessage("quenby-stale", list(stale = isTRUE(analysis$stale())))
  })
  output$headline <- shiny::renderUI(app_headline_ui(ok()))
  output$badge <- shiny::renderUI(app_badge_ui(ok()))
  output$stamp <- shiny::renderUI(app_stamp_ui(ok()))
  output$bf_table <- shiny::renderUI(app_bf_table_ui(ok()))
  output$range <- shiny::renderUI(app_range_ui(ok()))
  # The effect needs summary() (up to a second for the trend model): the
  # summaries are computed in a background R process, so that neither the
  # figure nor any other session waits for them; the card shows them when
  # they arrive (app_summary() computes them here if asked for first).
  effect_ready <- shiny::reactiveVal(NULL)
  polling <- shiny::reactiveVal(FALSE)
  sjob <- NULL
  shiny::observeEvent(analysis$result(), {
    if (!is.null(sjob)) sjob$proc$kill()
    effect_ready(NULL)
    r <- analysis$result()
    if (!requireNamespace("callr", quietly = TRUE)) {
      effect_ready(r$key)
      return()
    }
    sjob <<- list(proc = app_start_summaries(r), res = r)
    polling(TRUE)
  })
  shiny::observe({
    shiny::req(polling())
    shiny::invalidateLater(150)
    if (is.null(sjob) || sjob$proc$is_alive()) return()
    got <- tryCatch(sjob$proc$get_result(), error = function(e) NULL)
    for (k in names(got))
      if (!is.null(got[[k]])) assign(paste0("fit:", k), got[[k]], envir = sjob$res$summaries)
    effect_ready(sjob$res$key)
    sjob <<- NULL
    polling(FALSE)
  })
  session$onSessionEnded(function() if (!is.null(sjob)) sjob$proc$kill())
  output$effect <- shiny::renderUI({
    r <- ok()
    if (!identical(effect_ready(), r$key))
      return(shiny::tags$p(class = "quenby-help", "Computing the change in the outcome's units..."))
    app_effect_ui(r)
  })
  output$posterior <- shiny::renderUI(app_posterior_ui(ok()))
  output$fit_plot <- shiny::renderPlot({
    r <- ok()
    effect_ready()
    app_draw_fit(r, quick = TRUE)
  }, height = function() {
    r <- analysis$result()
    if (is.null(r)) 100 else app_fit_height(r)
  }, alt = shiny::reactive(app_fit_alt(ok())))
  output$detail_case_choice <- shiny::renderUI({
    r <- ok()
    if (r$many) shiny::selectInput("detail_case", "Case", names(app_ok_fits(r)), selectize = FALSE)
  })
  output$prior_plot <- shiny::renderPlot(app_draw_prior(ok(), input$detail_case),
                                         alt = shiny::reactive(app_prior_alt(ok(), input$detail_case)))
  output$prior_help <- shiny::renderUI({
    r <- ok()
    shiny::tags$p(class = "quenby-help", switch(r$choice$method,
      quadrature = "The densities are integrated exactly; their ratio at 0 is BF01.",
      gibbs = "The densities come from the sampler's draws; their ratio at 0 is BF01 (Savage-Dickey).",
      "The mc method gives no posterior densities."))
  })
  output$robustness_plot <- shiny::renderPlot(app_draw_robustness(ok(), input$detail_case),
                                              alt = shiny::reactive(app_robustness_alt(ok(), input$detail_case)))
  output$code <- shiny::renderText(ok()$code)
  invisible(ok)
}
