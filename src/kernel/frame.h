// frame.h: the loop frame of a long computation (kernel/frame.cpp): the
// interrupt check and the progress callback into R.
#ifndef QUENBY_FRAME_H
#define QUENBY_FRAME_H

#include "host.h"

// The progress call progressFn(counter), built once per call. Plain data: no
// destructor, safe to keep across calls into R.
struct ProgressFrame {
    SEXP call;       // Rf_lang2(progressFn, R_NilValue), protected
    SEXP counter;    // INTSXP of length 1, protected
    int *count;      // INTEGER(counter)
    int every;       // progressEvery; negative acts like its absolute value
    SEXP rho;        // environment of the call
};

// Builds and protects the progress call and its counter (two protections
// the caller releases), whatever progressEvery is.
ProgressFrame progressBegin(SEXP progressFn, SEXP rho, int progressEvery);

// The frame of iteration i (from 0): R_CheckUserInterrupt, then, when
// progressEvery != 0 and i + 1 is a multiple of it, progressFn(i + 1) is
// evaluated in rho and its value discarded.
void progressTick(const ProgressFrame *frame, int i);

#endif
