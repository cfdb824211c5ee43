// The logic of the vector routes "/add", "/search" and "/searchContext":
// each takes the request body and returns the answer body (the REST
// envelope with the route's keys); app/ registers the routes and sends the
// answers.
//
// Thread safety: called concurrently from the HTTP workers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

nlohmann::json add_route_answer(const std::string& body);
nlohmann::json search_route_answer(const std::string& body);
nlohmann::json search_context_route_answer(const std::string& body);
