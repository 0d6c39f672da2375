# The goals the report marks met or not, as data: the figure they read (a
# name in the report's list of figures), the comparison and the bound.
TARGETS <- data.frame(stringsAsFactors = FALSE, rbind(
  c("a_vs_floor",   "(a) no trend, N = 100: within 3x of the random-draw floor", "<=", 3),
  c("a_speedup",    "(a) no trend, N = 100: at least 100x faster than dense", ">=", 100),
  c("b_vs_floor",   "(b) no trend, 5 missing: within 3x of the random-draw floor", "<=", 3),
  c("b_speedup",    "(b) no trend, 5 missing: at least 100x faster than dense", ">=", 100),
  c("c_vs_floor",   "(c) trend, N = 100: within 3x of the random-draw floor", "<=", 3),
  c("c_speedup",    "(c) trend, N = 100: at least 100x faster than dense", ">=", 100),
  c("e_speedup",    "(e) MCAR_trend: at least 50x faster than dense", ">=", 50),
  c("growth_nt",    "growth exponent, no trend", "<=", 1.1),
  c("growth_ntm",   "growth exponent, no trend, 5% missing", "<=", 1.1),
  c("growth_tr",    "growth exponent, trend", "<=", 1.1),
  c("growth_trm",   "growth exponent, trend, 5% missing", "<=", 1.1),
  c("jags_ratio",   "ahead of JAGS in ESS/s of delta / sqrt(sig2), (a)", ">", 1),
  c("times_level",  "no trend at irregular times, N = 2,000: within 3x of equal spacing", "<=", 3),
  c("times_trend",  "trend at irregular times, N = 2,000: within 3x of equal spacing", "<=", 3),
  c("gibbs_share",  "level model, N = 100: the library's share of a default gibbs call (%)", ">=", 80),
  c("quad_vs_gibbs", "level model, N = 100: quadrature (1e-6) faster than default gibbs", ">=", 4),
  c("quad_level_ms", "level model, N = 100: quadrature library time (ms)", "<", 2),
  c("quad_trend_ms", "trend model, N = 100: quadrature library time (ms)", "<", 20),
  c("quad_trend_vs_gibbs", "trend model, N = 100: quadrature faster than default gibbs, end to end", ">", 1),
  c("quad_growth", "level model: time at N = 100,000 over N = 1,000", "<=", 10),
  c("quad_irregular_ms", "level model, irregular times, N = 2,000: quadrature (ms)", "<", 50),
  c("quad_robustness", "robustness curve of 50 scales over one Bayes factor", "<", 10),
  c("common_trend", "trend model, 3 cases of N = 20: common effects (1e-6) in seconds", "<=", 3),
  c("many_short_multisession_8", "bf_many_series, 2,000 series of N = 20: speed-up on 8 multisession workers", ">=", 5),
  c("many_short_multisession_4eff", "bf_many_series, 2,000 series of N = 20: efficiency on 4 multisession workers", ">=", 0.6),
  c("many_long_multisession_8", "bf_many_series, 200 series of N = 1,000: speed-up on 8 multisession workers", ">=", 5),
  c("many_long_multisession_4eff", "bf_many_series, 200 series of N = 1,000: efficiency on 4 multisession workers", ">=", 0.6),
  c("many_short_multicore_8", "bf_many_series, 2,000 series of N = 20: speed-up on 8 multicore workers", ">=", 5),
  c("many_short_multicore_4eff", "bf_many_series, 2,000 series of N = 20: efficiency on 4 multicore workers", ">=", 0.6),
  c("many_long_multicore_8", "bf_many_series, 200 series of N = 1,000: speed-up on 8 multicore workers", ">=", 5),
  c("many_long_multicore_4eff", "bf_many_series, 200 series of N = 1,000: efficiency on 4 multicore workers", ">=", 0.6)))
names(TARGETS) <- c("figure", "goal", "op", "bound")
# Ratios are shown with an x; the growth exponents without.
TARGETS$unit <- ifelse(grepl("^growth", TARGETS$figure), "",
                       ifelse(TARGETS$figure == "gibbs_share", "%",
                              ifelse(grepl("_ms$", TARGETS$figure), " ms",
                                     ifelse(TARGETS$figure == "common_trend", " s",
                                            ifelse(grepl("eff$", TARGETS$figure), "", "x")))))
TARGETS$bound <- as.numeric(TARGETS$bound)
