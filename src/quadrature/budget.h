// budget.h: the cost bound and interrupt check of an integration
// (quadrature/budget.cpp).
//
// Every rule (quadAdaptive, the double-exponential maps) counts the
// integrand evaluations it makes, at every depth of a nested integration, on
// one counter per .Call. Each QUAD_INTERRUPT_EVERY evaluations the counter
// checks for a user interrupt (R_CheckUserInterrupt, which leaves by longjmp:
// the rules hold no object with a destructor, their scratch is R_alloc's), so
// Ctrl-C is answered after a fixed amount of arithmetic, whatever the heap.
// Once the budget's evaluations are made (QUAD_EVALUATION_BUDGET, or R's
// option quenby.quad_budget) the budget is spent: every
// rule then stops refining, returns what it has with converged = 0, and the
// entry reports that the budget was reached.
#ifndef QUENBY_BUDGET_H
#define QUENBY_BUDGET_H

#include "host.h"

// Innermost evaluations cost 0.1 to 1 microsecond: 4096 of them, a few
// milliseconds at the most, between interrupt checks.
const unsigned QUAD_INTERRUPT_EVERY = 4096;
// The evaluations one .Call may make: the heaviest default calls of the
// benchmarks make under 1e7 (the trend model at N = 100: about 2.5e5), and
// 1e8 take about a minute.
const double QUAD_EVALUATION_BUDGET = 1e8;

struct QuadBudget {
    double used;        // evaluations so far in this .Call, up to the last check
    double limit;       // the budget
    unsigned pending;   // evaluations since the last check
    unsigned tick;      // cost units (evaluations and work) since the last check
    int spent;          // 1 once used >= limit
};
extern QuadBudget quadBudget;

// Starts the count of a .Call: every entry that runs a rule calls it first
// (an interrupted call may have left the count anywhere). The budget is R's
// option quenby.quad_budget (a number of at least 1; an error otherwise)
// when it is set, else QUAD_EVALUATION_BUDGET.
void quadBudgetBegin();

// Adds the pending evaluations to the count, marks the budget spent when it
// is, and checks for an interrupt.
void quadBudgetTick();
// Counts n integrand evaluations (one cost unit each).
inline void quadSpend(unsigned n)
{
    quadBudget.pending += n;
    quadBudget.tick += n;
    if (quadBudget.tick >= QUAD_INTERRUPT_EVERY) quadBudgetTick();
}
// Counts n cost units of work that is not an evaluation (an O(N) form per
// theta: a unit per QUAD_WORK_UNIT terms), so that the interrupt checks stay
// a fixed cost apart however long the series.
const unsigned QUAD_WORK_UNIT = 16;
inline void quadWork(unsigned n)
{
    quadBudget.tick += n;
    if (quadBudget.tick >= QUAD_INTERRUPT_EVERY) quadBudgetTick();
}

// The info vector an entry returns last (unprotected): c(evaluations,
// converged (0 once the budget is spent), extra (unless null), 1 when the
// budget was reached).
SEXP quadInfo(double evaluations, int converged, const double *extra);

// The list an entry of values at many points returns (unprotected): its
// elements 1 and 2 two numeric vectors of length n (the values and their
// relative error bounds), written through *values and *errors; element 3 is
// left for quadInfo().
SEXP valuesWithErrors(int n, double **values, double **errors);

// 1 once the budget is spent: a rule stops refining.
inline int quadBudgetSpent() { return quadBudget.spent; }

#endif
