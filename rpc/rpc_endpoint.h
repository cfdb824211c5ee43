// JSON-RPC 2.0 endpoint on POST "/rpc": envelope validation, the method
// table, the error model shared by all methods, and the parameter readers.
//
// Thread safety: everything here is stateless or read-only after first use
// (the method table is a function-local static); requests are served
// concurrently on the HTTP library's workers.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace quirewise_rpc {

using json = nlohmann::json;

// The exception a method throws for a request it cannot serve. `what()` is
// the human-readable message, `code` the error name ("invalid_params", ...).
class DomainError : public std::runtime_error {
 public:
  DomainError(std::string code_name, const std::string& message)
      : std::runtime_error(message), code(std::move(code_name)) {}
  std::string code;
};

struct SourceRef {
  bool is_group = false;
  std::string source;
};

using Handler = std::function<json(const json& params)>;

const std::map<std::string, Handler>& handlers();

void register_quirewise_rpc(httplib::Server& server);

// Answers one request body; returns the HTTP status (200, or 204 for a
// notification, whose body is then empty) and the body.
std::pair<int, std::string> handle_rpc_body(const std::string& body);

json dispatch(const std::string& method, const json& params);
json rpc_error(const json& id, int code, const std::string& message, const std::string& name);
int rpc_code_for(const std::string& name);
std::string require_string(const json& params, const std::string& key);
SourceRef resolve_source(const json& params);
bool split_group_source(const std::string& source);

}  // namespace quirewise_rpc
