// The answer envelope of the REST routes: one JSON object with "Code" and
// "Message" (plus route-specific keys), HTTP status 200, content type
// "application/json".
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "service/json_text.h"

inline nlohmann::json rest_envelope(int code, const std::string& message) {
  return nlohmann::json{{"Code", code}, {"Message", message}};
}

inline void send_rest_answer(httplib::Response& res, const nlohmann::json& body) {
  res.status = 200;
  res.set_content(to_json_text(body), "application/json");
}
