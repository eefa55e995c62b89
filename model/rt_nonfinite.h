// IEEE 754 non-finite constants and tests of the control model, under plain C symbol names so
// that a host loading the shared object finds them as they are named here.
#ifndef HALVORN_MODEL_RT_NONFINITE_H
#define HALVORN_MODEL_RT_NONFINITE_H

#include <cstddef>

#include "common/halvorn_export.h"

extern "C" {

// Zero at load; set by rt_InitInfAndNaN (the model's initialize calls it first).
extern HALVORN_API double rtInf;
extern HALVORN_API double rtMinusInf;
extern HALVORN_API double rtNaN;
extern HALVORN_API float rtInfF;
extern HALVORN_API float rtMinusInfF;
extern HALVORN_API float rtNaNF;

// Sets the six globals, once per process whatever the number of calls and threads; the size
// argument has no effect (the model passes 8).
HALVORN_API void rt_InitInfAndNaN(size_t realSize);

HALVORN_API double rtGetNaN(void);       // 0xFFF8000000000000: quiet NaN with the sign bit set
HALVORN_API float rtGetNaNF(void);       // 0xFFC00000
HALVORN_API double rtGetInf(void);       // 0x7FF0000000000000
HALVORN_API float rtGetInfF(void);       // 0x7F800000
HALVORN_API double rtGetMinusInf(void);  // 0xFFF0000000000000
HALVORN_API float rtGetMinusInfF(void);  // 0xFF800000

// True when value equals rtInf or rtMinusInf (compared against the globals).
HALVORN_API bool rtIsInf(double value);
HALVORN_API bool rtIsInfF(float value);
// Decided on the bit pattern: exponent all ones and fraction non-zero.
HALVORN_API bool rtIsNaN(double value);
HALVORN_API bool rtIsNaNF(float value);
}

#endif
