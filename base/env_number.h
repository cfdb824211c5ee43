// Numbers from environment variables: the one grammar every numeric setting
// of the process is read with. What a setting does with the number (its
// default, its range) is the setting's own rule, applied by start-up.
//
// Grammar: optional blanks, an optional sign, one or more decimal digits,
// with `EnvNumberSuffix::kSize` an optional K, M or G in either case
// (x 1024, x 1024^2, x 1024^3), optional blanks. Nothing else.
//
// Errors: text that is unset, empty, outside the grammar or whose value
// (after the suffix) lies outside int64 gives std::nullopt; nothing here
// throws or logs. Thread-safe (pure).
#pragma once

#include <cstdint>
#include <optional>

enum class EnvNumberSuffix { kNone, kSize };

std::optional<int64_t> parse_env_number(const char* text, EnvNumberSuffix suffix = EnvNumberSuffix::kNone);

// `parse_env_number` limited to int32: values outside it are no number.
std::optional<int32_t> parse_env_int32(const char* text);
