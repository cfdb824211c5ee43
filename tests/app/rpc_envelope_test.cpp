// The JSON-RPC envelope over HTTP: validation, notifications, error shapes.
#include <gtest/gtest.h>

#include "tests/support/service_process.h"

namespace {

using nlohmann::json;

TEST(RpcEnvelope, AnswersEveryEnvelopeCase) {
  struct Case {
    const char* name;
    std::string body;
    int http_status;
    json expected;  // the whole answer; null for an empty body
  };
  auto error = [](json id, int code, const std::string& message, const std::string& name) {
    return json{{"jsonrpc", "2.0"}, {"id", id},
                {"error", {{"code", code}, {"message", message}, {"data", {{"code", name}}}}}};
  };
  const std::vector<Case> cases = {
      {"batch array", R"([{"jsonrpc":"2.0","id":1,"method":"health"}])", 200,
       error(nullptr, -32600, "invalid JSON-RPC 2.0 request", "invalid_params")},
      {"notification", R"({"jsonrpc":"2.0","method":"health"})", 204, nullptr},
      {"null id unknown method", R"({"jsonrpc":"2.0","id":null,"method":"nope"})", 204, nullptr},
      {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"frobnicate"})", 200,
       error(7, -32601, "unknown method \"frobnicate\"", "method_not_found")},
      {"method not a string", R"({"jsonrpc":"2.0","id":"abc","method":5})", 200,
       error("abc", -32600, "invalid JSON-RPC 2.0 request", "invalid_params")},
      {"jsonrpc a number", R"({"jsonrpc":2.0,"id":3,"method":"health"})", 200,
       error(3, -32600, "invalid JSON-RPC 2.0 request", "invalid_params")},
      {"params an array", R"({"jsonrpc":"2.0","id":4,"method":"getItem","params":[1]})", 200,
       error(4, -32602, "params must be an object", "invalid_params")},
      {"params null", R"({"jsonrpc":"2.0","id":{"a":1},"method":"getItem","params":null})", 200,
       error(json{{"a", 1}}, -32602, "params must be an object", "invalid_params")},
      {"method names are case-sensitive", R"({"jsonrpc":"2.0","id":8,"method":"Health"})", 200,
       error(8, -32601, "unknown method \"Health\"", "method_not_found")},
  };
  ServiceProcess service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = service.post("/rpc", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.http_status);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    if (c.expected.is_null()) {
      EXPECT_EQ(res->body, "");
    } else {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
      EXPECT_EQ(json::parse(res->body), c.expected);
      EXPECT_EQ(res->body, c.expected.dump());  // compact, keys in byte order
    }
  }

  auto not_json = service.post("/rpc", "{\"jsonrpc\": ");
  ASSERT_TRUE(not_json);
  json answer = json::parse(not_json->body);
  EXPECT_TRUE(answer["id"].is_null());
  EXPECT_EQ(answer["error"]["code"], -32700);
  EXPECT_EQ(answer["error"]["data"]["code"], "invalid_params");
  EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind("parse error: ", 0), 0u);
}

}  // namespace

#include "rpc/rpc_endpoint.h"

namespace {

using quirewise_rpc::DomainError;

// Calls `f` and returns the DomainError's code and message ("" when none).
template <typename F>
std::pair<std::string, std::string> domain_error_of(F f) {
  try {
    f();
  } catch (const DomainError& e) {
    return {e.code, e.what()};
  }
  return {"", ""};
}

TEST(RpcParams, SourceAndStringReaders) {
  using quirewise_rpc::require_string;
  using quirewise_rpc::resolve_source;
  EXPECT_FALSE(resolve_source(json{{"source", "zotero"}}).is_group);
  auto group = resolve_source(json{{"source", "zotero-group:42"}});
  EXPECT_TRUE(group.is_group);
  EXPECT_EQ(group.source, "zotero-group:42");

  const std::vector<std::pair<json, std::pair<std::string, std::string>>> bad_sources = {
      {json::object(), {"invalid_params", "params.source (string) is required"}},
      {json{{"source", 5}}, {"invalid_params", "params.source (string) is required"}},
      {json::array(), {"invalid_params", "params.source (string) is required"}},
      {json{{"source", "zotero-group:"}}, {"source_unknown", "unknown source \"zotero-group:\""}},
      {json{{"source", "Zotero"}}, {"source_unknown", "unknown source \"Zotero\""}},
  };
  for (const auto& [params, expected] : bad_sources) {
    EXPECT_EQ(domain_error_of([&] { resolve_source(params); }), expected) << params.dump();
  }

  EXPECT_EQ(require_string(json{{"key", "ABCD1234"}}, "key"), "ABCD1234");
  for (const json& params : {json::object(), json{{"key", ""}}, json{{"key", 3}}, json(nullptr)}) {
    EXPECT_EQ(domain_error_of([&] { require_string(params, "key"); }),
              std::make_pair(std::string("invalid_params"), std::string("params.key (non-empty string) is required")));
  }
  EXPECT_EQ(quirewise_rpc::rpc_code_for("method_not_found"), -32601);
  EXPECT_EQ(quirewise_rpc::rpc_code_for("invalid_params"), -32602);
  EXPECT_EQ(quirewise_rpc::rpc_code_for("item_not_found"), -32603);
  EXPECT_EQ(quirewise_rpc::handlers().size(), 23u);
}

}  // namespace
