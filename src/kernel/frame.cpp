// The loop frame of the samplers and Monte Carlo loops: interrupt check first,
// progress callback second, the iteration's work last.
#include "kernel.h"

ProgressFrame progressBegin(SEXP progressFn, SEXP rho, int progressEvery)
{
    ProgressFrame f;
    f.call = PROTECT(Rf_lang2(progressFn, R_NilValue));
    f.counter = PROTECT(Rf_allocVector(INTSXP, 1));
    f.count = INTEGER(f.counter);
    f.every = progressEvery;
    f.rho = rho;
    return f;   // two protections, released by the caller
}

void progressTick(const ProgressFrame *f, int i)
{
    R_CheckUserInterrupt();
    const int count = i + 1;
    // The signed remainder makes a negative interval act like its absolute
    // value; -1 cannot overflow since count > 0.
    if (f->every != 0 && count % f->every == 0) {
        *f->count = count;
        SETCADR(f->call, f->counter);
        Rf_eval(f->call, f->rho);
    }
}
