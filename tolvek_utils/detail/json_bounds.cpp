// The depth scan and the depth-bounded parse of received JSON.
#include "tolvek_utils/detail/json_bounds.h"

#include <string>

namespace tolvek_utils {
namespace detail {

namespace {

// The depth, and the offset of the first bracket beyond stop_after (text.size() when none).
std::pair<std::size_t, std::size_t> scan(std::string_view text, std::size_t stop_after) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote among them, cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > stop_after) return {depth, i};
        if (depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {deepest, text.size()};
}

}  // namespace

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after) { return scan(text, stop_after).first; }

nlohmann::json parse_within_depth(std::string_view text, std::size_t max_depth) {
  const auto [depth, offset] = scan(text, max_depth);
  if (depth > max_depth) {
    throw nlohmann::json::parse_error::create(
        101, offset + 1, "syntax error: nesting deeper than " + std::to_string(max_depth) + " levels", nullptr);
  }
  return nlohmann::json::parse(text);
}

}  // namespace detail
}  // namespace tolvek_utils
