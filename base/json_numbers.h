// Reading JSON numbers into fixed-width integers without wrapping: a value
// the target type cannot hold (2^63 into int64_t, 2^40 into int32_t), a
// fraction, a boolean or a non-number gives nullopt instead of a wrapped or
// truncated number, so route logic can refuse it with its error answer.
//
// Pure functions; safe from any thread; nothing throws.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

template <typename Int>
std::optional<Int> json_integer(const nlohmann::json& value) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  using Limits = std::numeric_limits<Int>;
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(Limits::max())) return std::nullopt;
    return static_cast<Int>(number);
  }
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if constexpr (std::is_signed_v<Int>) {
      if (number < static_cast<int64_t>(Limits::min()) || number > static_cast<int64_t>(Limits::max()))
        return std::nullopt;
    } else {
      if (number < 0 || static_cast<uint64_t>(number) > static_cast<uint64_t>(Limits::max())) return std::nullopt;
    }
    return static_cast<Int>(number);
  }
  if (value.is_number_float()) {
    // Whole numbers written with a fraction part or exponent ("10.0", "1e3").
    const double number = value.get<double>();
    if (!std::isfinite(number) || number != std::floor(number)) return std::nullopt;
    // The bounds as doubles: min is a power of two (exact); max + 1 is one.
    const double low = static_cast<double>(Limits::min());
    const double high_exclusive = static_cast<double>(Limits::max() / 2 + 1) * 2.0;
    if (number < low || number >= high_exclusive) return std::nullopt;
    return static_cast<Int>(number);
  }
  return std::nullopt;
}

// "<name> must be a whole number from <min> to <max>", the refusal text for
// a value `json_integer` (or a narrower range check) turned down.
inline std::string whole_number_range_text(const std::string& name, int64_t min, uint64_t max) {
  return name + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}
