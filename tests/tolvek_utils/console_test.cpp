// Byte-for-byte output of the coloured console messages, including where they flush.
#include "tolvek_utils/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stdout_capture.h"

namespace {

using Printer = void (*)(const std::string&, bool, bool);

struct Kind {
  const char* name;
  Printer print;
  std::string head;  // colour sequence followed by the prefix
};

const std::string kReset = "\x1b[0m";

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"critical_error", tolvek_utils::print_critical_error, "\x1b[1;4;31mCRITICAL ERROR: "},
      {"error", tolvek_utils::print_error, "\x1b[1;31mERROR: "},
      {"warning", tolvek_utils::print_warning, "\x1b[1;33mWARNING: "},
      {"success", tolvek_utils::print_success, "\x1b[1;32m"},
      {"info", tolvek_utils::print_info, "\x1b[1;37m"},
      {"debug", tolvek_utils::print_debug, "\x1b[1;34m"},
  };
  return all;
}

// Every kind, every flag combination, and messages that must pass through untouched.
TEST(Console, EveryKindAndFlagCombinationIsExact) {
  const std::vector<std::string> messages = {"abc", "", "two\nlines", "\x1b[5mraw escape", " padded "};
  for (const Kind& kind : kinds()) {
    for (const std::string& message : messages) {
      for (int flags = 0; flags < 4; ++flags) {
        const bool after = (flags & 1) != 0;
        const bool before = (flags & 2) != 0;
        SCOPED_TRACE(std::string(kind.name) + " after=" + std::to_string(after) + " before=" + std::to_string(before) +
                     " message=" + message);
        test_support::StreamCapture out;
        test_support::StreamCapture err(std::cerr);
        kind.print(message, after, before);

        std::string expected;
        std::vector<std::size_t> expected_flushes;
        if (before) {
          expected += "\n";
          expected_flushes.push_back(expected.size());
        }
        expected += kind.head + message + kReset;
        if (after) {
          expected += "\n";
          expected_flushes.push_back(expected.size());
        }
        EXPECT_EQ(out.text(), expected);
        EXPECT_EQ(out.flushes(), expected_flushes);
        EXPECT_EQ(err.text(), "");
      }
    }
  }
}

TEST(Console, ErrorWithNewlineAfterIsTheDocumentedBytes) {
  test_support::StreamCapture out;
  tolvek_utils::print_error("abc", true, false);
  EXPECT_EQ(out.text(), std::string("\x1b[1;31m") + "ERROR: abc" + "\x1b[0m" + "\n");
  EXPECT_EQ(out.flushes(), std::vector<std::size_t>{out.text().size()});
}

TEST(Console, TwoCallsWithoutLineEndsShareOneLineAndNeverFlush) {
  test_support::StreamCapture out;
  tolvek_utils::print_warning("first", false, false);
  tolvek_utils::print_success("second", false, false);
  EXPECT_EQ(out.text(), "\x1b[1;33mWARNING: first\x1b[0m\x1b[1;32msecond\x1b[0m");
  EXPECT_TRUE(out.flushes().empty());
}

}  // namespace
