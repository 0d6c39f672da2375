# Reports, summaries and chains of the analysis results.

method_line <- function(x) {
  st <- x$settings
  if (st$method == "gibbs")
    sprintf("Savage-Dickey from the Gibbs sampler (%d chain%s x %d sweeps)",
            st$chains, if (st$chains == 1L) "" else "s", st$iterations)
  else
    sprintf("Monte Carlo marginal likelihoods (%d draws)", st$iterations)
}

series_line <- function(s) {
  n <- tabulate(s$phase + 1L, 2L)
  miss <- tapply(is.na(s$y), s$phase, sum)
  sprintf("%s: %d observations (%d missing), %s: %d (%d missing)",
          s$labels[1L], n[1L], miss[[1L]], s$labels[2L], n[2L], miss[[2L]])
}

prior_line <- function(st) {
  sc <- if (st$model == "level") sprintf("d ~ Cauchy(0, %s)", format(st$prior_scale))
        else sprintf("d_level ~ Cauchy(0, %s), d_slope ~ Cauchy(0, %s) per time unit",
                     format(st$prior_scale), format(st$prior_scale_slope))
  sprintf("Priors: %s, theta ~ Beta(%s, %s)", sc, format(st$theta_shape[1L]),
          format(st$theta_shape[2L]))
}

# The Bayes factor table as printed: one row per test.
format_bf_table <- function(bf) {
  data.frame(H1 = bf$h1, H0 = bf$h0, BF10 = fmt_bf(bf$bf10), BF01 = fmt_bf(bf$bf01),
             `log BF10` = formatC(bf$log_bf10, digits = 2L, format = "f"),
             MCSE = ifelse(is.na(bf$se_log_bf), "NA",
                                 formatC(bf$se_log_bf, digits = 3L, format = "f")),
             row.names = bf$test, check.names = FALSE, stringsAsFactors = FALSE)
}

#' Print, summarise and extract the chains of a Bayes factor analysis
#'
#' `print()` shows the Bayes factor table in a form to paste into a report:
#' for every test the two hypotheses, BF10 (evidence for H1 against H0),
#' BF01 = 1/BF10, log BF10 and the Monte Carlo standard error of log BF10.
#' `summary()` adds, for the Gibbs method, the posterior mean, standard
#' deviation and 95% interval of the standardised effects, the
#' autocorrelation `theta` and the innovation standard deviation `sigma`, the
#' acceptance rate of the Metropolis step for `theta` and the effective sample
#' sizes; for the Monte Carlo method, the log marginal likelihoods and the
#' effective numbers of draws of the importance weights.
#' `as.mcmc()` returns the chains as a [coda::mcmc.list] (a single
#' [coda::mcmc] with one chain).
#'
#' @param x,object Result of [level_change_bf()] or [trend_change_bf()].
#' @param digits Significant digits of the posterior summaries.
#' @param ... Not used.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `summary.quenby_fit` with the Bayes factor table `bf` and the posterior
#'   summaries `posterior` (data frame), `acceptance` and `ess`.
#' @examples
#' set.seed(3)
#' fit <- level_change_bf(score ~ phase, data = quenby_example,
#'                        iterations = 200, chains = 2, progress = FALSE)
#' print(fit)
#' summary(fit)
#' chains <- coda::as.mcmc(fit)
#' coda::varnames(chains)
#' @name quenby_fit
NULL

#' @rdname quenby_fit
#' @export
print.quenby_fit <- function(x, ...) {
  what <- if (inherits(x, "quenby_level")) "Level change" else "Level and trend change"
  cat(what, "between phases, AR(1) errors\n")
  cat(method_line(x), "\n", sep = "")
  cat(series_line(x$series), "\n", sep = "")
  cat(prior_line(x$settings), "\n\n", sep = "")
  print(format_bf_table(x$bf), right = FALSE)
  if (inherits(x, "quenby_trend"))
    cat("\nd_level: level change at the intervention, d_slope: slope change per time",
        "unit,\nboth standardised by the innovation sd; 'both': d_level and d_slope.\n")
  cat("\nBF10 > 1 favours H1, BF01 > 1 favours H0; MCSE: Monte Carlo standard error of log BF10.\n")
  invisible(x)
}

#' @rdname quenby_fit
#' @export
summary.quenby_fit <- function(object, ...) {
  out <- list(bf = object$bf, header = c(method_line(object), series_line(object$series),
                                         prior_line(object$settings)))
  if (!is.null(object$chains)) {
    ch <- object$chains
    pooled <- as.matrix(ch)
    effects <- if (inherits(object, "quenby_level")) "effect"
               else c("effect_level", "effect_slope")
    vals <- cbind(pooled[, effects, drop = FALSE], theta = pooled[, "theta"],
                  sigma = sqrt(pooled[, "sig2"]))
    ess <- coda::effectiveSize(coda::mcmc.list(lapply(ch, function(c) {
      m <- as.matrix(c)
      coda::mcmc(cbind(m[, effects, drop = FALSE], theta = m[, "theta"],
                       sigma = sqrt(m[, "sig2"])))
    })))
    q <- apply(vals, 2L, stats::quantile, probs = c(0.025, 0.975), names = FALSE)
    out$posterior <- data.frame(mean = colMeans(vals), sd = apply(vals, 2L, stats::sd),
                                lower95 = q[1L, ], upper95 = q[2L, ],
                                ess = ess[colnames(vals)])
    out$acceptance <- mean(vapply(ch, function(c) {
      th <- as.vector(c[, "theta"])
      mean(diff(c(0, th)) != 0)
    }, 0))
    out$ess <- coda::effectiveSize(ch)
  } else {
    out$log_ml <- object$log_ml
    d <- object$draws
    out$effective_draws <- apply(d, 2L, function(l) {
      w <- rescale_exp(l)
      sum(w)^2 / sum(w^2)
    })
  }
  class(out) <- "summary.quenby_fit"
  out
}

#' @rdname quenby_fit
#' @export
print.summary.quenby_fit <- function(x, digits = 3L, ...) {
  cat(x$header, sep = "\n")
  cat("\nBayes factors\n")
  print(format_bf_table(x$bf), right = FALSE)
  if (!is.null(x$posterior)) {
    cat("\nPosterior (effects standardised by the innovation sd sigma)\n")
    print(signif(x$posterior, digits))
    cat(sprintf("\nAcceptance rate of the theta step: %.2f\n", x$acceptance))
  } else {
    cat("\nLog marginal likelihoods (up to a common constant)\n")
    print(signif(x$log_ml, digits + 3L))
    cat("Effective numbers of Monte Carlo draws:",
        paste(names(x$effective_draws), round(x$effective_draws), sep = " ",
              collapse = ", "), "\n")
    cat("(The Monte Carlo method draws from the priors: no posterior samples.)\n")
  }
  invisible(x)
}

#' @importFrom coda as.mcmc
#' @export
coda::as.mcmc

#' @rdname quenby_fit
#' @method as.mcmc quenby_fit
#' @export
as.mcmc.quenby_fit <- function(x, ...) {
  if (is.null(x$chains))
    stop("the Monte Carlo method draws no posterior samples: use method = \"gibbs\"",
         call. = FALSE)
  if (coda::nchain(x$chains) == 1L) x$chains[[1L]] else x$chains
}
