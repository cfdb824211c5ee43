// The MCP server of the running service, on a generated library of two PDF
// items: the official TypeScript SDK client over stdio and HTTP (a node
// script), the protocol errors of bad tool calls, the HTTP transport's
// answers and the Host/Origin rules on POST /mcp, and the stdio bridge
// without a service.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/ingest/pdf_fixtures.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

// Version of the SDK the test installs when the build folder has none.
constexpr const char* kSdkPackage = "@modelcontextprotocol/sdk@1.32.2";

// Runs a shell command; its standard output, and the exit status in `status`.
std::string run_command(const std::string& command, int& status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // If popen fails, the status is -1 and the output is empty.
  if (pipe == nullptr) {
    status = -1;
    return output;
  }
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
  const int raw = pclose(pipe);
  // pclose returns a wait status. A process ended by a signal is reported as -1, and otherwise its
  // exit code is reported.
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

// Output and errors are discarded, and the result is true only for exit code 0.
bool command_works(const std::string& command) {
  int status = 0;
  run_command(command + " >/dev/null 2>&1", status);
  return status == 0;
}

// A page starts with `first_line` as its heading, followed by four lines from body_lines seeded
// with "Page N discussion". The later tests search for "discussion" and expect hits in both items.
pdf_fixtures::Page body_page(const std::string& first_line, int number) {
  pdf_fixtures::Page page = {first_line};
  for (const auto& line : pdf_fixtures::body_lines("Page " + std::to_string(number) + " discussion", 4)) page.push_back(line);
  return page;
}

// One service and one library serve every test in the suite. Both are created once in
// SetUpTestSuite and deleted in TearDownTestSuite, and they are held in static raw pointers so
// that the static helpers can reach them.
class McpEndToEnd : public ::testing::Test {
 protected:
  // Writes two PDFs, FERMENT1 with four pages and GLACIER2 with two, which makes the six pages the
  // vector wait later counts. It then starts the service, gives it the folder and item metadata
  // through /init, and waits until the library is ready.
  static void SetUpTestSuite() {
    data_ = new TempDir();
    const std::string storage = data_->path() + "/storage";
    // The query word sits on page 3 of FERMENT1 only.
    pdf_fixtures::write_pdf(storage + "/FERMENT1/paper.pdf",
                            {"", {}, {body_page("Yeast and brewing", 1), body_page("Methods of the brewery", 2),
                                      body_page("Zymurgy kinetics of lager yeast", 3), body_page("Conclusions", 4)}});
    pdf_fixtures::write_pdf(storage + "/GLACIER2/paper.pdf",
                            {"", {}, {body_page("Glacier retreat", 1), body_page("Ice loss measured", 2)}});
    ServiceOptions options;
    options.env["LUMENFOLD_REALTIME_SEARCH_MS"] = "200";
    service_ = new ServiceProcess(options);
    // Each item has its own creator, tag and collection, so every filter in
    // BoundedAnswersSayHowToGoOn singles out exactly one item.
    const json docs = json::array(
        {{{"key", "FERMENT1"}, {"title", "Zymurgy of lager"}, {"abstractNote", std::string(120, 'a')}, {"annotation", ""},
          {"creators", {"Pasteur"}}, {"notes", json::array()}, {"tags", {"brewing"}}, {"collections", {"Microbes"}}},
         {{"key", "GLACIER2"}, {"title", "Glacier retreat atlas"}, {"abstractNote", std::string(120, 'b')}, {"annotation", ""},
          {"creators", {"Agassiz"}}, {"notes", json::array()}, {"tags", {"ice"}}, {"collections", {"Earth"}}}});
    const json body = {{"zotero_data_dir", data_->path()}, {"docs", docs}};
    // A failed ASSERT here only returns from SetUpTestSuite, and gtest then reports the suite's
    // setup as failed.
    ASSERT_EQ(json::parse(service_->post("/init", body.dump())->body)["Code"], 200);
    service_->wait_for_library_ready();
  }
  // The service is deleted before the folder it reads.
  static void TearDownTestSuite() {
    delete service_;
    delete data_;
  }

  // POST /mcp with extra headers; the HTTP status and the parsed body (null
  // when empty).
  static std::pair<int, json> post_mcp(const json& message, httplib::Headers headers = {},
                                       const std::string& content_type = "application/json") {
    auto client = service_->client();
    // A string message is sent unchanged, which lets a case post text that is not JSON. Any other
    // message is serialised.
    auto result = client->Post("/mcp", headers, message.is_string() ? message.get<std::string>() : message.dump(), content_type);
    // Status 0 with a null body means no HTTP answer came back at all.
    if (!result) return {0, nullptr};
    // An empty body, as for the 202 answer to a notification, becomes JSON null instead of a parse
    // error.
    return {result->status, result->body.empty() ? json(nullptr) : json::parse(result->body)};
  }
  // Wraps a tools/call with the fixed id 7 and returns only the parsed body.
  static json call_tool(const std::string& name, const json& arguments) {
    return post_mcp({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}})
        .second;
  }

  static TempDir* data_;
  static ServiceProcess* service_;
};
TempDir* McpEndToEnd::data_ = nullptr;
ServiceProcess* McpEndToEnd::service_ = nullptr;

// The test is skipped when node or npm is missing, or when the SDK can neither be found nor
// installed into LUMENFOLD_NPM_DIR. The script runs with the agent executable, the service port
// and the query "zymurgy". It prints one JSON object with a member per transport, and both
// transports must give the same answers.
TEST_F(McpEndToEnd, OfficialSdkClientOverStdioAndHttp) {
  for (const char* tool : {"node", "npm"}) {
    if (!command_works(std::string(tool) + " --version")) {
      GTEST_SKIP() << tool << " is missing: install Debian's nodejs and npm to run the MCP SDK client test";
    }
  }
  const std::string npm_dir = LUMENFOLD_NPM_DIR;
  // An existing package.json in node_modules means the SDK is already there, so no install is run.
  if (!std::filesystem::exists(npm_dir + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    std::filesystem::create_directories(npm_dir);
    // The folder is single-quoted for the shell, and `timeout 300` bounds the install.
    if (!command_works("cd '" + npm_dir + "' && timeout 300 npm install --no-audit --no-fund --loglevel=error " + kSdkPackage)) {
      GTEST_SKIP() << "npm could not install " << kSdkPackage << " into " << npm_dir
                   << " (no registry?): the MCP SDK client test needs it";
    }
  }
  // The script imports the SDK from the folder it lies in.
  std::filesystem::copy_file(LUMENFOLD_MCP_CLIENT_SCRIPT, npm_dir + "/mcp_sdk_client.mjs",
                             std::filesystem::copy_options::overwrite_existing);
  int status = 0;
  // `timeout 120` ends a hung client, which shows up as a nonzero status and fails the assertion
  // below.
  const std::string output = run_command("timeout 120 node '" + npm_dir + "/mcp_sdk_client.mjs' '" +
                                             std::string(LUMENFOLD_AGENT_EXE) + "' " + std::to_string(service_->port()) +
                                             " zymurgy",
                                         status);
  ASSERT_EQ(status, 0) << output;
  const json seen = json::parse(output);
  for (const char* transport : {"stdio", "http"}) {
    SCOPED_TRACE(transport);
    const json& run = seen[transport];
    EXPECT_EQ(run["server"]["name"], "lumenfold-agent");
    EXPECT_EQ(run["tools"], json({"search_library", "get_passages", "get_item", "read_item_text", "get_citation",
                                  "list_collections", "list_tags", "index_status"}));
    // "zymurgy" occurs only in FERMENT1, in its title and on page 3, so exactly one item is found.
    ASSERT_EQ(run["search"]["results"].size(), 1u) << run.dump();
    EXPECT_EQ(run["search"]["results"][0]["id"], "FERMENT1");
    ASSERT_FALSE(run["passages"]["passages"].empty()) << run.dump();
    const json& best = run["passages"]["passages"][0];
    EXPECT_EQ(best["page"], 3) << run.dump();
    EXPECT_NE(best["text"].get<std::string>().find("Zymurgy kinetics"), std::string::npos);
    // The page read returns only page 2, and last_page is 4, the page count of FERMENT1.
    ASSERT_EQ(run["page"]["pages"].size(), 1u) << run.dump();
    EXPECT_EQ(run["page"]["pages"][0]["page"], 2);
    EXPECT_NE(run["page"]["pages"][0]["text"].get<std::string>().find("Methods of the brewery"), std::string::npos);
    EXPECT_EQ(run["page"]["last_page"], 4);
    EXPECT_EQ(run["unknownItem"]["isError"], true);
    EXPECT_EQ(run["others"]["get_item"]["id"], "FERMENT1");
    EXPECT_EQ(run["others"]["get_citation"]["citation"]["id"], "FERMENT1");
    // Collections come back sorted by name, each with its one item.
    EXPECT_EQ(run["others"]["list_collections"]["collections"], json({{{"items", 1}, {"name", "Earth"}}, {{"items", 1}, {"name", "Microbes"}}}));
    // The two tags are "brewing" and "ice".
    EXPECT_EQ(run["others"]["list_tags"]["total"], 2);
    EXPECT_EQ(run["others"]["index_status"]["status"], "ready");
  }
}

// Bad tool calls and what the protocol answers: a JSON-RPC error for a
// malformed call or an unknown tool; a tool result with "isError" (which a
// model reads and corrects) for arguments the tool refuses.
TEST_F(McpEndToEnd, BadToolCallsGetTheProtocolsErrors) {
  struct Case {
    std::string what;
    json params;
    int rpc_code;          // 0: a tool result with isError
    std::string message;   // part of the error message or tool text
  };
  // The bounds quoted in the messages follow from the fixtures and the tools: limit at most 50, at
  // most 20 pages per read, and a last page of 4 for FERMENT1.
  const std::vector<Case> cases = {
      {"unknown tool", {{"name", "delete_library"}, {"arguments", json::object()}}, -32602, "Unknown tool: delete_library"},
      {"no tool name", {{"arguments", json::object()}}, -32602, "params.name (string) is required"},
      {"arguments not an object", {{"name", "search_library"}, {"arguments", "zymurgy"}}, -32602, "arguments must be an object"},
      {"query of the wrong type", {{"name", "search_library"}, {"arguments", {{"query", 42}}}}, 0,
       "argument \"query\" must be a string, not integer"},
      {"missing query", {{"name", "search_library"}, {"arguments", json::object()}}, 0, "argument \"query\" is required"},
      {"limit out of range", {{"name", "search_library"}, {"arguments", {{"query", "x"}, {"limit", 500}}}}, 0,
       "argument \"limit\" must be at most 50"},
      {"unknown mode", {{"name", "search_library"}, {"arguments", {{"query", "x"}, {"mode", "magic"}}}}, 0,
       "argument \"mode\" must be one of"},
      {"tags not strings", {{"name", "search_library"}, {"arguments", {{"query", "x"}, {"tags", {1, 2}}}}}, 0,
       "argument \"tags\" must be an array of strings"},
      {"unknown argument", {{"name", "get_item"}, {"arguments", {{"item_id", "FERMENT1"}, {"key", "x"}}}}, 0,
       "unknown argument \"key\""},
      {"page range too large", {{"name", "read_item_text"}, {"arguments", {{"item_id", "FERMENT1"}, {"from_page", 1}, {"to_page", 50}}}},
       0, "page range too large: 50 pages asked, at most 20 per call. Ask for pages 1-20 first"},
      {"page range reversed", {{"name", "read_item_text"}, {"arguments", {{"item_id", "FERMENT1"}, {"from_page", 3}, {"to_page", 2}}}},
       0, "to_page (2) is before from_page (3)"},
      {"page past the end", {{"name", "read_item_text"}, {"arguments", {{"item_id", "FERMENT1"}, {"from_page", 9}}}}, 0,
       "past the item's last page (4)"},
      {"unknown item", {{"name", "get_passages"}, {"arguments", {{"item_id", "NOPE"}, {"query", "x"}}}}, 0,
       "unknown docId \"NOPE\""},
      {"unknown source", {{"name", "list_tags"}, {"arguments", {{"source", "dropbox"}}}}, 0, "unknown source \"dropbox\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A string id checks that the answer echoes the id unchanged and with its type.
    const auto [status, answer] = post_mcp({{"jsonrpc", "2.0"}, {"id", "call-1"}, {"method", "tools/call"}, {"params", c.params}});
    // Every case answers HTTP 200, and the failure is carried in the JSON body.
    ASSERT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["id"], "call-1");
    if (c.rpc_code != 0) {
      ASSERT_TRUE(answer.contains("error")) << answer.dump();
      EXPECT_EQ(answer["error"]["code"], c.rpc_code);
      EXPECT_NE(answer["error"]["message"].get<std::string>().find(c.message), std::string::npos) << answer.dump();
    } else {
      ASSERT_TRUE(answer.contains("result")) << answer.dump();
      EXPECT_EQ(answer["result"]["isError"], true);
      // A refusal's text is the first item of the result's content.
      EXPECT_NE(answer["result"]["content"][0]["text"].get<std::string>().find(c.message), std::string::npos) << answer.dump();
    }
  }
}

TEST_F(McpEndToEnd, BoundedAnswersSayHowToGoOn) {
  // A long range stops at the item's last page and names it.
  json read = call_tool("read_item_text", {{"item_id", "FERMENT1"}, {"from_page", 1}, {"to_page", 2}});
  // structuredContent holds the tool's JSON answer. Pages 1 to 2 of four come back with next null,
  // and the note points on to from_page 3.
  json answer = read["result"]["structuredContent"];
  EXPECT_EQ(answer["pages"].size(), 2u) << read.dump();
  EXPECT_TRUE(answer["next"].is_null());
  EXPECT_NE(answer["note"].get<std::string>().find("from_page 3"), std::string::npos) << answer.dump();
  // A search that fills its limit says how to ask for more.
  json search = call_tool("search_library", {{"query", "discussion"}, {"limit", 1}});
  EXPECT_EQ(search["result"]["structuredContent"]["results"].size(), 1u) << search.dump();
  EXPECT_NE(search["result"]["structuredContent"]["note"].get<std::string>().find("larger limit"), std::string::npos);
  // Filters narrow the search to the items they name.
  for (const auto& [filters, key] : std::vector<std::pair<json, std::string>>{
           {{{"tags", {"ICE"}}}, "GLACIER2"}, {{{"collection", "Microbes"}}, "FERMENT1"}, {{{"authors", {"agassiz"}}}, "GLACIER2"}}) {
    // Each filter gets the shared query added. "ICE" and "agassiz" differ in case from the stored
    // "ice" and "Agassiz", so tags and authors must match regardless of case.
    json arguments = filters;
    arguments["query"] = "discussion";
    const json found = call_tool("search_library", arguments)["result"]["structuredContent"]["results"];
    ASSERT_EQ(found.size(), 1u) << arguments.dump() << found.dump();
    EXPECT_EQ(found[0]["id"], key);
  }
  // Hybrid ranking finds the item, and its vector hits obey the filters
  // too: the text of FERMENT1's page 3 is its page's nearest vector, but
  // with the tag of the other item only that one may come back.
  const std::string page3 = "Zymurgy kinetics of lager yeast Page 3 discussion sentence 0 explains the method in plain words.";
  // Searches the table "LumenFoldGeneral" until its Total reaches 6, the 4 + 2 fixture pages.
  // value("Total", 0) counts a missing field as 0.
  auto vectors_ready = [] {
    auto r = service_->post("/search", json{{"key", "LumenFoldGeneral"}, {"query", "yeast"}, {"topn", 1}}.dump());
    return r && json::parse(r->body).value("Total", 0) >= 6;
  };
  // The poll runs at most 300 × 50 ms, which is 15 s.
  for (int wait = 0; wait < 300 && !vectors_ready(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(vectors_ready()) << "the six pages were not embedded";
  const json hybrid = call_tool("search_library", {{"query", page3}, {"mode", "hybrid"}});
  ASSERT_FALSE(hybrid["result"]["structuredContent"]["results"].empty()) << hybrid.dump();
  EXPECT_EQ(hybrid["result"]["structuredContent"]["results"][0]["id"], "FERMENT1") << hybrid.dump();
  // Unlike the limit-1 search above, this answer has no "note" member.
  EXPECT_FALSE(hybrid["result"]["structuredContent"].contains("note")) << hybrid.dump();
  const json filtered = call_tool("search_library", {{"query", page3}, {"mode", "hybrid"}, {"tags", {"ice"}}});
  for (const auto& item : filtered["result"]["structuredContent"]["results"]) EXPECT_EQ(item["id"], "GLACIER2") << filtered.dump();
  const json cite = call_tool("get_citation", {{"item_id", "FERMENT1"}, {"format", "bibtex"}});
  // rfind with position 0 can only match at the start, so the check is a prefix test for the
  // BibTeX entry head.
  EXPECT_EQ(cite["result"]["structuredContent"]["citation"].get<std::string>().rfind("@misc{FERMENT1,", 0), 0u) << cite.dump();
}

// The table checks the status POST /mcp gives for each kind of request. Among them, own-origin
// pages are served while other local ports and rebound host names get 403, notifications get 202,
// unknown sessions 404, batches and bad JSON 400, wrong content type 415 and an Accept without
// JSON 406. Then it follows a session from initialize through DELETE and checks which protocol
// revision initialize answers with.
TEST_F(McpEndToEnd, HttpTransportAnswersAndOriginRules) {
  const std::string port = std::to_string(service_->port());
  const json ping = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
  const json initialize = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                           {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()},
                                       {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
  struct Case {
    std::string what;
    json body;
    httplib::Headers headers;
    std::string content_type;
    int status;
  };
  const std::vector<Case> cases = {
      {"the service's own origin (localhost)", ping, {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, "application/json", 200},
      {"the service's own origin (127.0.0.1)", ping, {{"Origin", "http://127.0.0.1:" + port}}, "application/json", 200},
      {"a page on another local port", ping, {{"Origin", "http://localhost:1"}}, "application/json", 403},
      {"a rebound host name", ping, {{"Host", "evil.example.com"}, {"Origin", "http://evil.example.com"}}, "application/json", 403},
      {"a notification", {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, {}, "application/json", 202},
      {"a cancellation", {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 3}}}}, {}, "application/json", 202},
      {"a forgotten session", ping, {{"Mcp-Session-Id", "0123456789abcdef0123456789abcdef"}}, "application/json", 404},
      {"a batch", json::array({ping, ping}), {}, "application/json", 400},
      {"not JSON", "{\"jsonrpc\":", {}, "application/json", 400},
      {"an unknown protocol revision", ping, {{"MCP-Protocol-Version", "1999-01-01"}}, "application/json", 400},
      {"another content type", ping, {}, "text/plain", 415},
      {"an Accept without JSON", ping, {{"Accept", "text/html"}}, "application/json", 406},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post_mcp(c.body, c.headers, c.content_type).first, c.status);
  }
  // Old origin rules still hold on the other routes: the own origin is
  // served there too, other pages are not.
  auto client = service_->client();
  EXPECT_EQ(client->Post("/ping", {{"Origin", "http://127.0.0.1:" + port}}, "", "application/json")->status, 200);
  EXPECT_EQ(client->Post("/ping", {{"Origin", "https://app.example"}}, "", "application/json")->status, 403);

  // initialize opens a session the service knows until DELETE.
  auto opened = client->Post("/mcp", initialize.dump(), "application/json");
  ASSERT_EQ(opened->status, 200);
  const std::string session = opened->get_header_value("Mcp-Session-Id");
  ASSERT_EQ(session.size(), 32u);
  EXPECT_EQ(json::parse(opened->body)["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(post_mcp(ping, {{"Mcp-Session-Id", session}}).first, 200);
  EXPECT_EQ(client->Delete("/mcp", {{"Mcp-Session-Id", session}})->status, 200);
  // After DELETE the id is unknown and gets 404, like the forgotten session in the table.
  EXPECT_EQ(post_mcp(ping, {{"Mcp-Session-Id", session}}).first, 404);
  // GET on /mcp is refused with 405.
  EXPECT_EQ(client->Get("/mcp")->status, 405);
  // An older revision a client asks for is kept; an unknown one gets the latest.
  json old = initialize;
  old["params"]["protocolVersion"] = "2025-06-18";
  // The older revision the client names is answered unchanged.
  EXPECT_EQ(post_mcp(old).second["result"]["protocolVersion"], "2025-06-18");
  old["params"]["protocolVersion"] = "2030-01-01";
  // A revision the service does not know gets the same revision as the initialize above.
  EXPECT_EQ(post_mcp(old).second["result"]["protocolVersion"], "2025-11-25");
}

// The bridge is started with --mcp against a port from free_tcp_port, where the test starts no
// service, and with stdin from /dev/null. It must exit with 1, print nothing on stdout and explain
// on stderr which address did not answer.
TEST(McpStdio, WithoutAServiceSaysSoOnStandardErrorOnly) {
  TempDir out;
  const int port = free_tcp_port();
  int status = 0;
  const std::string stdout_text =
      run_command("'" + std::string(LUMENFOLD_AGENT_EXE) + "' --mcp --port " + std::to_string(port) + " </dev/null 2>'" +
                      out.file("stderr") + "'",
                  status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(stdout_text, "");
  EXPECT_NE(read_file(out.file("stderr")).find("no lumenfold service answers at http://127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << read_file(out.file("stderr"));
}

}  // namespace
