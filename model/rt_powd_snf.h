// Power function of the control model with fixed answers for non-finite and special arguments.
#ifndef HALVORN_MODEL_RT_POWD_SNF_H
#define HALVORN_MODEL_RT_POWD_SNF_H

// u0 raised to u1; NaN for a NaN argument or a negative base with a non-integer exponent.
#include "common/halvorn_export.h"

HALVORN_API double rt_powd_snf(double u0, double u1);

#endif
