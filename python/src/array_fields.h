// numpy views of fixed-size Eigen members (no copy, Fortran strides for matrices), and the strict
// assignment of numpy arrays to them: float64 of the member's exact shape, or a ValueError.
#ifndef HALVORN_PYTHON_ARRAY_FIELDS_H
#define HALVORN_PYTHON_ARRAY_FIELDS_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

namespace halvorn_python {

namespace py = pybind11;

// The shape of a member: rows x cols doubles stored column-major; cols 1 is a vector (1-d array),
// rows 0 a scalar (0-d array).
struct Shape {
  int rows;
  int cols;
};

// "(6, 7)", "(7,)" or "()".
std::string shape_text(Shape shape);

// A view of `data` whose memory belongs to `owner` (kept alive by the view); read-only unless
// `writable`.
py::array view(double* data, Shape shape, py::handle owner, bool writable);
py::array view(const double* data, Shape shape, py::handle owner);

// Where an accepted value's elements are: column-major (Fortran order, the records' own) or
// row-major (C order, copied element by element into place).
struct Source {
  const double* data = nullptr;
  bool row_major = false;
  double scalar = 0.0;  // the value, for a scalar member
};

// Checks `value` against the member `field` of `shape`; throws ValueError naming the field, the
// expected shape and dtype, and what was passed. Accepted: a numpy float64 array of the exact
// shape in Fortran or C order (a non-contiguous array is refused: copy it with np.asfortranarray),
// and for a scalar a Python float or a 0-d float64 array. Lists, ints and float32 are refused
// rather than converted.
Source check(const char* field, Shape shape, py::handle value);
// Copies a checked value into the member.
void copy(const Source& source, Shape shape, double* target);

// check, then copy.
inline void assign(const char* field, Shape shape, py::handle value, double* target) {
  copy(check(field, shape, value), shape, target);
}

// Fixed-size Eigen members: their shape and their storage.
template <typename Matrix>
constexpr Shape shape_of() {
  return Shape{Matrix::RowsAtCompileTime, Matrix::ColsAtCompileTime};
}

template <typename Matrix>
py::array view_of(Matrix& m, py::handle owner, bool writable) {
  return view(m.data(), shape_of<Matrix>(), owner, writable);
}

template <typename Matrix>
void assign_to(const char* field, Matrix& m, py::handle value) {
  assign(field, shape_of<Matrix>(), value, m.data());
}

// A fresh array holding a copy of the member (for values computed on request).
template <typename Matrix>
py::array copy_of(const Matrix& m) {
  // Without an owner numpy copies the data; nothing writes through the pointer.
  return view(const_cast<double*>(m.data()), shape_of<Matrix>(), py::handle(), true);
}

}  // namespace halvorn_python

#endif
