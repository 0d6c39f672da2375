# The README's planning figure (man/figures/plan-sessions.png): the rates
# of evidence against the sessions per phase of an AB design, and the
# distribution of log BF10 at the planned size. Run from the package root
# after `make install`:  R_LIBS=.lib Rscript tools/plan-figure.R
library(Quenby)
plan <- plan_sessions(effect = 2, theta = 0.3, p_h1 = 0.8, threshold = 10,
                      sizes = seq(4, 40, 2), n_sim = 500, seed = 2027, search = "all",
                      progress = FALSE)
print(plan)
grDevices::png("man/figures/plan-sessions.png", width = 1100, height = 460, res = 96)
graphics::par(mfrow = c(1, 2))
plot(plan, main = "Sessions per phase for BF10 >= 10")
plot(plan$design, main = sprintf("log BF10 with %d sessions per phase", plan$size))
grDevices::dev.off()
