# The values of the web app's Excel fixture (fixtures/app-dated.xlsx, written
# by fixtures/make-app-xlsx.R): dates with uneven gaps, two phases, a score.
app_xlsx_values <- function() {
  set.seed(29)
  gaps <- c(0, sample(1:3, 23, replace = TRUE))
  date <- as.Date("2024-03-01") + cumsum(gaps)
  data.frame(date = date, phase = rep(c("A", "B"), each = 12),
             score = round(c(rnorm(12, 10), rnorm(12, 12.5)), 2), stringsAsFactors = FALSE)
}
