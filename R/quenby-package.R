#' Quenby: Bayes factors for single-case designs with autocorrelated errors
#'
#' @keywords internal
#' @useDynLib Quenby, .registration = FALSE
"_PACKAGE"
