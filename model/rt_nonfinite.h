// IEEE 754 non-finite constants and tests of the control model, under plain C symbol names so
// that a host loading the shared object finds them as they are named here.
#ifndef HALVORN_MODEL_RT_NONFINITE_H
#define HALVORN_MODEL_RT_NONFINITE_H

#include <cstddef>

extern "C" {

// Zero at load; set by rt_InitInfAndNaN (the model's initialize calls it first).
extern double rtInf;
extern double rtMinusInf;
extern double rtNaN;
extern float rtInfF;
extern float rtMinusInfF;
extern float rtNaNF;

// Sets the six globals; the size argument has no effect (the model passes 8).
void rt_InitInfAndNaN(size_t realSize);

double rtGetNaN(void);  // 0xFFF8000000000000: quiet NaN with the sign bit set
float rtGetNaNF(void);  // 0xFFC00000
double rtGetInf(void);  // 0x7FF0000000000000
float rtGetInfF(void);  // 0x7F800000
double rtGetMinusInf(void);  // 0xFFF0000000000000
float rtGetMinusInfF(void);  // 0xFF800000

// True when value equals rtInf or rtMinusInf (compared against the globals).
bool rtIsInf(double value);
bool rtIsInfF(float value);
// Decided on the bit pattern: exponent all ones and fraction non-zero.
bool rtIsNaN(double value);
bool rtIsNaNF(float value);
}

#endif
