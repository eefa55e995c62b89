// The nesting bound on received JSON: a scan that measures the depth of a text's arrays and
// objects without parsing it, and a parse that refuses text nested deeper than a limit.
#ifndef TOLVEK_UTILS_DETAIL_JSON_BOUNDS_H
#define TOLVEK_UTILS_DETAIL_JSON_BOUNDS_H

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tolvek_utils {
namespace detail {

// The deepest nesting of arrays and objects in the text, counting brackets outside strings
// (escapes understood). Stops at the first bracket beyond stop_after and returns stop_after + 1.
// Malformed text is measured as far as it goes; the parser reports what is wrong with it.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after);

// json::parse of text nested at most max_depth deep; deeper text raises json::parse_error (id
// 101, at the offending bracket) like any other unreadable text, before any value is built, so
// that nothing later (copies, dumps, destruction) recurses deeper than the limit.
nlohmann::json parse_within_depth(std::string_view text, std::size_t max_depth);

}  // namespace detail
}  // namespace tolvek_utils

#endif
