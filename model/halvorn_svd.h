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

}  // namespace detail
}  // namespace halvorn

#endif
