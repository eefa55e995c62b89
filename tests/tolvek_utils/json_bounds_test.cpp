// Tests of the nesting bound on received JSON: the depth scan against texts of known depth, and
// the bounded parse at, below and beyond its limit, down to depths that would overflow a stack.
#include "tolvek_utils/detail/json_bounds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tolvek_utils::detail::json_nesting_depth;
using tolvek_utils::detail::parse_within_depth;

std::string nested(std::size_t depth, const char* open = "[", const char* close = "]") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonNestingDepth, CountsBracketsOutsideStringsOnly) {
  const struct {
    const char* text;
    std::size_t depth;
  } cases[] = {
      {"", 0},
      {"42", 0},
      {"\"[[[{{{\"", 0},
      {"[]", 1},
      {"{\"a\":[1,{\"b\":[]}]}", 4},
      {"[[1],[2],[3]]", 2},
      {"[\"\\\"[[[\"]", 1},    // an escaped quote does not end the string
      {"[\"\\\\\",[[]]]", 3},  // an escaped backslash does not escape the closing quote
      {"]]]][", 1},            // stray closers do not go below zero
      {"[[[", 3},              // unclosed text is measured as far as it goes
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text, 100), c.depth) << c.text;
}

TEST(JsonNestingDepth, StopsJustBeyondTheLimit) {
  EXPECT_EQ(json_nesting_depth(nested(1000), 64), 65u);
  EXPECT_EQ(json_nesting_depth(nested(64), 64), 64u);
}

TEST(ParseWithinDepth, ParsesAtTheLimitAndRefusesBeyondIt) {
  for (const char* open : {"[", "{\"k\":"}) {
    const char* close = open[0] == '[' ? "]" : "}";
    const std::string at_limit = nested(64, open, close);
    // The innermost object of the "{"k":" form needs a value: use the array form inside.
    const std::string text = open[0] == '[' ? at_limit : nested(63, open, close).insert(63 * 5, "[]");
    EXPECT_NO_THROW(parse_within_depth(text, 64)) << open;
    EXPECT_THROW(parse_within_depth("[" + text + "]", 64), nlohmann::json::parse_error) << open;
  }
}

TEST(ParseWithinDepth, RefusesStackDeepTextBeforeBuildingIt) {
  // Deep enough that a recursive copy or dump of the parsed value would overflow the stack.
  const std::string text = nested(1000000);
  try {
    parse_within_depth(text, 64);
    FAIL() << "a text nested 10^6 deep was parsed";
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_EQ(e.id, 101);
    EXPECT_EQ(e.byte, 65u);  // the first bracket beyond the limit, counted from 1
    EXPECT_NE(std::string(e.what()).find("nesting deeper than 64 levels"), std::string::npos) << e.what();
  }
}

TEST(ParseWithinDepth, OtherwiseFailsAsTheParserDoes) {
  EXPECT_THROW(parse_within_depth("[1,", 64), nlohmann::json::parse_error);
  EXPECT_THROW(parse_within_depth("", 64), nlohmann::json::parse_error);
  EXPECT_EQ(parse_within_depth("{\"a\":[1,2]}", 64), nlohmann::json::parse("{\"a\":[1,2]}"));
}

}  // namespace
