/*
 * Parses in stages on a shrinking view: trim blanks, with kSize strip one K, M or G and keep its
 * multiplier, strip a leading '+', require std::from_chars to consume every remaining byte, then
 * refuse values the multiplier would carry outside int64.
 */
#include "base/env_number.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<int64_t> parse_env_number(const char* text, EnvNumberSuffix suffix) {
  if (text == nullptr) return std::nullopt;
  std::string_view rest(text, std::strlen(text));
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);

  int64_t multiplier = 1;
  // The suffix is looked for only after trimming: " 16M " gives 16 x 2^20 = 16777216, but "16 M"
  // leaves a blank before the end that from_chars does not consume, so it is refused.
  if (suffix == EnvNumberSuffix::kSize && !rest.empty()) {
    switch (rest.back()) {
      case 'K': case 'k': multiplier = int64_t{1} << 10; break;
      case 'M': case 'm': multiplier = int64_t{1} << 20; break;
      case 'G': case 'g': multiplier = int64_t{1} << 30; break;
      default: break;
    }
    if (multiplier != 1) rest.remove_suffix(1);
  }
  const bool plus = !rest.empty() && rest.front() == '+';  // from_chars takes '-' only
  if (plus) rest.remove_prefix(1);
  if (rest.empty() || (plus && rest.front() == '-')) return std::nullopt;

  int64_t value = 0;
  const char* end = rest.data() + rest.size();
  auto [ptr, ec] = std::from_chars(rest.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  // Comparing with the limits divided by the multiplier cannot overflow; with G, "8589934592G"
  // exceeds max / 2^30 and is refused.
  if (value > std::numeric_limits<int64_t>::max() / multiplier ||
      value < std::numeric_limits<int64_t>::min() / multiplier)
    return std::nullopt;
  return value * multiplier;
}

std::optional<int32_t> parse_env_int32(const char* text) {
  // No suffix kind is passed, so "2K" is no number here; "3000000000" parses as int64 but fails
  // the int32 range below.
  const std::optional<int64_t> value = parse_env_number(text);
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*value);
}
