// Inverse of a 7x7 matrix by LU factorisation with partial pivoting (the joint-space inertia).
#ifndef HALVORN_MODEL_RT_INVD7X7_SNF_H
#define HALVORN_MODEL_RT_INVD7X7_SNF_H

// y = inverse of u; both 49 doubles, column-major. u is not modified, y is fully overwritten.
// A singular u gives infinite or NaN entries in y and no other signal.
#include "common/halvorn_export.h"

HALVORN_API void rt_invd7x7_snf(const double u[49], double y[49]);

#endif
