// The data-file writer's non-template part and its instances used by the controller's logs.
#include "tolvek_utils/data_file.h"

namespace tolvek_utils {

// Builds its text with the same stream and append helpers as write_data_to_file; std::endl flushes
// only the string stream here, and append_to_file then adds the newline at the file's end.
void write_endl_to_file(const std::string& filename) {
  std::ostringstream text = detail::make_number_stream();
  text << std::endl;
  detail::append_to_file(filename, text.str());
}

// Matches the header's extern template declarations, which stop callers from instantiating these
// sizes themselves: a size declared there needs its definition here, or linking fails.
template void write_data_to_file<double, 1>(const std::array<double, 1>&, const std::string&, bool);
template void write_data_to_file<double, 6>(const std::array<double, 6>&, const std::string&, bool);
template void write_data_to_file<double, 7>(const std::array<double, 7>&, const std::string&, bool);
template void write_data_to_file<double, 16>(const std::array<double, 16>&, const std::string&, bool);
template void write_data_to_file<double, 42>(const std::array<double, 42>&, const std::string&, bool);
template void write_data_to_file<double, 49>(const std::array<double, 49>&, const std::string&, bool);
template std::array<double, 16> convert_to_array<double, 4, 4>(const Eigen::Matrix<double, 4, 4>&);

}  // namespace tolvek_utils
