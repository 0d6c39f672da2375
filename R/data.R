#' Simulated two-phase series for the examples
#'
#' A series of 40 equally spaced sessions, 20 in the baseline phase and 20 in
#' the treatment phase, with AR(1) errors (autocorrelation 0.5, innovation
#' standard deviation 1) and a level change of 1 (a standardised effect of 1)
#' at the start of the treatment phase; sessions 7 and 31 are missing.
#'
#' @format A data frame with 40 rows and 3 columns:
#' \describe{
#'   \item{time}{session number, 1 to 40}
#'   \item{phase}{factor, `"baseline"` or `"treatment"`}
#'   \item{score}{outcome, `NA` where the session is missing}
#' }
#' @source Simulated with
#' \preformatted{
#' set.seed(2024)
#' n <- 40L
#' e <- numeric(n)
#' e[1] <- rnorm(1, 0, sqrt(1 / (1 - 0.5^2)))
#' for (t in 2:n) e[t] <- 0.5 * e[t - 1] + rnorm(1)
#' phase <- factor(rep(c("baseline", "treatment"), each = 20),
#'                 levels = c("baseline", "treatment"))
#' score <- round(10 + 1 * (phase == "treatment") + e, 2)
#' score[c(7, 31)] <- NA
#' quenby_example <- data.frame(time = seq_len(n), phase = phase, score = score)
#' }
#' @examples
#' str(quenby_example)
#' level_change_bf(score ~ phase, data = quenby_example, method = "mc",
#'                 iterations = 300, progress = FALSE)
"quenby_example"
