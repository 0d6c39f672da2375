// pieces.h: the effect pieces (quadrature/pieces.cpp): the posterior masses of
// the four pieces of a standardised effect's line that the interval and
// one-sided probabilities are sums of, each to relative accuracy; and the
// posterior CDF of a standardised effect (quadrature/effect_cdf.cpp).
#ifndef QUENBY_PIECES_H
#define QUENBY_PIECES_H

#include "peak.h"
#include "scale.h"

// The posterior masses, at fixed values of everything else, of the four
// pieces (-inf, b0], (b0, b1], (b1, b2], (b2, inf) of a standardised effect
// d's line, b0 <= b1 <= b2 the points lo, 0 and hi, under a Cauchy(0, r)
// prior, for a likelihood whose integral over sigma is, at fixed d,
//   logBase - (nu / 2) log C - d^2 A C_A / (2 C) + K_nu(d B / sqrt(C)) - K_nu(0)
// with C = C_A + B^2 / A (nu = T->nu): each to relative accuracy relTol by
// adaptive Gauss-Kronrod in a sinh map about the standardised least-squares
// effect (or in log |d| when the prior is far narrower than the likelihood).
// member[c][k]: piece k belongs to probability c (inside, outside, d > 0,
// d < 0); tol[k]: the relative accuracy piece k is wanted to; off[k]: piece
// k is not integrated (its mass written as 0), being had otherwise
// (piecesWithBulk) or not needed (effectPiecesFor); logFloor: an error
// below e^logFloor in a piece's mass is negligible to the caller (-Inf
// from effectPiecesBegin: none is).
struct EffectPieces {
    double r, relTol, brk[3], tol[4], logFloor;
    int member[4][4], off[4];
};
void effectPiecesBegin(EffectPieces *E, double r, double lo, double hi, double relTol);
// The relative accuracy of the posterior probabilities (and the other
// companions of the marginal likelihood) when the marginal likelihood is
// wanted to relTol: ten times coarser, no coarser than 1e-5, and never finer
// than relTol (1e-5 at the default 1e-6; 1e-8 at 1e-9; relTol itself from
// 1e-5 up).
double probabilityTol(double relTol);
// E with the pieces of probability c alone (the others off).
EffectPieces effectPiecesFor(const EffectPieces *E, int c);
// The piece holding the bulk of an effect's mass (the largest at the mode),
// had at each point as the pieces' total less the others: k (-1: none),
// E with it off, E with it alone.
struct BulkPiece {
    int k;
    EffectPieces without, alone;
};
// The largest of the four log masses logP of E's pieces (none where all are
// -Inf).
BulkPiece bulkPieceBegin(const EffectPieces *E, const double *logP);
// The relative accuracy of a piece wanted coarsely: no piece is wanted less
// accurately, and one wanted this coarsely, unless that is the
// probabilities' own tolerance (rel_tol from 1e-3 up), gets no extra panels
// at a far end.
const double COARSE_PIECE = 1e-3;
// From the log masses logP of E's pieces at the marginal likelihood's mode:
// remote[c] = 1 for each probability c whose mass there is remote (isRemote)
// against the pieces' total.
void effectPiecesRemote(const EffectPieces *E, const double *logP, int *remote);
// E for a pass in which the probabilities that are not remote (remote[c]
// = 0) are wanted to E->relTol, from the pieces' log masses logP at the
// mode: each piece to what the smallest such probability it belongs to
// needs of it there, with a hundredfold margin, and no coarser than 1e-3
// (its share may grow away from the mode); a piece in none of them to
// 1e-3. A piece wanted that coarsely gets no extra panels at a piece end
// far from the peak (effectPieces). Its logFloor, at each node of a rule
// over theta, logNodeFloor of the smallest such probability (-Inf where
// every probability is remote).
EffectPieces effectPiecesByShare(const EffectPieces *E, const double *logP, const int *remote);
// The main pass's view of an effect from its pieces' log masses logP at the
// marginal likelihood's mode: remote[c] as effectPiecesRemote; the tolerance
// of each remote probability, tol[c] (c = 0 .. 3, the caller's slots of the
// four probabilities), set to +Inf, for its own pass (quadRemote) takes it;
// main, the pieces as effectPiecesByShare wants them; bulk, its bulk piece.
void effectPiecesMainPass(const EffectPieces *E, const double *logP, int *remote, double *tol,
                          EffectPieces *main, BulkPiece *bulk);
// Integrates the pieces of E (a copy of the effect's pieces with some off)
// at the caller's point: log masses in logP, log error bounds in logE.
typedef void (*PiecesRule)(const EffectPieces *E, void *ctx, double *logP, double *logE);
// The four pieces of E at the caller's point, whose total is known by
// another rule (log mass logTotal, log bound logTotalErr): the others by
// `rule`, the bulk piece as the total less them, its bound theirs and the
// total's added; where that bound is above E->relTol of the piece and above
// e^(E->logFloor) (far from the mode, where the total's own rule may stop on
// an absolute floor) the bulk piece by `rule` too. B from bulkPieceBegin(E).
void piecesWithBulk(PiecesRule rule, void *ctx, const EffectPieces *E, const BulkPiece *B,
                    double logTotal, double logTotalErr, double *logP, double *logE);
// Writes the pieces' log masses to logP and their log error bounds to logE,
// adds the integrand evaluations to *evaluations (unless null); returns 1
// when each piece met its tolerance E->tol[k].
int effectPieces(ScaleTable *T, const EffectPieces *E, double logBase, double A, double B,
                 double CA, double *logP, double *logE, int *evaluations);
// The integrand over d of effectPieces at the standardised least-squares
// effect (its centre), or where the centre lies in a piece that is off, at
// the nearer end of the nearest piece on either side that is not: a cheap
// stand-in for the integrated pieces' total when locating their mass over
// another variable (and finding that it cannot matter).
double effectPieceCentre(ScaleTable *T, const EffectPieces *E, double logBase, double A,
                         double B, double CA);
// Probabilities from masses that come in complementary pairs (2 nPairs
// log masses and their log error bounds): each mass over its pair's sum,
// in logProb, with the relative error bounds of both in relErr.
void logPairProbabilities(const double *logMass, const double *logBound, int nPairs,
                          double *logProb, double *relErr);
// The four probabilities' log masses (logV) and error bounds (logB) as sums
// of pieces.
void effectPieceSums(const EffectPieces *E, const double *logP, const double *logE,
                     double *logV, double *logB);

// log P(Z + lambda S <= c) (upper = 0) or log P(Z + lambda S > c) (upper = 1)
// for independent Z ~ N(0, 1) and S = chi_nu / sqrt(nu) (the posterior CDF of
// a standardised effect given the prior variances; c and lambda scaled by the
// effect's conditional sd), with Z + lambda S taken as normal (the mean and
// variance of S to order 1/nu): about 1e-3 absolute for nu >= 20, for where
// that is enough (posterior quantiles and densities to plot).
double logEffectCdfNormal(double c, double lambda, double nu, int upper);

// log P(lo < d <= hi) and log P(d outside (lo, hi]) for d = sd (Z + lambda S)
// as above: from the noncentral t, to about 1e-12 absolute (the posterior
// CDF points; the probabilities the Bayes factors need come from
// effectPieces, each to relative accuracy), and outside its exact range (a
// bound beyond 37 sd) from the normal form.
void logIntervalProbs(double lo, double hi, double sd, double lambda, double nu,
                      double *logIn, double *logOut);

#endif
