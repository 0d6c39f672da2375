#' Verbal category of a Bayes factor
#'
#' Names the strength of the evidence a Bayes factor gives, on the scale of
#' Jeffreys (1961) as revised by Lee and Wagenmakers (2013):
#'
#' | BF (for the favoured hypothesis) | evidence    |
#' |:---------------------------------|:------------|
#' | 1 to 3                           | anecdotal   |
#' | 3 to 10                          | moderate    |
#' | 10 to 30                         | strong      |
#' | 30 to 100                        | very strong |
#' | above 100                        | extreme     |
#'
#' The scale is symmetric: a BF10 below 1 is read as BF01 = 1 / BF10 in favour
#' of H0. A bound belongs to the higher category (BF10 = 3 is moderate). The
#' categories are a reading aid: report the Bayes factor itself.
#'
#' @param bf10 Bayes factors BF10 (numeric, positive; `Inf` and 0 allowed).
#' @param log If `TRUE`, `bf10` holds natural logarithms of the Bayes factors
#'   (as the `log_bf10` column of a result's `bf` table), which stay finite
#'   where the Bayes factors overflow.
#' @return A character vector as long as `bf10`, e.g. `"strong evidence for
#'   H1"`, `"anecdotal evidence for H0"`, `"no evidence either way"` (BF10 =
#'   1); `NA` where `bf10` is `NA`.
#' @references
#' Jeffreys, H. (1961). *Theory of Probability* (3rd ed.). Oxford University
#' Press.
#'
#' Lee, M. D., & Wagenmakers, E.-J. (2013). *Bayesian Cognitive Modeling: A
#' Practical Course*. Cambridge University Press.
#' @examples
#' bf_evidence(c(0.05, 0.5, 1, 2.9, 3, 45, 1e6))
#' bf_evidence(800, log = TRUE)
#' @export
bf_evidence <- function(bf10, log = FALSE) {
  if (!is.numeric(bf10)) stop("`bf10` must be numeric", call. = FALSE)
  if (!length(bf10))
    stop("`bf10` is empty: give one or more Bayes factors", call. = FALSE)
  if (!is.logical(log) || length(log) != 1L || is.na(log))
    stop("`log` must be TRUE or FALSE", call. = FALSE)
  if (!isTRUE(log) && any(bf10 < 0, na.rm = TRUE))
    stop("a Bayes factor cannot be negative", call. = FALSE)
  lbf <- if (isTRUE(log)) as.double(bf10) else base::log(bf10)
  cuts <- base::log(c(3, 10, 30, 100))
  size <- abs(lbf)
  label <- c("anecdotal", "moderate", "strong", "very strong", "extreme")[
    findInterval(size, cuts) + 1L]
  out <- paste(label, "evidence for", ifelse(lbf > 0, "H1", "H0"))
  out[!is.na(lbf) & lbf == 0] <- "no evidence either way"
  out[is.na(lbf)] <- NA_character_
  out
}

# The reference printed under every table that uses bf_evidence().
evidence_scale_note <- paste0(
  "Evidence (Jeffreys 1961, revised by Lee & Wagenmakers 2013; see ?bf_evidence):\n",
  "BF 1-3 anecdotal, 3-10 moderate, 10-30 strong, 30-100 very strong, >100 extreme.")
