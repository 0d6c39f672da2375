// series.h: the series a Gibbs sampler sweeps over, equally spaced or at
// increasing time points, behind one interface, so that each sampler's sweep
// is written once for both (a template over the series type).
//
// At time points t_0 < t_1 < ... the AR(1) errors are a Markov chain with
// coefficient phi_k = theta^g_k over the gap g_k = t_k - t_{k-1} (the band
// of kernel.h): this is exactly the distribution of the observed values of
// an AR(1) on a finer grid whose other points are left out, so sampling at
// the time points has the posterior of imputing the grid, without the grid.
#ifndef QUENBY_SERIES_H
#define QUENBY_SERIES_H

#include "kernel.h"

// Reads and checks the time points: a double vector of at least N finite,
// strictly increasing values. Raises an R error naming `times` otherwise.
const double *argTimes(SEXP times, int N);

// ---------------------------------------------------------------------------
// Cross moments at increasing time points
// ---------------------------------------------------------------------------
// With f_k = phi_k and w_k = (1 - theta^2) / (1 - phi_k^2) (w_0 = 1 - theta^2)
//   u'P v = w_0 u_0 v_0 + sum_k w_k (u_k - phi_k u_{k-1})(v_k - phi_k v_{k-1}).
// Writing u_k - phi u_{k-1} = du_k + a u_{k-1}, du_k = u_k - u_{k-1},
// a = 1 - phi, each term is D1 + a D2 + a^2 D3 with
//   D1 = du_k dv_k, D2 = du_k v_{k-1} + u_{k-1} dv_k, D3 = u_{k-1} v_{k-1},
// and the terms of equal gaps share a and w_k. So the moments of a pair of
// series are a "gap array" of 1 + 3K doubles (u_0 v_0, then D1, D2, D3 summed
// over each of the K distinct gaps), and u'P(theta)v costs O(K) for any
// theta: O(1) for a handful of distinct gaps, O(N) when all differ. As for
// equal spacing, nothing cancels as theta -> 1 (a -> 0, D1 >= 0 for u = v).
//
// Missing positions: the terms that involve one are summed from the current
// values at each use (O(m nMiss)), the others once.
//
// Many distinct gaps (real-valued time points: K = N - 1) would make every
// new theta cost O(K) powers. So the sorted gaps are cut into pieces whose
// largest gap is at most AR1_GAP_PIECE_RATIO times the smallest, and in a
// piece of many distinct gaps each factor function of the gap,
//   g w(g), w(g) a(g), w(g) a(g)^2 and log(1 - phi(g)^2) (or, as theta
//   -> 1, log((1 - phi(g)^2) / g)),
// is replaced by its interpolant at the AR1_GAP_NODES Chebyshev-Lobatto
// points of the piece: the sum over the piece's gaps of a factor times a
// moment is then the sum over the nodes of the factor at the node times the
// moment weighted by the node's Lagrange polynomial, precomputed (the moment
// of w divided by the gap, and sum count log g once). Neighbouring pieces
// spanning a ratio of AR1_GAP_GROUP_RATIO at most are also interpolated as
// one (a group), tried first at each theta. The interpolant's error is
// predicted from those through 5 and 9 of the nodes (e9 (e9 / e5)^2,
// geometric convergence); where it is over 1e-15 of the factor's size the
// group falls back to its pieces and a piece to its gaps, summed exactly.
// The factors are analytic in the gap (g w and (1 - phi^2) / g have no
// singularity at g = 0; the nearest ones are at imaginary gaps, i pi /
// |log theta|), and in x = g |log theta| they are functions of x alone, up
// to constant factors. A group spans x by a factor of 4 and holds for
// moderate theta; for small theta (x from a few units to 40, where the
// factors still vary by e^-x against their size 1) a span that long does not
// interpolate to 1e-15, and a piece's span of 2^(1/4) does: its nearest
// singularity lies 10 half-widths or more away, and beyond x = 40 the
// variation is below 1e-17 of the size. So a theta costs O(groups) or
// O(pieces) instead of O(K). Pieces of few distinct gaps (integer gaps, say)
// are summed exactly, as before; a group's nodes take in their classes.
enum { AR1_GAP_NODES = 17 };
const double AR1_GAP_PIECE_RATIO = 1.189207115002721;  // 2^(1/4)
const double AR1_GAP_GROUP_RATIO = 4.0;

// How a piece is summed at a theta: over its classes, over its own nodes,
// over the nodes of the group it begins, or not (the
// group it belongs to covers it).
enum { GAP_EXACT, GAP_NODES, GAP_GROUP, GAP_IN_GROUP };

// The node arrays of one level of pieces, slot q for the piece (or group)
// that begins at piece q: nodes P q .. P q + P - 1 (P = AR1_GAP_NODES).
struct AR1GapNodes {
    double *gap;           // P Q: the gaps at the nodes
    double *logGap;        // P Q: their logarithms
    double *count;         // P Q: the counts, node-weighted
    double *logGapSum;     // Q: sum of count log gap over the classes
    double *ZZ, *Zy0, *yy0;   // node arrays, 1 + 3 P Q each
};

// The per-theta factors of the K gaps (see ar1GapSeriesFactors).
struct AR1GapFactors {
    double theta;
    double logTheta; // log theta (0 at theta = 0)
    double w0;       // 1 - theta^2
    double logDet;   // log det P(theta); -Inf at theta = 1
    double *a;       // K: 1 - phi (the classes of the pieces summed exactly,
                     // and those of the terms at missing positions)
    double *phi;     // K: theta^gap
    double *w;       // K: (1 - theta^2) / (1 - phi^2); 1 / gap at theta = 1
    int *interp;     // pieces: GAP_EXACT, GAP_NODES, GAP_GROUP or GAP_IN_GROUP
    double *node;    // 3 AR1_GAP_NODES per piece: gap w, w a, w a^2 at its nodes
    double *groupNode; // the same at the nodes of the groups
    // The forms at theta (gapFormsAt), once formsDone: G = Z'PZ (m x m), and
    // Z'P(y - centre) and (y - centre)'P(y - centre) away from the missing
    // positions.
    int formsDone;
    double *G, *zy0, yy0;
    int exactClasses;   // classes summed one by one at this theta
};

struct AR1GapSeries {
    int N, m, nMiss, K;
    const double *Z;       // N x m; must outlive the series
    const int *missIdx;    // must outlive it too
    const double *y;       // the sampler's series, imputed in place
    double centre;         // mean of the observed entries of y
    int *cls;              // N: gap class of innovation k >= 1
    double *gap;           // K distinct gaps
    double *count;         // K: innovations per gap
    double *ZZ;            // gap arrays of the pairs of columns (a, b), b <= a
                           // (all terms), at a (a + 1) / 2 + b
    double *Zy0;           // m gap arrays of Z with y - centre, away
    double *yy0;           // gap array of y - centre with itself, away
    int nTerm;             // terms that involve a missing position
    int *term;             // their innovation indices (0: the u_0 v_0 term)
    double *f, *w;         // N: the band's entries at the missing positions
    // The pieces: classes start[q] .. start[q + 1] - 1, gaps lo[q] .. hi[q];
    // hasNodes[q]: the piece has node arrays (in fine); groupEnd[q] > 0:
    // pieces q .. groupEnd[q] - 1 also have them as one group (in group),
    // tried first. Node arrays are laid out like the gap arrays, 1 + 3
    // AR1_GAP_NODES Q doubles, the nodes in place of the classes, entry 0
    // unused.
    int Q;
    int *start, *hasNodes, *groupEnd;
    int *pieceOf;          // K: the piece of each class
    double *lo, *hi;
    double *E9, *E5;       // the 9- and 5-node interpolants' weights (coarseWeights)
    double *chebToNodes;   // P x P: Chebyshev sums to node weights (gapNodesAdd)
    double *chebSums;      // scratch of gapNodesAdd
    size_t nodeLen;
    AR1GapNodes fine, group;
    double *b;             // m: the coefficients of the last residual
    int *need, *needStart; // classes of the missing positions' terms, by piece
    AR1GapFactors cache[2];
    int nextSlot;
};

// The moments of y, Z (N x m) and missIdx at the time points (N, checked
// by argTimes) from R_alloc. O(m^2 N + N log N).
AR1GapSeries ar1GapSeriesBegin(const double *y, const double *Z, int m, int N,
                               const int *missIdx, int nMiss,
                               const double *times);

// The precision form of all m columns of Z (N x m) at the time points:
// the series of ar1GapSeriesBegin with the first m - 1 columns as Z and
// the last as y, taken as it is (not about its mean), no missing values.
// From R_alloc; Z must outlive it.
AR1GapSeries ar1GapGramBegin(const double *times, int N, const double *Z, int m);

// G = Z'P Z (m x m, both triangles, the Z of ar1GapGramBegin) at theta in
// [0, 1) with logTheta = log(theta) from the caller (its digits are kept
// where theta rounds to 1); returns log det P. *exactClasses: the classes
// summed one by one (the others by nodes). The nodes' factors are
// checked to 1e-15 of their size (the interpolation's predicted error), so
// the forms and log det differ from the sums gap by gap by about as much as
// those sums' own rounding.
double ar1GapGram(AR1GapSeries *S, double theta, double logTheta, double *G,
                  int *exactClasses);

// The factors at theta (the last two thetas asked for are kept, with their
// forms).
AR1GapFactors *ar1GapSeriesFactors(AR1GapSeries *S, double theta);

// G = Z'P(theta)Z (m x m, both triangles), zy = Z'P(theta)(y - centre).
void ar1GapSeriesForms(AR1GapSeries *S, double theta, double *G, double *zy);

// The residual r = (y - centre) - Z b for r'P(theta)r at any theta
// (ar1GapSeriesResidualForm, from the forms at theta: O(m^2 + m nMiss)
// once they are had); b kept in S until the next call.
void ar1GapSeriesResidual(AR1GapSeries *S, const double *b);
double ar1GapSeriesResidualForm(AR1GapSeries *S, double theta);

// The band at theta for the conditional draw of the missing values: f and w
// are written only at the entries that draw reads (missIdx[k] and the one
// after). O(nMiss).
AR1Band ar1GapSeriesBand(AR1GapSeries *S, double theta);

// The Metropolis step on theta for the residual of the last
// ar1GapSeriesResidual: log target 0.5 log det P(theta) - r'P r / (2 sig2)
// plus the log Beta kernel, drawn as metropolisTheta does.
double ar1GapSeriesThetaStep(AR1GapSeries *S, double theta, double proposalSd,
                             double sig2, double shape1, double shape2);

// ---------------------------------------------------------------------------
// The interface the sweeps use
// ---------------------------------------------------------------------------
// Plain data (trivial destructors), built from R_alloc storage.

// Equally spaced: the cross moments of kernel.h, O(1) per form.
struct EqualSpacing {
    AR1Series S;
    AR1Moments rr;
    EqualSpacing(const double *y, const double *Z, int m, int N,
                 const int *missIdx, int nMiss, const double *times)
        : S(ar1SeriesBegin(y, Z, m, N, missIdx, nMiss)), rr()
    {
        (void) times;
    }
    double centre() const { return S.centre; }
    void impute(const double *y) { ar1SeriesImpute(&S, y); }
    void forms(double theta, double *G, double *zy) { ar1SeriesForms(&S, theta, G, zy); }
    void residual(const double *b) { rr = ar1SeriesResidual(&S, b); }
    double residualForm(double theta) { return ar1MomentForm(&rr, theta); }
    double thetaStep(double theta, double sd, double sig2, double s1, double s2)
    {
        return ar1ThetaStep(theta, sd, &rr, sig2, s1, s2);
    }
    AR1Band band(double theta) const { return ar1BandEqual(S.N, theta); }
};

// At increasing time points.
struct TimePoints {
    AR1GapSeries S;
    TimePoints(const double *y, const double *Z, int m, int N,
               const int *missIdx, int nMiss, const double *times)
        : S(ar1GapSeriesBegin(y, Z, m, N, missIdx, nMiss, times)) {}
    double centre() const { return S.centre; }
    void impute(const double *y) { S.y = y; }
    void forms(double theta, double *G, double *zy) { ar1GapSeriesForms(&S, theta, G, zy); }
    void residual(const double *b) { ar1GapSeriesResidual(&S, b); }
    double residualForm(double theta) { return ar1GapSeriesResidualForm(&S, theta); }
    double thetaStep(double theta, double sd, double sig2, double s1, double s2)
    {
        return ar1GapSeriesThetaStep(&S, theta, sd, sig2, s1, s2);
    }
    AR1Band band(double theta) { return ar1GapSeriesBand(&S, theta); }
};

#endif
