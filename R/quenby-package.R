#' Quenby: Bayes factors for single-case designs with autocorrelated errors
#'
#' Bayes factors for a change in level ([level_change_bf()]) or in level and
#' slope ([trend_change_bf()]) between the baseline and the treatment phase of
#' one series with AR(1) errors, missing observations and unequally spaced
#' time points; their dependence on the prior scale ([bf_robustness()]); and
#' many series at once ([bf_many_series()]). The computations run in the
#' package's compiled library, which R calls by the routines' names.
#'
#' @keywords internal
#' @useDynLib Quenby
"_PACKAGE"
