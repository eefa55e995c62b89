// Coloured one-line messages on standard output: a colour (and for the error-like kinds a
// prefix), the caller's text unchanged, the reset sequence, and optional line ends around it.
#ifndef TOLVEK_UTILS_CONSOLE_H
#define TOLVEK_UTILS_CONSOLE_H

#include <string>

#include "common/halvorn_export.h"

namespace tolvek_utils {

// Each writes to std::cout: [line end] colour+prefix, message, ESC "[0m", [line end].
// A line end is std::endl (newline and flush); without one nothing is flushed.

// Bold, underlined red with the prefix "CRITICAL ERROR: ".
HALVORN_API void print_critical_error(const std::string& message, bool newline_after, bool newline_before);
// Bold red with the prefix "ERROR: ".
HALVORN_API void print_error(const std::string& message, bool newline_after, bool newline_before);
// Bold yellow with the prefix "WARNING: ".
HALVORN_API void print_warning(const std::string& message, bool newline_after, bool newline_before);
// Bold green, no prefix.
HALVORN_API void print_success(const std::string& message, bool newline_after, bool newline_before);
// Bold white, no prefix.
HALVORN_API void print_info(const std::string& message, bool newline_after, bool newline_before);
// Bold blue, no prefix.
HALVORN_API void print_debug(const std::string& message, bool newline_after, bool newline_before);

}  // namespace tolvek_utils

#endif
