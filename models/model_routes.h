// The logic of the nine model routes. Each function takes what app/ read from
// the request (an absent header or parameter is passed as an empty string or
// false) and returns the answer body: "Code", "Message" and the route's own
// keys. Work that outlives a request (downloads, starting the LLM server)
// is queued on `thread_pool()`.
//
// Thread safety: any HTTP worker may call any of these at any time.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// "/checkEnv": 200 "Env ready!" when the download program and the LLM server
// executable exist, else 201 "Env not ready!".
nlohmann::json check_env_answer();
// "/network": 200 "Success!" with "Network".
nlohmann::json network_answer();
// "/checkNetwork" with the request body {"network": string}.
nlohmann::json check_network_answer(const std::string& body);
// "/getLatestLLMs": the provider catalogue with "Id" = `device_id`.
nlohmann::json latest_llms_answer(const std::string& device_id);
// "/checkServer" with the "model" header.
nlohmann::json check_server_answer(const std::string& model);
// "/selectModel" with the "publisher" and "model" headers; 206 with the
// reason when the machine's memory cannot hold the model.
nlohmann::json select_model_answer(const std::string& publisher, const std::string& model);
// "/getCurrentModel" answers this text as text/plain.
inline constexpr const char* kCurrentModelText = "Hello, World!";
// "/test": both query parameters present or not.
nlohmann::json test_route_answer(bool has_v1, bool has_v2);
// "/getLocalModelDownloadProgress" with the "publisher" and "model" headers.
nlohmann::json download_progress_answer(const std::string& publisher, const std::string& model);
