// cutoffs.h: the cut-offs the integrations share, each with its reason. All
// are in log units relative to the quantity named.
#ifndef QUENBY_CUTOFFS_H
#define QUENBY_CUTOFFS_H

// A node over theta more than e^-60 below the integrand's largest value
// changes no CDF point, moment or density by more than e^-60 of the total:
// its companions are not computed there.
const double QUAD_NODE_CUTOFF = 60.0;

// A theta more than e^-45 below the peak changes no probability above e^-20
// of the marginal likelihood (the others are remote, integrated on their own)
// by more than e^-25 of itself: the effect pieces are not integrated there.
const double QUAD_PIECES_CUTOFF = 45.0;

// The scans over w = log(g / r^2) start at w = -8, where the inverse-gamma
// prior's density e^(-w / 2 - e^-w / 2) is e^-1486 below its mode.
const double QUAD_W_FROM = -8.0;

// A scan over w stops e^-46 below its largest value: the exponential map's
// first level then reaches beyond the tolerance's e^-10 of the finest
// controlled component (rel_tol >= 1e-14, e^-32) with room for a shoulder.
const double QUAD_SCAN_DROP = 46.0;

// A probability is remote when its value at the marginal likelihood's mode is
// below e^-20 of the total there, and its own peak search stops e^-20 below
// the best value seen: nodes placed for the marginal likelihood carry
// nothing of it.
const double QUAD_REMOTE_SHARE = 20.0;

// During the remote peak search a mass is needed to a few digits of the
// largest seen: its errors below e^-30 of that are negligible.
const double QUAD_SEARCH_FLOOR = 30.0;

#endif
