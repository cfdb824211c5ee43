// The JSON depth scan over raw request text: counting at the limit, closing
// brackets, and brackets inside strings with their escapes.
#include "base/input_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(JsonNesting, CountsOpenContainersOutsideStrings) {
  struct Case {
    const char* what;
    std::string text;
    size_t limit;
    bool exceeds;
  };
  const Case cases[] = {
      {"at the limit", repeat("[", 512) + repeat("]", 512), kMaxJsonDepth, false},
      {"one past it", repeat("[", 513) + repeat("]", 513), kMaxJsonDepth, true},
      {"objects count too", R"({"a":{"b":{"c":1}}})", 2, true},
      {"closed containers give their level back", "[[]][{}][[]]", 2, false},
      {"brackets inside a string", "[\"" + repeat("[", 600) + "\"]", kMaxJsonDepth, false},
      {"an escaped quote does not end the string", R"(["\"[[[[[["])", 2, false},
      {"after an escaped quote the string ends", R"({"id":"\"",)" + repeat("[", 600), kMaxJsonDepth, true},
      {"after an escaped backslash the string ends", R"({"id":"\\",)" + repeat("[", 600), kMaxJsonDepth, true},
      {"not JSON at all", repeat("{", 600), kMaxJsonDepth, true},
      {"empty", "", kMaxJsonDepth, false},
  };
  for (const Case& c : cases) EXPECT_EQ(json_nesting_exceeds(c.text, c.limit), c.exceeds) << c.what;
}

}  // namespace
