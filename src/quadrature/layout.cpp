// layout.cpp: the time check of a series and its phase changes, in one pass
// (layout.h). The values' checks and layouts are kernel/prepare.cpp's.
#include "layout.h"
#include <cmath>

extern "C" SEXP RseriesTimes(SEXP time, SEXP phase)
{
    const double *tv = argRealArray(time, "time");
    const R_xlen_t N = Rf_xlength(time);
    const int *pv = argIntArray(phase, "phase");
    const R_xlen_t np = Rf_xlength(phase);
    int status = 0;
    for (R_xlen_t i = 0; i < N; i++)
        if (!std::isfinite(tv[i])) {
            status = 1;
            break;
        }
    if (status == 0)
        for (R_xlen_t i = 1; i < N; i++)
            if (!(tv[i] - tv[i - 1] > 0.0)) {
                status = 2;
                break;
            }
    R_xlen_t nEnds = 0;
    for (R_xlen_t i = 1; i < np; i++) nEnds += pv[i] != pv[i - 1];
    const char *names[] = {"status", "ends", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
    SEXP ends = Rf_allocVector(INTSXP, nEnds);
    SET_VECTOR_ELT(out, 1, ends);
    R_xlen_t k = 0;
    for (R_xlen_t i = 1; i < np; i++)
        if (pv[i] != pv[i - 1]) INTEGER(ends)[k++] = (int) i;
    UNPROTECT(1);
    return out;
}
