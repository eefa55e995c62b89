// The decompositions of halvorn_svd.cpp beyond the model class's own: the parts that the damping
// design uses, computed without the factors it does not read, bit for bit those of the full routines.
#ifndef HALVORN_MODEL_HALVORN_SVD_H
#define HALVORN_MODEL_HALVORN_SVD_H

namespace halvorn {
namespace detail {

// U and s of halvornModelClass::halvorn_svd, without V.
void svd_left_6x6(const double A[36], double U[36], double s[6]);

// The three singular values of halvornModelClass::halvorn_svd_c, without U and V: NaN when A holds
// an infinite or NaN element.
void singular_values_guarded_3x7(const double A[21], double s[3]);

// What the damping design decomposes in one step: svd_left_6x6 of li (U and s NaN when li holds a
// non-finite element) and singular_values_guarded_3x7 of a and of b, bit for bit as those give
// them, computed side by side.
void decompose_for_damping(const double li[36], double U[36], double s[6], const double a[21], double s_a[3],
                           const double b[21], double s_b[3]);

}  // namespace detail
}  // namespace halvorn

#endif
