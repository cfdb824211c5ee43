// Vector normalisation and the "/add" key rule.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "semantic/embedding_service.h"
#include "semantic/page_embedding.h"

namespace {

// 3, 4, 0 has length 5, so normalizing in place divides each element by 5 to give 0.6 and 0.8.
TEST(NormalizeFast, ScalesToUnitLengthAndLeavesZeroAlone) {
  std::vector<float> v = {3.0f, 4.0f, 0.0f};
  normalizeFast(v.data(), v.size());
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  // A zero vector has no length to divide by, and every element must still read exactly 0
  // afterwards.
  std::vector<float> zero(768, 0.0f);
  normalizeFast(zero.data(), zero.size());
  for (float x : zero) EXPECT_EQ(x, 0.0f);
  normalizeFast(nullptr, 0);
}

TEST(TableKey, OnlyPlainDirectoryNames) {
  struct Case {
    std::string key;
    bool valid;
  };
  // Keys of 1 to 128 ASCII letters, digits, '.', '-' or '_' pass, but "." and ".." fail. The
  // out-of-range neighbours '/', ':', '@', '[', '`' and '{' sit just outside 0-9, A-Z and a-z.
  const Case cases[] = {
      {"paper-1.v2_A", true}, {std::string(128, 'k'), true}, {"", false},          {std::string(129, 'k'), false},
      {".", false},           {"..", false},                 {"../x", false},      {"a/b", false},
      {"a b", false},         {"caf\xc3\xa9", false},        {std::string("a\0b", 3), false}, {"...", true},
      // First and last of each allowed range, and their neighbours outside.
      {"0", true},            {"9", true},                   {"a", true},          {"z", true},
      {"A", true},            {"Z", true},                   {"/", false},         {":", false},
      {"@", false},           {"[", false},                  {"`", false},         {"{", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_table_key(c.key), c.valid) << c.key;
}

}  // namespace
