// The vector routes on a running service with its own embedding server:
// "/add" then "/search", the answer tables of both routes, "/searchContext"
// before and after a documents job, and restarts that keep every vector.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

ServiceOptions vector_service_options(const std::string& root) {
  ServiceOptions options;
  options.root_dir = root;
  options.env["LUMENFOLD_EMBEDDING_PORT"] = std::to_string(free_tcp_port());
  options.env["LUMENFOLD_REALTIME_SEARCH_MS"] = "100";
  return options;
}

json post(const ServiceProcess& service, const std::string& path, const std::string& body) {
  auto result = service.post(path, body);
  if (!result) return json();
  return json::parse(result->body);
}

json page(int64_t id, int page_no, const std::string& text, const std::string& source) {
  return {{"pageContent", text}, {"metadata", {{"id", id}, {"page_no", page_no}, {"source", source}}}};
}

// Pages are embedded in the background: poll until the search sees them.
json search_until(const ServiceProcess& service, const json& request, size_t wanted) {
  json answer;
  for (int i = 0; i < 600; ++i) {
    answer = post(service, "/search", request.dump());
    if (answer.value("Code", 0) == 200 && answer.value("ResultSize", 0) >= static_cast<int>(wanted)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return answer;
}

TEST(VectorRoutes, AnswerTables) {
  TempDir root;
  ServiceProcess service(vector_service_options(root.path()));
  struct Case {
    const char* path;
    std::string body;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"/add", "{not json", 402, ""},
      {"/add", "[1]", 400, "key field is required!"},
      {"/add", R"({"files": []})", 400, "key field is required!"},
      {"/add", R"({"key": "k"})", 401, "files field is required!"},
      {"/add", R"({"key": "../outside", "files": []})", 400, ""},
      {"/add", R"({"key": "..", "files": []})", 400, ""},
      {"/add", R"({"key": "", "files": []})", 400, ""},
      {"/add", json{{"key", std::string(129, 'a')}, {"files", json::array()}}.dump(), 400, ""},
      {"/add", R"({"key": "k", "files": {}})", 200, "Add document successfully!"},
      {"/search", "[]", 400, "key field is required!"},
      {"/search", R"({"key": "k"})", 401, "query field is required!"},
      {"/search", R"({"key": "never-added", "query": "q"})", 402, "vdb engine not exist!"},
      {"/search", R"({"key": "k", "query": 5})", 407, ""},
      {"/search", "{not json", 407, ""},
      {"/searchContext", R"({"topn": 3})", 401, "query field is required!"},
      {"/searchContext", R"({"query": "q", "topn": "many"})", 407, ""},
      {"/searchContext", R"({"query": "q", "is_private": true})", 200, "vdb engine not exist!"},
  };
  for (const Case& c : cases) {
    const json answer = post(service, c.path, c.body);
    EXPECT_EQ(answer["Code"], c.code) << c.path << " " << c.body << " -> " << answer.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(answer["Message"], c.message) << c.path << " " << c.body;
    }
    EXPECT_FALSE(answer.value("Message", std::string()).empty()) << c.path << " " << c.body;
  }
  // Nothing was created outside the tables' folder, nor for the object "files".
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/vectors/outside"));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/vectors/default/k"));

  // Before any local document is embedded, the context comes from full text alone.
  auto context = service.post("/searchContext", R"({"query": "anything"})");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->get_header_value("Access-Control-Allow-Origin"), "*");
  const json answer = json::parse(context->body);
  EXPECT_EQ(answer["Code"], 200);
  EXPECT_EQ(answer["Message"], "vdb engine not exist!");
  EXPECT_TRUE(answer.contains("Context"));
}

TEST(VectorRoutes, AddThenSearchSurvivesRestart) {
  TempDir root;
  auto service = std::make_unique<ServiceProcess>(vector_service_options(root.path()));
  const json files = json::array({page(1, 1, "glacier retreat measured by satellite altimetry", "atlas.pdf"),
                                  page(2, 2, "glacier mass balance in the alps, a long page about ice loss", "atlas.pdf"),
                                  {{"pageContent", "no page number"}, {"metadata", {{"id", 3}, {"source", "x"}}}},
                                  page(4, 7, "marmoset vocal turn taking", "marmoset.pdf")});
  EXPECT_EQ(post(*service, "/add", json{{"key", "paper-1.v2"}, {"files", files}}.dump())["Code"], 200);

  const json request = {{"key", "paper-1.v2"},
                        {"query", "glacier retreat measured"},
                        {"topn", 1},
                        {"show_fields", {"source", "page_no", "page_content"}}};
  // Pages are stored in the background: wait until every stored page is
  // searchable before asking for the nearest one. The page without
  // "page_no" was skipped, the one after it stored.
  json all = request;
  all["topn"] = 10;
  json answer = search_until(*service, all, 3);
  EXPECT_EQ(answer["Total"], 3) << answer.dump();

  answer = post(*service, "/search", request.dump());
  ASSERT_EQ(answer["Code"], 200) << answer.dump();
  EXPECT_EQ(answer["ResultSize"], 1);
  EXPECT_TRUE(answer["Cost"].get<std::string>().ends_with(" ms"));
  EXPECT_TRUE(answer["EmbeddingCost"].get<std::string>().ends_with(" ms"));
  // Of the two nearest pages (twice "topn"), the longer text is kept.
  const json& fields = answer["ResultItems"][0]["Fields"];
  EXPECT_EQ(fields[0], json({{"Name", "source"}, {"Value", "atlas.pdf"}}));
  EXPECT_EQ(fields[1], json({{"Name", "page_no"}, {"Value", 2}}));
  EXPECT_EQ(fields[2]["Name"], "page_content");
  EXPECT_NE(fields[2]["Value"].get<std::string>().find("mass balance"), std::string::npos);

  json no_page_no = request;
  no_page_no["show_fields"] = {"page_content"};
  answer = post(*service, "/search", no_page_no.dump());
  EXPECT_EQ(answer["Code"], 200);
  EXPECT_TRUE(answer["ResultItems"].is_null());
  EXPECT_EQ(answer["ResultSize"], 0);

  ASSERT_EQ(service->terminate(), 0);
  service.reset();
  ServiceProcess restarted(vector_service_options(root.path()));
  answer = search_until(restarted, all, 3);
  EXPECT_EQ(answer["Total"], 3) << answer.dump();
  const json marmoset_request = {{"key", "paper-1.v2"}, {"query", "marmoset vocal"}, {"topn", 1},
                                {"show_fields", {"source", "page_no"}}};
  const json marmoset = search_until(restarted, marmoset_request, 1)["ResultItems"][0];
  EXPECT_EQ(marmoset["Fields"][0]["Value"], "marmoset.pdf");
  EXPECT_EQ(marmoset["Fields"][1]["Value"], 7);
}

// The "_id" values of a local-documents table's log (docs/vector-format.md).
std::set<int32_t> stored_ids(const std::string& bytes) {
  std::set<int32_t> ids;
  size_t pos = 0;
  auto u32 = [&bytes](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  while (pos + 4 <= bytes.size()) {
    const uint32_t length = u32(pos);
    if (pos + 4 + length > bytes.size()) break;
    size_t at = pos + 8;                // after the length and the slot
    at += 4 + u32(at);                  // key
    const uint32_t fields = u32(at);
    at += 4;
    for (uint32_t f = 0; f < fields; ++f) {
      const uint32_t name_length = u32(at);
      const std::string name = bytes.substr(at + 4, name_length);
      at += 4 + name_length + 2;        // name, type code
      const uint32_t value_length = u32(at);
      if (name == "_id" && value_length == 4) ids.insert(static_cast<int32_t>(u32(at + 4)));
      at += 4 + value_length;
    }
    pos += 4 + length;
  }
  return ids;
}

// Item keys of the documents in a "/searchContext" answer.
std::vector<std::string> context_keys(const json& answer) {
  std::vector<std::string> keys;
  if (!answer.contains("Context") || !answer["Context"].is_array()) return keys;
  for (const auto& document : answer["Context"]) keys.push_back(document.value("Key", ""));
  return keys;
}

TEST(VectorRoutes, DocumentsJobPagesAreEmbeddedAndFused) {
  TempDir data;
  const std::string storage = data.path() + "/storage";
  write_file(storage + "/ALPHA001/.zotero-ft-cache", "Photonic lattice solitons\nlight pulses travel through photonic crystals\n");
  write_file(storage + "/BETA0002/.zotero-ft-cache", "Marmoset calls\nmarmosets take turns when calling\n");
  write_file(storage + "/GAMMA003/.zotero-ft-cache", "Glacier retreat\nice loss measured by satellites\n");
  TempDir root;
  ServiceOptions options = vector_service_options(root.path());
  options.env["HOME"] = data.path();
  auto service = std::make_unique<ServiceProcess>(options);
  EXPECT_EQ(post(*service, "/init", json{{"zotero_data_dir", data.path()}}.dump())["Code"], 200);
  service->wait_for_library_ready();

  // The query is one page's whole text: its vector scores 1 on that page.
  const std::string query = "Marmoset calls\nmarmosets take turns when calling\n";
  json answer;
  for (int i = 0; i < 600; ++i) {
    answer = post(*service, "/searchContext", json{{"query", query}, {"topn", 3}}.dump());
    if (!answer.contains("Message") && !context_keys(answer).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(answer["Code"], 200);
  EXPECT_FALSE(answer.contains("Message")) << answer.dump();
  EXPECT_TRUE(answer.contains("EmbeddingCost"));
  ASSERT_FALSE(context_keys(answer).empty()) << answer.dump();
  EXPECT_EQ(context_keys(answer)[0], "BETA0002");
  EXPECT_TRUE(std::filesystem::exists(root.path() + "/vectors/default/LumenFoldGeneral"));

  // The key filter narrows the full-text side.
  const json filtered = post(*service, "/searchContext",
                             json{{"query", "photonic"}, {"keys", "ALPHA001:GAMMA003"}}.dump());
  EXPECT_EQ(context_keys(filtered), std::vector<std::string>{"ALPHA001"}) << filtered.dump();

  // After a restart the vectors are still there (no new embedding needed).
  ASSERT_EQ(service->terminate(), 0);
  service.reset();
  ServiceProcess restarted(options);
  // Until the stored index is loaded an answer may hold only some pages
  // (the vector side names pages of segments already loaded).
  restarted.wait_for_library_ready();
  for (int i = 0; i < 600; ++i) {
    answer = post(restarted, "/searchContext", json{{"query", query}, {"topn", 3}}.dump());
    if (!answer.contains("Message") && !context_keys(answer).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(answer.contains("Message")) << answer.dump();
  ASSERT_FALSE(context_keys(answer).empty());
  EXPECT_EQ(context_keys(answer)[0], "BETA0002");

  // A page indexed after the restart gets the next index document id (3),
  // and its vector is stored under that id.
  write_file(storage + "/DELTA004/.zotero-ft-cache", "Volcanic ash\nash clouds over the north atlantic\n");
  EXPECT_EQ(post(restarted, "/init", json{{"zotero_data_dir", data.path()}}.dump())["Code"], 200);
  restarted.wait_for_library_ready();
  const std::string log = root.path() + "/vectors/default/LumenFoldGeneral/data/docs.log";
  std::set<int32_t> ids;
  for (int i = 0; i < 600 && ids.size() < 4; ++i) {
    ids = stored_ids(read_file(log));
    if (ids.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ids, (std::set<int32_t>{0, 1, 2, 3}));
}

TEST(VectorRoutes, EmbeddingServerEndsWithTheService) {
  TempDir root;
  ServiceOptions options = vector_service_options(root.path());
  const int embedding_port = std::stoi(*options.env["LUMENFOLD_EMBEDDING_PORT"]);
  auto service = std::make_unique<ServiceProcess>(options);
  // The server was installed into the root and answers on loopback.
  httplib::Client client("127.0.0.1", embedding_port);
  std::string reply;
  for (int i = 0; i < 200 && reply.empty(); ++i) {
    if (auto r = client.Post("/v1/embeddings", R"({"input": ["one text", ""]})", "application/json")) {
      reply = r->body;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_FALSE(reply.empty());
  const json body = json::parse(reply);
  ASSERT_EQ(body["embeddings"].size(), 2u);
  // As many numbers as the model says (512 for the learned encoder, 768
  // for the lexical embedder); the service pads them to the tables' 768.
  auto models = client.Get("/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(body["embeddings"][0].size(), json::parse(models->body)["data"][0]["dimensions"].get<size_t>());
  EXPECT_TRUE(std::filesystem::exists(root.path() + "/embeddings/embedding-server"));
  // SIGKILL leaves no chance to clean up: the server still goes.
  ::kill(service->pid(), SIGKILL);
  service->wait_exit(5000);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    httplib::Client probe("127.0.0.1", embedding_port);
    gone = !probe.Post("/v1/embeddings", R"({"input": ["x"]})", "application/json");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

TEST(VectorRoutes, ServiceWithoutEngineLibraryExits) {
  TempDir dir;
  // A copy of the executable with neither the library beside it nor in the root.
  const std::string exe = dir.path() + "/lumenfold-agent";
  std::filesystem::copy_file(LUMENFOLD_AGENT_EXE, exe);
  const std::string err = dir.path() + "/stderr.txt";
  const std::string port = std::to_string(free_tcp_port());
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* f = std::freopen(err.c_str(), "w", stderr);
    (void)f;
    ::setenv("QUIREWISE_ROOT_DIR", dir.path().c_str(), 1);
    ::unsetenv("LD_LIBRARY_PATH");
    ::execl(exe.c_str(), exe.c_str(), "--port", port.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(read_file(err).find("Error getting symbol 'InitV2': "), std::string::npos) << read_file(err);
}

}  // namespace

// A page deleted from the full-text index keeps its vector in the table, but
// no hybrid answer returns it.
TEST(VectorRoutes, DeletedPagesLeaveHybridAnswers) {
  TempDir root;
  ServiceProcess service(vector_service_options(root.path()));
  const std::string group = "zotero-group:5";
  const json items = json::array({json{{"key", "MARM"}, {"title", "Marmoset calls"}, {"abstractNote", "marmosets take turns when calling and listening to each other in the forest canopy at dawn and dusk"}},
                                  json{{"key", "GLAC"}, {"title", "Glacier retreat"}, {"abstractNote", "ice loss"}}});
  ASSERT_EQ(service.rpc_result("indexGroupData", {{"source", group}, {"items", items}}), (json{{"indexed", 2}}));
  // Both pages embedded: the vector side is part of every answer below.
  const std::string log = root.path() + "/vectors/default/LumenFoldGeneral/data/docs.log";
  for (int i = 0; i < 600 && stored_ids(read_file(log)).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(stored_ids(read_file(log)).size(), 2u);
  // The query is the page's whole text: its vector scores 1 on that page.
  const std::string query = "Marmoset calls\n\nmarmosets take turns when calling and listening to each other in the forest canopy at dawn and dusk";
  json answer;
  for (int i = 0; i < 600; ++i) {
    answer = post(service, "/searchContext", json{{"query", query}, {"topn", 3}}.dump());
    if (!answer.contains("Message") && !context_keys(answer).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(context_keys(answer).empty()) << answer.dump();
  ASSERT_EQ(context_keys(answer)[0], "MARM");

  ASSERT_EQ(service.rpc_result("syncGroupIndex", {{"source", group}, {"items", {json{{"key", "MARM"}, {"deleted", true}}}}}),
            (json{{"indexed", 0}, {"deleted", 1}}));
  answer = post(service, "/searchContext", json{{"query", query}, {"topn", 3}}.dump());
  EXPECT_EQ(answer["Code"], 200);
  EXPECT_FALSE(answer.contains("Message")) << answer.dump();
  std::cerr << "DBG " << answer.dump() << std::endl;
  for (const auto& key : context_keys(answer)) EXPECT_NE(key, "MARM") << answer.dump();
}
