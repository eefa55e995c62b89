// The six coloured console messages: one shared writer, one colour and prefix per kind.
#include "tolvek_utils/console.h"

#include <iostream>

namespace tolvek_utils {

namespace {

// The colour sequence and the prefix are one piece, so the prefix is coloured as well.
void print_coloured(const char* colour_and_prefix, const std::string& message, bool newline_after,
                    bool newline_before) {
  if (newline_before) std::cout << std::endl;
  std::cout << colour_and_prefix;
  std::cout << message;
  std::cout << "\x1b[0m";
  if (newline_after) std::cout << std::endl;
}

}  // namespace

void print_critical_error(const std::string& message, bool newline_after, bool newline_before) {
  print_coloured("\x1b[1;4;31mCRITICAL ERROR: ", message, newline_after, newline_before);
}

void print_error(const std::string& message, bool newline_after, bool newline_before) {
  print_coloured("\x1b[1;31mERROR: ", message, newline_after, newline_before);
}

void print_warning(const std::string& message, bool newline_after, bool newline_before) {
  print_coloured("\x1b[1;33mWARNING: ", message, newline_after, newline_before);
}

void print_success(const std::string& message, bool newline_after, bool newline_before) {
  print_coloured("\x1b[1;32m", message, newline_after, newline_before);
}

void print_info(const std::string& message, bool newline_after, bool newline_before) {
  print_coloured("\x1b[1;37m", message, newline_after, newline_before);
}

void print_debug(const std::string& message, bool newline_after, bool newline_before) {
  print_coloured("\x1b[1;34m", message, newline_after, newline_before);
}

}  // namespace tolvek_utils
