// ar1_runs.h: the AR(1) precision at the time points of a series in the form
// the integrations take it (quadrature/ar1_runs.cpp): runs of unit gaps
// through cross moments, the other gaps one by one.
#ifndef QUENBY_AR1_RUNS_H
#define QUENBY_AR1_RUNS_H

#include "ar1_moments.h"
#include "logistic.h"

// The error precision W(theta) of observations at increasing time points
// t_0 < ... < t_{N-1} in cross-moment form: the pairs one time unit apart
// enter through moments of the columns taken once (as AR1Moments, with the
// unit-gap differences in c1 and the ends of the runs of unit gaps in c2),
// the other gaps ("links", theta^gap between their end points) one by one.
// For u = Z[, a], v = Z[, b]:
//   u'W v = (1 - theta)^2 c0 + theta c1 + theta (1 - theta) c2
//           - (1 - theta) starts + sum_links w_l (u_s - phi_l u_e)(v_s - phi_l v_e),
// phi_l = theta^gap_l, w_l = (1 - theta^2) / (1 - phi_l^2), u_s and u_e the
// values after and before the link, `starts` the sum of u v at the points
// after a link. Each theta costs O(m^2 (1 + links)): O(1) for equally spaced
// data with a few missing values, O(N) for fully irregular times.
// With many links (AR1_RUNS_GAP_LINKS or more) the form is the gap series'
// instead (series.h): the innovations summed by distinct gap, and by
// interpolation over the gaps where many differ (real-valued time points),
// so that a theta costs O(pieces of gaps) rather than O(links).
const int AR1_RUNS_GAP_LINKS = 64;
struct AR1GapSeries;
struct AR1Runs {
    int N, m, nLinks;
    AR1GapSeries *gaps;  // the gap series, or null (the runs below)
    AR1Moments *M;       // m x m
    double *starts;      // m x m
    double *gap;         // nLinks, ascending (the links in the order of their
                         // gaps: theta's powers once per distinct gap)
    double *atStart, *atEnd;  // nLinks x m, link-major
};

// From the time points (N, strictly increasing; gaps of exactly 1 are unit
// gaps) and the columns Z (N x m, m <= 8). Storage from R_alloc. O(m^2 N),
// and O(N log N) with the gap series.
AR1Runs ar1RunsBegin(const double *times, int N, const double *Z, int m);

// G = Z'W(theta)Z (m x m, both triangles) at the logistic point t; returns
// log det W.
double ar1RunsGram(const AR1Runs *R, const LogisticPoint *t, double *G);

#endif
