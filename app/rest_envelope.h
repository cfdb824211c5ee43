// Sending a REST answer: the envelope body (base/json_text.h's
// rest_envelope plus route-specific keys) with HTTP status 200 and content
// type "application/json".
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "base/json_text.h"

inline void send_rest_answer(httplib::Response& res, const nlohmann::json& body) {
  res.status = 200;
  res.set_content(to_json_text(body), "application/json");
}
