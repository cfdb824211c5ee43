// Helpers for the end-to-end tests of the library query methods.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/service_process.h"

// A service whose indexed pages become searchable within about 200 ms.
inline ServiceOptions fast_seal_options() {
  ServiceOptions options;
  options.env["LUMENFOLD_REALTIME_SEARCH_MS"] = "200";
  return options;
}

// Polls `ready` every 50 ms for up to 15 s.
inline bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}

// The error object of a call that must fail: its data name and message.
inline std::pair<std::string, std::string> rpc_failure(const ServiceProcess& service, const std::string& method,
                                                       const nlohmann::json& params) {
  nlohmann::json answer = service.rpc(method, params);
  if (!answer.contains("error")) return {"(no error)", answer.dump()};
  return {answer["error"]["data"]["code"].get<std::string>(), answer["error"]["message"].get<std::string>()};
}
