// Group items that change after they were indexed: edited, deleted, dropped
// by a sync, removed with their group, re-added or unchanged, as the library
// answers through "search", "searchPassages", "getContent" and "/ping",
// before and after a restart.
#include "tests/rpc/rpc_test_support.h"

using nlohmann::json;

namespace {

const std::string kGroup = "zotero-group:7";
const std::string kGone = "zotero-group:8";

json item(const std::string& key, const std::string& title) { return json{{"key", key}, {"title", title}}; }

struct Case {
  const char* change;
  std::string key;
  std::string word;  // a word of the item's title
  bool found;
};

const std::vector<Case> kCases = {
    {"unchanged", "U", "ukulele", true},
    {"edited: the new title", "E", "eagle", true},
    {"edited: the old title", "E", "elephant", false},
    {"deleted", "D", "dolphin", false},
    {"dropped by sync", "S", "salmon", false},
    {"deleted, then sent again", "R", "raccoon", true},
    {"group removed", "G", "giraffe", false},
};

int total_indexed_docs(const ServiceProcess& service) {
  auto res = service.post("/ping", "");
  return res ? json::parse(res->body)["TotalIndexedDocs"].get<int>() : -1;
}

bool search_finds(const ServiceProcess& service, const std::string& key, const std::string& word) {
  json results = service.rpc_result(
      "search", {{"source", "zotero"}, {"targets", {"items"}}, {"query", word}, {"k", 50}})["results"];
  for (const auto& result : results)
    if (result["id"] == key) return true;
  return false;
}

void check_library(const ServiceProcess& service) {
  EXPECT_EQ(total_indexed_docs(service), 3);  // U, E, R
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.change) + " " + c.key + " " + c.word);
    EXPECT_EQ(search_finds(service, c.key, c.word), c.found);
    // A deleted item is unknown ("item_not_found"); an edited one has no
    // passage of its old title.
    json answer = service.rpc("searchPassages", {{"source", "zotero"}, {"docId", c.key}, {"query", c.word}});
    json passages = answer.contains("result") ? answer["result"]["passages"] : json::array();
    EXPECT_EQ(!passages.empty(), c.found) << answer.dump();
    json content = service.rpc("getContent", {{"source", "zotero"}, {"id", c.key}});
    const bool hasContent = content.contains("result");
    // An edited item is found, with its new title only.
    EXPECT_EQ(hasContent, c.key != "D" && c.key != "S" && c.key != "G") << content.dump();
    if (hasContent) { EXPECT_EQ(content.dump().find(c.word) != std::string::npos, c.found) << content.dump(); }
  }
}

}  // namespace

TEST(GroupChanges, EditsAndDeletionsReachEveryAnswerAcrossARestart) {
  TempDir root;
  ServiceOptions options = fast_seal_options();
  options.root_dir = root.path();
  {
    ServiceProcess service(options);
    json first = json::array({item("U", "ukulele"), item("E", "elephant"), item("D", "dolphin"),
                              item("S", "salmon"), item("R", "raccoon")});
    EXPECT_EQ(service.rpc_result("indexGroupData", {{"source", kGroup}, {"items", first}}), (json{{"indexed", 5}}));
    EXPECT_EQ(service.rpc_result("indexGroupData", {{"source", kGone}, {"items", {item("G", "giraffe")}}}),
              (json{{"indexed", 1}}));
    ASSERT_TRUE(eventually([&] { return search_finds(service, "G", "giraffe"); }));
    EXPECT_EQ(total_indexed_docs(service), 6);

    // Unchanged items count as before (not indexed again); an edit counts.
    json second = json::array({item("U", "ukulele"), item("E", "eagle"), json{{"key", "D"}, {"deleted", true}},
                               json{{"key", "R"}, {"deleted", true}}});
    EXPECT_EQ(service.rpc_result("indexGroupData", {{"source", kGroup}, {"items", second}}), (json{{"indexed", 1}}));
    json sync = json::array({json{{"key", "S"}, {"deleted", true}}, item("R", "raccoon")});
    EXPECT_EQ(service.rpc_result("syncGroupIndex", {{"source", kGroup}, {"items", sync}}),
              (json{{"indexed", 1}, {"deleted", 1}}));
    EXPECT_EQ(service.rpc_result("deleteGroupIndex", {{"source", kGone}}), (json{{"deleted", true}}));
    ASSERT_TRUE(eventually([&] { return search_finds(service, "E", "eagle") && search_finds(service, "R", "raccoon"); }));
    check_library(service);
  }
  ServiceProcess restarted(options);
  ASSERT_TRUE(eventually([&] { return total_indexed_docs(restarted) == 3 && search_finds(restarted, "U", "ukulele"); }));
  check_library(restarted);
}
