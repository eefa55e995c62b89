// numpy views of the records' members and the strict checks of what Python assigns to them.
#include "array_fields.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace halvorn_python {

namespace {

// The largest member: the 7x7 mass matrix.
constexpr std::size_t kMaxElements = 49;

std::vector<py::ssize_t> dims(Shape shape) {
  if (shape.rows == 0) return {};
  if (shape.cols == 1) return {shape.rows};
  return {shape.rows, shape.cols};
}

std::vector<py::ssize_t> strides(Shape shape) {
  const py::ssize_t item = sizeof(double);
  if (shape.rows == 0) return {};
  if (shape.cols == 1) return {item};
  return {item, item * shape.rows};
}

std::string described(py::handle value) {
  if (!py::isinstance<py::array>(value)) return std::string(py::str(py::type::handle_of(value).attr("__name__")));
  const py::array a = py::reinterpret_borrow<py::array>(value);
  std::string text = "an array of shape (";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    text += std::to_string(a.shape(i));
    if (a.ndim() == 1 || i + 1 < a.ndim()) text += a.ndim() == 1 ? "," : ", ";
  }
  text += ") and dtype " + std::string(py::str(a.dtype()));
  return text;
}

[[noreturn]] void refuse(const char* field, Shape shape, const std::string& what, const char* hint) {
  const std::string expected = shape.rows == 0 ? "a float or a numpy array of shape () and dtype float64"
                                               : "a numpy array of shape " + shape_text(shape) + " and dtype float64";
  throw py::value_error(std::string(field) + ": expected " + expected + ", got " + what + hint);
}

}  // namespace

std::string shape_text(Shape shape) {
  if (shape.rows == 0) return "()";
  if (shape.cols == 1) return "(" + std::to_string(shape.rows) + ",)";
  return "(" + std::to_string(shape.rows) + ", " + std::to_string(shape.cols) + ")";
}

py::array view(double* data, Shape shape, py::handle owner, bool writable) {
  py::array a(py::dtype::of<double>(), dims(shape), strides(shape), data, owner);
  if (!writable) py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return a;
}

py::array view(const double* data, Shape shape, py::handle owner) {
  return view(const_cast<double*>(data), shape, owner, false);
}

Source check(const char* field, Shape shape, py::handle value) {
  Source source;
  // A Python float (numpy.float64 is one) for a scalar member.
  if (shape.rows == 0 && PyFloat_Check(value.ptr())) {
    source.scalar = PyFloat_AS_DOUBLE(value.ptr());
    return source;
  }
  // A Python int (not a bool) as well, where a float64 holds it exactly: velocity_ff_gain = 1.
  if (shape.rows == 0 && PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
    constexpr long long kExact = 1LL << 53;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0 && n >= -kExact && n <= kExact) {
      source.scalar = static_cast<double>(n);
      return source;
    }
    refuse(field, shape, "an int beyond 2**53", " (a float64 would not hold it exactly)");
  }
  if (!py::isinstance<py::array>(value)) {
    refuse(field, shape, described(value),
           " (lists and numbers are not converted: pass np.asarray(x, dtype=np.float64))");
  }
  const py::array a = py::reinterpret_borrow<py::array>(value);
  const auto& api = py::detail::npy_api::get();
  if (!api.PyArray_EquivTypes_(py::detail::array_proxy(a.ptr())->descr, py::dtype::of<double>().ptr())) {
    refuse(field, shape, described(value), " (no silent conversion: pass x.astype(np.float64))");
  }
  const std::vector<py::ssize_t> expected = dims(shape);
  bool same_shape = a.ndim() == static_cast<py::ssize_t>(expected.size());
  for (std::size_t i = 0; same_shape && i < expected.size(); ++i) same_shape = a.shape(i) == expected[i];
  if (!same_shape) refuse(field, shape, described(value), "");
  if (shape.rows == 0) {
    source.scalar = *static_cast<const double*>(a.data());
    return source;
  }
  const int flags = py::detail::array_proxy(a.ptr())->flags;
  source.data = static_cast<const double*>(a.data());
  if ((flags & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_) != 0) return source;
  if ((flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0) {
    source.row_major = true;
    return source;
  }
  refuse(field, shape, "a non-contiguous array", " (pass np.asfortranarray(x))");
}

void copy(const Source& source, Shape shape, double* target) {
  if (shape.rows == 0) {
    *target = source.scalar;
    return;
  }
  const int rows = shape.rows;
  const int cols = shape.cols;
  if (!source.row_major || cols == 1) {
    // memmove: the value may be the member's own view.
    std::memmove(target, source.data, sizeof(double) * static_cast<std::size_t>(rows * cols));
    return;
  }
  // Element (i, j) of a C-ordered array sits at i * cols + j; the member keeps it at i + rows * j.
  // Through a copy: the value may be the transpose of the member's own view (m.T of a square one).
  if (static_cast<std::size_t>(rows * cols) > kMaxElements)
    throw std::logic_error("member larger than the copy buffer");
  std::array<double, kMaxElements> order{};
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) order[static_cast<std::size_t>(i + rows * j)] = source.data[i * cols + j];
  }
  std::memcpy(target, order.data(), sizeof(double) * static_cast<std::size_t>(rows * cols));
}

}  // namespace halvorn_python
