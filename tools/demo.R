# `make demo`: analyses the shipped example series with both models and
# writes the pictures. Usage: Rscript tools/demo.R OUTDIR
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) >= 1L) args[[1L]] else "out"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(Quenby))

cat("Quenby demo: the example series shipped with the package (quenby_example),\n",
    "20 baseline and 20 treatment sessions with AR(1) errors and 2 missing values.\n\n",
    sep = "")

set.seed(2024)
level <- level_change_bf(score ~ phase, data = quenby_example, time = "time",
                         iterations = 2000, chains = 4, progress = FALSE)
print(level)
cat("\nThe same test by the Monte Carlo marginal likelihoods:\n\n")
set.seed(2024)
print(level_change_bf(score ~ phase, data = quenby_example, time = "time",
                      method = "mc", iterations = 5000, progress = FALSE))

cat("\n")
set.seed(2024)
trend <- trend_change_bf(score ~ phase, data = quenby_example, time = "time",
                         iterations = 2000, chains = 4, progress = FALSE)
print(trend)
cat("\n")
print(signif(summary(trend)$posterior, 3))

cat("\nHow the level Bayes factor depends on the prior scale:\n\n")
rob <- bf_robustness(level, scales = c(0.2, 0.35, 0.5, 0.707, 1, 1.5))
print(rob)
# the picture on a fine grid of scales (exact, all on shared nodes)
curve <- bf_robustness(level, scales = exp(seq(log(0.05), log(3), length.out = 40)))

files <- file.path(out, c("level-fit.png", "level-prior-posterior.png",
                          "trend-fit.png", "trend-prior-posterior.png",
                          "level-robustness.png"))
draw <- function(file, fit, type, width = 700) {
  grDevices::png(file, width = width, height = 480)
  on.exit(grDevices::dev.off())
  plot(fit, type = type)
}
draw(files[1], level, "fit")
draw(files[2], level, "prior")
draw(files[3], trend, "fit")
draw(files[4], trend, "prior", width = 1000)
grDevices::png(files[5], width = 700, height = 480)
plot(curve, own_scale = level$settings$prior_scale)
invisible(grDevices::dev.off())
cat("\nPictures (data and fit, prior and posterior of each standardised effect,",
    "Bayes factor against the prior scale):\n")
cat(paste0("  ", normalizePath(files)), sep = "\n")
cat("\nThe vignette walks through a full analysis: in R, with the library above,\n",
    "  vignette(\"quenby\", package = \"Quenby\")\n",
    "(installed: ", paste(vignette(package = "Quenby")$results[, "Item"], collapse = ", "),
    ")\n", sep = "")
