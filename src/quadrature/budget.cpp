// The evaluation count, budget and interrupt check of the integrations
// (budget.h).
#include "budget.h"

// Holds the one evaluation count that all rules of a .Call share, and builds the R objects that
// report on it. quadBudgetBegin resets the count and reads the limit; quadBudgetTick then folds in
// pending evaluations and sets spent, which stays set until the next begin and which quadInfo
// turns into converged = 0.
QuadBudget quadBudget = {0.0, QUAD_EVALUATION_BUDGET, 0, 0, 0};

// R's option quenby.quad_budget, or QUAD_EVALUATION_BUDGET when it is unset.
static double budgetOption()
{
    const SEXP v = Rf_GetOption1(Rf_install("quenby.quad_budget"));
    if (v == R_NilValue) return QUAD_EVALUATION_BUDGET;
    const double b = (TYPEOF(v) == REALSXP || TYPEOF(v) == INTSXP) && Rf_xlength(v) == 1
                         ? Rf_asReal(v) : R_NaN;
    // Written as a negation so that NaN, from a wrong type, a wrong length or NA, is refused too.
    if (!(b >= 1.0))
        Rf_error("option quenby.quad_budget must be one number of at least 1 (evaluations)");
    return b;
}

void quadBudgetBegin()
{
    quadBudget.used = 0.0;
    quadBudget.limit = budgetOption();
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
    // Comes last because it may not return; the counters are already consistent by then.
    R_CheckUserInterrupt();
}

SEXP quadInfo(double evaluations, int converged, const double *extra)
{
    SEXP info = Rf_allocVector(REALSXP, extra ? 4 : 3);
    double *v = REAL(info);
    *v++ = evaluations;
    *v++ = converged && !quadBudget.spent;
    if (extra) *v++ = *extra;
    *v = quadBudget.spent;
    return info;
}

SEXP valuesWithErrors(int n, double **values, double **errors)
{
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP v = Rf_allocVector(REALSXP, n);
    // Storing v in the protected list keeps it alive through the next allocation.
    SET_VECTOR_ELT(out, 0, v);
    SEXP e = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 1, e);
    *values = REAL(v);
    *errors = REAL(e);
    UNPROTECT(1);
    return out;
}
