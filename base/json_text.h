// Serialising JSON answers: compact, keys in byte order (nlohmann's default
// object type keeps them sorted), and never failing on text that is not
// valid UTF-8 (broken sequences become U+FFFD), since page text extracted
// from files can hold them. Also the body of a REST answer ("Code" and
// "Message"), which route logic in every layer builds and app/ sends, and
// reading string members of request and item objects.
//
// Pure functions; safe from any thread; nothing throws on values of another
// type.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

inline std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `value[key]` when `value` is an object whose member `key` is a string
// (even ""); nullopt otherwise.
inline std::optional<std::string> string_at(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// `string_at`, or "" when there is no such string.
inline std::string string_member(const nlohmann::json& value, const char* key) {
  return string_at(value, key).value_or(std::string());
}

inline nlohmann::json rest_envelope(int code, const std::string& message) {
  return nlohmann::json{{"Code", code}, {"Message", message}};
}
