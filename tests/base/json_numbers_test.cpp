// Reading JSON numbers into fixed-width integers: every value the type
// cannot hold exactly is refused, at both ends of each range and for every
// way JSON can spell a number.
#include "base/json_numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

using nlohmann::json;

TEST(JsonNumbers, RangesAreKeptNotWrapped) {
  struct Case {
    const char* text;
    std::optional<int64_t> as_int64;
    std::optional<int32_t> as_int32;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"-1", -1, -1},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", 2147483648LL, std::nullopt},
      {"-2147483648", -2147483648LL, INT32_MIN},
      {"-2147483649", -2147483649LL, std::nullopt},
      {"1099511627777", 1099511627777LL, std::nullopt},
      {"9223372036854775807", INT64_MAX, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"10.0", 10, 10},
      {"1e3", 1000, 1000},
      {"2147483648.0", 2147483648LL, std::nullopt},
      {"9.223372036854775807e18", std::nullopt, std::nullopt},  // the double is 2^63
      {"-9.223372036854775808e18", INT64_MIN, std::nullopt},
      {"7.5", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const json value = json::parse(c.text);
    EXPECT_EQ(json_integer<int64_t>(value), c.as_int64) << c.text;
    EXPECT_EQ(json_integer<int32_t>(value), c.as_int32) << c.text;
  }
  EXPECT_EQ(json_integer<uint32_t>(json::parse("-1")), std::nullopt);
  EXPECT_EQ(json_integer<uint32_t>(json::parse("4294967295")), 4294967295u);
  EXPECT_EQ(json_integer<uint32_t>(json::parse("4294967296")), std::nullopt);
}
