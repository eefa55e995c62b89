// Append-only text files of numbers: one call per group of values, the file opened and closed
// on every call. Numbers are written like printf's %.15g in the classic locale.
#ifndef TOLVEK_UTILS_DATA_FILE_H
#define TOLVEK_UTILS_DATA_FILE_H

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>

#include "common/halvorn_export.h"

namespace tolvek_utils {

namespace detail {

inline std::ostringstream make_number_stream() {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text.precision(15);
  return text;
}

inline void append_to_file(const std::string& filename, const std::string& text) {
  std::ofstream file(filename, std::ios::out | std::ios::app);
  file << text;
}

}  // namespace detail

// Appends every value followed by one space, then a newline when endl is true. A file that
// cannot be opened is silently left alone.
template <typename T, std::size_t N>
HALVORN_API void write_data_to_file(const std::array<T, N>& data, const std::string& filename, bool endl) {
  std::ostringstream text = detail::make_number_stream();
  for (std::size_t i = 0; i < N; ++i) text << data[i] << " ";
  if (endl) text << std::endl;
  detail::append_to_file(filename, text.str());
}

// Appends a single newline.
HALVORN_API void write_endl_to_file(const std::string& filename);

// Flattens a fixed-size column-major matrix: element (i, j) lands at index i + R*j.
template <typename T, int R, int K>
HALVORN_API std::array<T, static_cast<std::size_t>(R) * K> convert_to_array(const Eigen::Matrix<T, R, K>& matrix) {
  std::array<T, static_cast<std::size_t>(R) * K> values{};
  for (int j = 0; j < K; ++j)
    for (int i = 0; i < R; ++i) values[static_cast<std::size_t>(i + R * j)] = matrix(i, j);
  return values;
}

// The instances the controller's log files use, compiled once into the library.
extern template void write_data_to_file<double, 1>(const std::array<double, 1>&, const std::string&, bool);
extern template void write_data_to_file<double, 6>(const std::array<double, 6>&, const std::string&, bool);
extern template void write_data_to_file<double, 7>(const std::array<double, 7>&, const std::string&, bool);
extern template void write_data_to_file<double, 16>(const std::array<double, 16>&, const std::string&, bool);
extern template void write_data_to_file<double, 42>(const std::array<double, 42>&, const std::string&, bool);
extern template void write_data_to_file<double, 49>(const std::array<double, 49>&, const std::string&, bool);
extern template std::array<double, 16> convert_to_array<double, 4, 4>(const Eigen::Matrix<double, 4, 4>&);

}  // namespace tolvek_utils

#endif
