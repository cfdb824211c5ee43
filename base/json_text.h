// Serialising JSON answers: compact, keys in byte order (nlohmann's default
// object type keeps them sorted), and never failing on text that is not
// valid UTF-8 (broken sequences become U+FFFD), since page text extracted
// from files can hold them. Also the body of a REST answer ("Code" and
// "Message"), which route logic in every layer builds and app/ sends.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

inline std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline nlohmann::json rest_envelope(int code, const std::string& message) {
  return nlohmann::json{{"Code", code}, {"Message", message}};
}
