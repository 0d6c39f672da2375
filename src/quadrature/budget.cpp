// The evaluation count, budget and interrupt check of the integrations
// (budget.h).
#include "budget.h"

QuadBudget quadBudget = {0.0, QUAD_EVALUATION_BUDGET, 0, 0, 0};
double quadBudgetLimit = QUAD_EVALUATION_BUDGET;

void quadBudgetBegin()
{
    quadBudget.used = 0.0;
    quadBudget.limit = quadBudgetLimit;
    quadBudget.pending = 0;
    quadBudget.tick = 0;
    quadBudget.spent = 0;
}

void quadBudgetTick()
{
    quadBudget.used += quadBudget.pending;
    quadBudget.pending = 0;
    quadBudget.tick = 0;
    if (quadBudget.used >= quadBudget.limit) quadBudget.spent = 1;
    R_CheckUserInterrupt();
}

SEXP RquadEvaluationBudget(SEXP limit)
{
    const double before = quadBudgetLimit;
    if (Rf_xlength(limit) > 0) {
        if (TYPEOF(limit) != REALSXP || Rf_xlength(limit) != 1)
            Rf_error("`limit` must be one number");
        const double v = REAL(limit)[0];
        if (!(v >= 1.0))
            Rf_error("`limit` must be at least 1 evaluation, not %g", v);
        quadBudgetLimit = v;
    }
    return Rf_ScalarReal(before);
}
