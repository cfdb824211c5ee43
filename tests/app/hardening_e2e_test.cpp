// Hostile requests against the running service: bodies that are deep, large
// or hold numbers JSON cannot keep, foreign Host and Origin headers, "/init"
// bodies that must change nothing, and the bind address settings (the
// token check from another host is in service_e2e_test.cpp).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

// Builds `depth` copies of `open`, then `inner`, then `depth` copies of `close`. For example,
// nested("[", "]", 2) gives "[[1]]", and nested("{\"a\":", "}", 2) gives {"a":{"a":1}}. The
// brackets always balance, so only the depth can make such a body fail.
std::string nested(const std::string& open, const std::string& close, int depth, const std::string& inner = "1") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

}  // namespace

TEST(Hardening, HostileBodiesGetClearAnswersAndTheServiceLives) {
  ServiceOptions options;
  // With a 1M limit, the last case's body of 2 << 20 = 2,097,152 spaces is over it and must get
  // HTTP 413.
  options.env["LUMENFOLD_MAX_BODY_BYTES"] = "1M";
  ServiceProcess service(options);
  // A 100000-byte method name, so that the size check on the answer proves the message does not
  // echo the whole name.
  const std::string long_name(100000, 'm');
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    int http_status;
    // Expected JSON-RPC error code, or REST "Code".
    int code;
    const char* message_part;
  };
  // Depths of 60000 and 20000 are far beyond the 512 levels named in the expected text, while 600
  // after an id of "\"" checks that depth is still counted past an escaped quote. 1e400 is beyond
  // the range of a double. The /init case answers HTTP 200 with REST Code 402.
  const Case cases[] = {
      {"deep id", "/rpc", R"({"jsonrpc":"2.0","method":"health","id":)" + nested("[", "]", 60000) + "}", 200, -32700,
       "nested deeper than 512 levels"},
      {"deep params member", "/rpc",
       R"({"jsonrpc":"2.0","method":"getItem","id":1,"params":{"source":"zotero","itemKey":)" +
           nested("{\"a\":", "}", 60000) + "}}",
       200, -32700, "nested deeper than 512 levels"},
      {"deep group item field", "/rpc",
       R"({"jsonrpc":"2.0","method":"indexGroupData","id":1,"params":{"source":"zotero-group:1","items":[{"key":"K","title":)" +
           nested("[", "]", 20000) + "}]}}",
       200, -32700, "nested deeper than 512 levels"},
      {"deep after an escaped quote", "/rpc",
       R"({"jsonrpc":"2.0","method":"health","id":"\"","params":)" + nested("[", "]", 600) + "}", 200, -32700,
       "nested deeper than 512 levels"},
      {"number overflow id", "/rpc", R"({"jsonrpc":"2.0","method":"health","id":1e400})", 200, -32700,
       "number overflow"},
      {"huge unknown method", "/rpc", R"({"jsonrpc":"2.0","method":")" + long_name + R"(","id":2})", 200, -32601,
       "unknown method"},
      {"deep /init body", "/init", R"({"docs":)" + nested("[", "]", 60000) + "}", 200, 402,
       "nested deeper than 512 levels"},
      {"over the body limit", "/rpc", std::string(2 << 20, ' '), 413, 413, "LUMENFOLD_MAX_BODY_BYTES"},
  };
  for (const Case& c : cases) {
    auto res = service.post(c.path, c.body);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.http_status) << c.what;
    // json::parse throws on an empty body, so this is asserted before the parse.
    ASSERT_FALSE(res->body.empty()) << c.what;
    const json answer = json::parse(res->body);
    // The message is read from whichever of the two answer shapes came back.
    const std::string message =
        answer.contains("error") ? answer["error"]["message"].get<std::string>() : answer["Message"].get<std::string>();
    EXPECT_EQ(answer.contains("error") ? answer["error"]["code"].get<int>() : answer["Code"].get<int>(), c.code)
        << c.what;
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.what << ": " << message;
    // Error texts quote at most 200 bytes of the input.
    EXPECT_LT(res->body.size(), 600u) << c.what;
  }
  // A deep value inside the limit is an ordinary request.
  const json ok = json::parse(
      service.post("/rpc", R"({"jsonrpc":"2.0","method":"health","id":)" + nested("[", "]", 500) + "}")->body);
  // 500 levels is below 512, so the request is served and answers with "result".
  EXPECT_TRUE(ok.contains("result"));
  // A /ping after all the hostile bodies shows the process still answers.
  EXPECT_EQ(service.post("/ping", "")->status, 200);
}

// Loopback names are accepted with or without the port and in any letter case, and the IPv6 form
// is accepted in brackets. Foreign names get 403, including one that merely begins with
// "127.0.0.1.".
TEST(Hardening, HostHeaderMustNameThisService) {
  ServiceProcess service;
  const std::string port = std::to_string(service.port());
  const std::pair<std::string, int> cases[] = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"LOCALHOST", 200},      {"[::1]:" + port, 200},
      {"evil.example", 403},      {"evil.example:" + port, 403}, {"127.0.0.1.evil.example", 403},
  };
  for (const auto& [host, status] : cases) {
    // An explicit Host header takes the place of the one the client would send by itself.
    auto res = service.client()->Post("/ping", httplib::Headers{{"Host", host}}, "", "application/json");
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, status) << host;
  }
}

// The allowed origins are given as one comma-and-space separated list. A request without Origin
// gets "*", and a listed origin is echoed back. The same host under another scheme is refused, and
// so is the literal "null". The extension origin is served with "*".
TEST(Hardening, OnlyListedWebOriginsAreServed) {
  ServiceOptions options;
  options.env["LUMENFOLD_ALLOWED_ORIGINS"] = "https://app.example, http://localhost:3000";
  ServiceProcess service(options);
  struct Case {
    std::string origin;  // empty: no Origin header
    int status;
    std::string allow_origin;  // expected Access-Control-Allow-Origin, "" = none
  };
  const Case cases[] = {
      {"", 200, "*"},
      {"https://app.example", 200, "https://app.example"},
      {"http://localhost:3000", 200, "http://localhost:3000"},
      {"https://evil.example", 403, ""},
      {"http://app.example", 403, ""},
      {"null", 403, ""},
      {"moz-extension://0f1e2d3c", 200, "*"},
  };
  for (const Case& c : cases) {
    httplib::Headers headers;
    // An empty case means the Origin header is left out entirely, not sent empty.
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    // /ping and /rpc must apply the same rule and header.
    for (const char* path : {"/ping", "/rpc"}) {
      auto res = service.client()->Post(path, headers, R"({"jsonrpc":"2.0","method":"health","id":1})", "text/plain");
      ASSERT_TRUE(res) << c.origin;
      EXPECT_EQ(res->status, c.status) << c.origin << " " << path;
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.allow_origin) << c.origin << " " << path;
    }
    // A preflight on a served origin answers 204 and on a refused one 403, with the same
    // Allow-Origin as the POSTs.
    auto preflight = service.client()->Options("/rpc", headers);
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, c.status == 200 ? 204 : 403) << c.origin;
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), c.allow_origin) << c.origin;
  }
}

// Each non-loopback address without a token must make the service exit with status 2 and name
// LUMENFOLD_ACCESS_TOKEN on stderr. An address that cannot be parsed also exits with 2.
// wait_until_ready is off because the process is expected never to become ready.
TEST(Hardening, NonLoopbackBindNeedsAToken) {
  for (const char* address : {"0.0.0.0", "192.0.2.1"}) {
    ServiceOptions options;
    options.env["LUMENFOLD_BIND_ADDRESS"] = address;
    options.env["LUMENFOLD_ACCESS_TOKEN"] = std::nullopt;
    options.wait_until_ready = false;
    ServiceProcess service(options);
    EXPECT_EQ(service.wait_exit(10000), 2) << address;
    EXPECT_NE(service.stderr_text().find("LUMENFOLD_ACCESS_TOKEN"), std::string::npos) << service.stderr_text();
  }
  ServiceOptions bad;
  bad.env["LUMENFOLD_BIND_ADDRESS"] = "not-an-address";
  bad.wait_until_ready = false;
  ServiceProcess refused(bad);
  EXPECT_EQ(refused.wait_exit(10000), 2);
}

// The first /init, with a valid folder, succeeds and writes its path into root/zotero-data-dir.
// Every later refused body must answer 402 and leave that file holding the first path.
TEST(Hardening, RefusedInitLeavesTheDataDirectory) {
  ServiceProcess service;
  TempDir data;
  // This file gives the cases below a path that exists but is not a directory.
  write_file(data.path() + "/storage/ITEMKEY1/.zotero-ft-cache", "Kept Library\nbody text\n");
  const std::string remembered = service.root() + "/zotero-data-dir";
  auto first = service.post("/init", json{{"zotero_data_dir", data.path()}}.dump());
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(first->body)["Code"], 200);
  EXPECT_EQ(read_file(remembered), data.path());

  // A docs entry whose title is a number instead of a string.
  const json bad_docs = json::array({{{"key", "A"}, {"title", 5}}});
  // std::string("/tmp\0x", 6) uses the length constructor, so the NUL byte and the "x" after it
  // are kept. Building it from the pointer alone would stop at the NUL.
  const std::pair<json, std::string> cases[] = {
      {json{{"zotero_data_dir", data.path() + "/missing"}}, "does not exist"},
      {json{{"zotero_data_dir", data.path() + "/storage/ITEMKEY1/.zotero-ft-cache"}}, "is not a directory"},
      {json{{"zotero_data_dir", "/"}}, "file-system root"},
      {json{{"zotero_data_dir", std::string("/tmp\0x", 6)}}, "NUL"},
      {json{{"zotero_data_dir", 7}}, "must be a string"},
      {json{{"zotero_data_dir", "/tmp"}, {"docs", "not a list"}}, "docs must be an array"},
      {json{{"zotero_data_dir", "/tmp"}, {"docs", bad_docs}}, "type must be string"},
  };
  for (const auto& [body, message_part] : cases) {
    auto res = service.post("/init", body.dump());
    ASSERT_TRUE(res);
    const json answer = json::parse(res->body);
    EXPECT_EQ(answer["Code"], 402) << body.dump();
    EXPECT_NE(answer["Message"].get<std::string>().find(message_part), std::string::npos) << answer.dump();
    // The refused body must not have overwritten the remembered folder.
    EXPECT_EQ(read_file(remembered), data.path()) << body.dump();
  }
}
