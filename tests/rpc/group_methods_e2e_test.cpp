// Group libraries over POST /rpc: pushing batches into the group store,
// browsing them, group citations and passages, deletion, and the store's
// safety (file names, concurrent batches).
#include <filesystem>
#include <thread>

#include "tests/rpc/rpc_test_support.h"

using nlohmann::json;

namespace {

// The one group every GroupMethods test reads; the suite indexes it once and no test in the suite
// changes it, so the tests can run in any order.
const std::string kGroup = "zotero-group:42";

// Three records chosen to hit edge cases. A1 has creators of three shapes (first and last name, a
// bare "name", and the non-object 7) plus one annotation. N1 is a child note of A1 whose HTML
// holds two-byte characters. A2 has a plain-string creator, two collections and an explicit false
// "deleted".
json group_corpus() {
  return json::array({
      json{{"key", "A1"},
           {"itemType", "journalArticle"},
           {"title", "Neural networks for protein folding"},
           {"abstractNote", "We fold proteins with deep neural nets."},
           {"date", "2019-05-01"},
           {"creators", json::array({json{{"firstName", "Ann"}, {"lastName", "Smith"}}, json{{"name", "ACM"}}, 7})},
           {"tags", json::array({"ml", "bio"})},
           {"collections", json::array({"C1"})},
           {"annotation", json{{"text", "key finding"}, {"comment", "check"}, {"page", 3}}}},
      json{{"key", "N1"},
           {"itemType", "note"},
           {"noteHtml", "<p>Remember the NEURAL baseline \xC3\xA9t\xC3\xA9</p>"},
           {"parentKey", "A1"},
           {"tags", json::array({"todo"})}},
      json{{"key", "A2"},
           {"title", "Gradient descent revisited"},
           {"creators", json::array({"Bo Chen"})},
           {"tags", json::array({"ml"})},
           {"collections", json::array({"C1", "C2"})},
           {"deleted", false}},
  });
}

// One service process is shared by every test in the suite, so each test sees the corpus exactly
// as SetUpTestSuite indexed it.
class GroupMethods : public ::testing::Test {
 protected:
  // Starts the shared service and pushes the corpus. "indexed" is 3 because all three keys are new
  // to an empty store.
  static void SetUpTestSuite() {
    service_ = new ServiceProcess(fast_seal_options());
    json result = service_->rpc_result("indexGroupData", {{"source", kGroup}, {"items", group_corpus()}});
    ASSERT_EQ(result, (json{{"indexed", 3}}));
  }
  // Frees the service created in SetUpTestSuite once the suite's last test has run.
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static ServiceProcess* service_;
};
ServiceProcess* GroupMethods::service_ = nullptr;

// Each case pairs a method and params with the error name and message that rpc_failure should
// extract.
TEST_F(GroupMethods, ValidationMessages) {
  struct Case {
    const char* method;
    json params;
    const char* name;
    std::string message;
  };
  // A json copy of kGroup, so it nests directly inside the params initializer lists below.
  const json g = kGroup;
  // Source checks are case-sensitive ("Zotero" is unknown), and an empty group id is unknown too.
  // Not-found messages for a group append "in zotero-group:42", while the plain zotero source
  // omits it. A numeric source gets the same message as a missing one.
  const std::vector<Case> cases = {
      {"getItem", json::object(), "invalid_params", "params.source (string) is required"},
      {"getItem", {{"source", "Zotero"}}, "source_unknown", "unknown source \"Zotero\""},
      {"getItem", {{"source", "zotero-group:"}}, "source_unknown", "unknown source \"zotero-group:\""},
      {"getItem", {{"source", g}}, "invalid_params", "params.id (non-empty string) is required"},
      {"getItem", {{"source", g}, {"id", "ZZ"}}, "item_not_found", "unknown item \"ZZ\" in zotero-group:42"},
      {"getItem", {{"source", "zotero"}, {"id", "ZZ"}}, "item_not_found", "unknown item \"ZZ\""},
      {"getNotes", {{"source", g}, {"id", ""}}, "invalid_params", "params.id (non-empty string) is required"},
      {"getStandaloneNote", {{"source", g}, {"id", "N1"}}, "item_not_found",
       "standalone notes are not indexed by this core"},
      {"getContent", {{"source", g}, {"id", "A1"}}, "no_attachment", "no readable content for \"A1\""},
      {"getContent", {{"source", g}, {"id", "ZZ"}}, "item_not_found", "unknown item \"ZZ\" in zotero-group:42"},
      {"getContent", {{"source", "zotero"}, {"id", "ZZ"}}, "item_not_found", "unknown item \"ZZ\""},
      {"listCollectionItems", {{"source", g}}, "invalid_params", "params.containerId (non-empty string) is required"},
      {"getCitation", {{"source", g}, {"id", "A1"}}, "invalid_params",
       "params.format (bibtex | csljson | formatted) is required"},
      {"getCitation", {{"source", g}, {"id", "A1"}, {"format", "BibTeX"}}, "invalid_params",
       "params.format must be bibtex, csljson or formatted"},
      {"getCitation", {{"source", g}, {"id", "ZZ"}, {"format", "bibtex"}}, "item_not_found",
       "unknown item \"ZZ\" in zotero-group:42"},
      {"search", {{"source", g}, {"targets", json::array()}, {"query", "x"}}, "invalid_params",
       "params.targets (non-empty array) is required"},
      {"search", {{"source", g}, {"targets", {"items"}}}, "invalid_params",
       "params.query (non-empty string) is required"},
      {"searchPassages", {{"source", g}, {"docId", "A1"}}, "invalid_params",
       "params.query (non-empty string) is required"},
      {"searchPassages", {{"source", g}, {"docId", "ZZ"}, {"query", "x"}}, "item_not_found",
       "unknown docId \"ZZ\" in zotero-group:42"},
      {"searchPassages", {{"source", "zotero"}, {"docId", "ZZ"}, {"query", "x"}}, "item_not_found",
       "unknown docId \"ZZ\""},
      {"batchSearchPassages", {{"source", g}, {"query", "x"}}, "invalid_params",
       "params.docIds (non-empty array) is required"},
      {"batchSearchPassages", {{"source", g}, {"docIds", {"A1"}}}, "invalid_params",
       "params.query (non-empty string) is required"},
      {"indexGroupData", {{"source", "zotero"}, {"items", json::array()}}, "invalid_params",
       "indexGroupData/syncGroupIndex apply to zotero-group sources only"},
      {"syncGroupIndex", {{"source", g}}, "invalid_params", "params.items (array) is required"},
      {"deleteGroupIndex", {{"source", "zotero"}}, "invalid_params",
       "deleteGroupIndex applies to zotero-group sources only"},
      {"updateIndex", {{"source", 5}}, "invalid_params", "params.source (string) is required"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the method and params, so a failing row of the table can be told
    // apart.
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    EXPECT_EQ(rpc_failure(*service_, c.method, c.params), std::make_pair(std::string(c.name), c.message));
  }
}

// listSources puts plain zotero first and the group second, and the group reports itself
// read-only. The counts come from the corpus: 3 items (the note included), A1's single annotation,
// and N1 as the only note.
TEST_F(GroupMethods, SourcesStatsAndStatus) {
  json health = service_->rpc_result("health", json::object());
  EXPECT_EQ(health["status"], "ok");
  EXPECT_EQ(health["version"], "4.0.0");
  EXPECT_TRUE(health["uptimeSec"].is_number_integer());

  json sources = service_->rpc_result("listSources", json::object())["sources"];
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0]["name"], "zotero");
  EXPECT_EQ(sources[1], (json{{"name", kGroup},
                              {"displayName", kGroup},
                              {"type", "zotero-group"},
                              {"status", "ready"},
                              {"writable", false},
                              {"targets", {"items", "annotations", "notes"}},
                              {"capabilities", {"search", "browse"}}}));

  // indexDocs and indexSizeBytes are null for a group source rather than numbers.
  EXPECT_EQ(service_->rpc_result("getStats", {{"source", kGroup}}),
            (json{{"source", kGroup}, {"items", 3}, {"annotations", 1}, {"notes", 1},
                  {"indexDocs", nullptr}, {"indexSizeBytes", nullptr}}));
  EXPECT_EQ(service_->rpc_result("indexStatus", {{"source", kGroup}}),
            (json{{"source", kGroup}, {"status", "ready"}, {"docs", 3}, {"message", nullptr}}));
  // A group with no store reports "missing", with null docs instead of zero.
  EXPECT_EQ(service_->rpc_result("indexStatus", {{"source", "zotero-group:7"}}),
            (json{{"source", "zotero-group:7"}, {"status", "missing"}, {"docs", nullptr}, {"message", nullptr}}));
  // updateIndex on an unchanged group updates nothing.
  EXPECT_EQ(service_->rpc_result("updateIndex", {{"source", kGroup}}), (json{{"updated", 0}}));
  EXPECT_EQ(service_->rpc_result("listSavedSearches", json::object()), (json{{"searches", json::array()}}));
  EXPECT_EQ(service_->rpc_result("listStandaloneNotes", json::object()), (json{{"notes", json::array()}}));
}

// getItem derives year 2019 from the date "2019-05-01". It returns null for absent url and doi and
// an empty object for extra, and passes creators through exactly as stored, the stray 7 included.
TEST_F(GroupMethods, BrowsingOneGroup) {
  EXPECT_EQ(service_->rpc_result("getItem", {{"source", kGroup}, {"id", "A1"}}),
            (json{{"id", "A1"},
                  {"itemType", "journalArticle"},
                  {"title", "Neural networks for protein folding"},
                  {"abstractNote", "We fold proteins with deep neural nets."},
                  {"creators", group_corpus()[0]["creators"]},
                  {"date", "2019-05-01"},
                  {"year", 2019},
                  {"tags", {"ml", "bio"}},
                  {"collections", {"C1"}},
                  {"url", nullptr},
                  {"doi", nullptr},
                  {"extra", json::object()}}));
  // A note has no title or date, so its title and year are null and its creators list is empty.
  json note_item = service_->rpc_result("getItem", {{"source", kGroup}, {"id", "N1"}});
  EXPECT_EQ(note_item["title"], nullptr);
  EXPECT_EQ(note_item["year"], nullptr);
  EXPECT_EQ(note_item["creators"], json::array());

  // An annotation's id is the item key plus "::annotation"; its type is "highlight" and its color
  // is null when none was sent. A2 has no annotation, so its list is empty.
  EXPECT_EQ(service_->rpc_result("getAnnotations", {{"source", kGroup}, {"id", "A1"}})["annotations"],
            (json::array({json{{"id", "A1::annotation"}, {"text", "key finding"}, {"comment", "check"},
                               {"color", nullptr}, {"page", 3}, {"type", "highlight"}}})));
  EXPECT_EQ(service_->rpc_result("getAnnotations", {{"source", kGroup}, {"id", "A2"}})["annotations"], json::array());
  // Asking getNotes for the note's own key returns that note, with id "N1::note:0". Its text
  // equals its HTML, markup included.
  json notes = service_->rpc_result("getNotes", {{"source", kGroup}, {"id", "N1"}})["notes"];
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["id"], "N1::note:0");
  const std::string note = "<p>Remember the NEURAL baseline \xC3\xA9t\xC3\xA9</p>";  // the item's noteHtml
  EXPECT_EQ(notes[0]["html"], note);
  EXPECT_EQ(notes[0]["text"], note);

  // Collections are built from the items' collection arrays. C1 is used by A1 and A2, so numItems
  // is 2; C2 only by A2, so 1. Each name repeats its id, and there is no nesting, so asking for
  // children of C1 yields none.
  EXPECT_EQ(service_->rpc_result("listCollections", {{"source", kGroup}})["collections"],
            (json::array({json{{"id", "C1"}, {"name", "C1"}, {"numItems", 2}, {"hasChildren", false}, {"parentId", nullptr}},
                          json{{"id", "C2"}, {"name", "C2"}, {"numItems", 1}, {"hasChildren", false}, {"parentId", nullptr}}})));
  EXPECT_EQ(service_->rpc_result("listCollections", {{"source", kGroup}, {"parentId", "C1"}})["collections"],
            json::array());
  // Items come back in corpus order. The first has relevance 1.0 and the second 0.95, and authors
  // repeat the stored creators.
  json items = service_->rpc_result("listCollectionItems", {{"source", kGroup}, {"containerId", "C1"}})["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (json{{"id", "A1"}, {"type", "item"}, {"relevance", 1.0}, {"title", "Neural networks for protein folding"},
                            {"authors", group_corpus()[0]["creators"]}, {"itemType", "journalArticle"}}));
  EXPECT_EQ(items[1]["id"], "A2");
  EXPECT_EQ(items[1]["relevance"], 0.95);
  EXPECT_EQ(service_->rpc_result("listTags", {{"source", kGroup}})["tags"],
            (json::array({json{{"tag", "ml"}, {"count", 2}}, json{{"tag", "bio"}, {"count", 1}},
                          json{{"tag", "todo"}, {"count", 1}}})));
}

// A negative offset is treated as 0, and with no limit the whole note is returned with a null
// nextOffset. totalLength counts bytes, not characters.
TEST_F(GroupMethods, NoteContentPagesByBytesOnCharacterBoundaries) {
  const std::string note = "<p>Remember the NEURAL baseline \xC3\xA9t\xC3\xA9</p>";
  json whole = service_->rpc_result("getContent", {{"source", kGroup}, {"id", "N1"}, {"offset", -5}});
  EXPECT_EQ(whole, (json{{"kind", "note"}, {"totalLength", note.size()}, {"noteType", "child"}, {"parentId", "A1"},
                         {"tags", {"todo"}}, {"createdAt", nullptr}, {"text", note}, {"offset", 0},
                         {"nextOffset", nullptr}}));
  // effective_offset is the offset the service reports after adjusting it, and next is the
  // expected nextOffset (null at the end).
  struct Case {
    json offset, limit;
    std::string text;
    json effective_offset, next;
  };
  // Index of the first byte of the first two-byte character, used to place offsets and limits
  // inside it.
  const size_t e1 = note.find('\xC3');  // first byte of the first "é"
  // Offset 3 with limit 8 returns bytes 3 to 10, "Remember", and next is 3+8=11. Starting at e1+1
  // moves back to e1 and returns 3 bytes, so next is e1+3. A limit of 1 at e1 widens to the whole
  // 2-byte character. Offset e1-1 with limit 2 would end inside the character, so it returns 1
  // byte and next is e1. String values are ignored, giving offset 0 and the whole note.
  const std::vector<Case> cases = {
      {3, 8, "Remember", 3, 11},
      {3, 500, note.substr(3), 3, nullptr},
      {note.size(), 4, "", note.size(), nullptr},
      {e1 + 1, 3, note.substr(e1, 3), e1, e1 + 3},   // starts inside "é": moved back
      {e1, 1, note.substr(e1, 2), e1, e1 + 2},       // a limit inside "é" still returns it
      {e1 - 1, 2, note.substr(e1 - 1, 1), e1 - 1, e1},  // the end inside "é" moves back
      {"4", "3", note, 0, nullptr},                   // non-integers keep the defaults
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset.dump() + "/" + c.limit.dump());
    json got = service_->rpc_result("getContent", {{"source", kGroup}, {"id", "N1"}, {"offset", c.offset}, {"limit", c.limit}});
    EXPECT_EQ(got["text"], c.text);
    EXPECT_EQ(got["offset"], c.effective_offset);
    EXPECT_EQ(got["nextOffset"], c.next);
  }
}

// BibTeX ignores a non-string style and reports it as null. It joins A1's authors as "Smith and
// ACM", using the last name or the bare name and skipping the 7, and maps journalArticle to
// @article.
TEST_F(GroupMethods, GroupCitationsAndPassages) {
  json bib = service_->rpc_result("getCitation", {{"source", kGroup}, {"id", "A1"}, {"format", "bibtex"}, {"style", 5}});
  EXPECT_EQ(bib, (json{{"format", "bibtex"}, {"style", nullptr},
                       {"citation", "@article{A1,\n  author = {Smith and ACM},\n  title = {Neural networks for protein "
                                    "folding},\n  year = {2019},\n}\n"}}));
  // A2 has no date, so the formatted citation shows "(n.d.)".
  json formatted = service_->rpc_result("getCitation", {{"source", kGroup}, {"id", "A2"}, {"format", "formatted"}, {"style", "apa"}});
  EXPECT_EQ(formatted, (json{{"format", "formatted"}, {"style", "apa"}, {"citation", "Bo Chen (n.d.). Gradient descent revisited."}}));
  // A2 has no itemType yet becomes "article-journal" in CSL JSON, and its plain-string creator
  // becomes a "literal" author.
  json csl = service_->rpc_result("getCitation", {{"source", kGroup}, {"id", "A2"}, {"format", "csljson"}})["citation"];
  EXPECT_EQ(csl, (json{{"id", "A2"}, {"type", "article-journal"}, {"title", "Gradient descent revisited"},
                       {"author", {{{"literal", "Bo Chen"}}}}}));

  // Matching ignores case, since "neural BASELINE" finds "NEURAL baseline". A note yields its
  // whole HTML as one passage with a null page and score 1.0.
  EXPECT_EQ(service_->rpc_result("searchPassages", {{"source", kGroup}, {"docId", "N1"}, {"query", "neural BASELINE"}}),
            (json{{"passages", {{{"text", group_corpus()[1]["noteHtml"]}, {"page", nullptr}, {"score", 1.0}}}}}));
  EXPECT_EQ(service_->rpc_result("searchPassages", {{"source", kGroup}, {"docId", "A2"}, {"query", "neural"}}),
            (json{{"passages", json::array()}}));
  // The non-string docId 5 is dropped, leaving two entries. The unknown "ZZ" gets an empty passage
  // list instead of failing the batch, and A1's first passage is its abstract.
  json batch = service_->rpc_result("batchSearchPassages",
                                    {{"source", kGroup}, {"docIds", {"A1", 5, "ZZ"}}, {"query", "PROTEIN"}})["docs"];
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["passages"][0]["text"], "We fold proteins with deep neural nets.");
  EXPECT_EQ(batch[1], (json{{"docId", "ZZ"}, {"passages", json::array()}}));
}

// The plain zotero source reports "unavailable" in this service, both before any group exists and
// after the group is deleted.
TEST(GroupStore, SyncDeletesEmptyBatchesAndDeleteGroup) {
  ServiceProcess service(fast_seal_options());
  const std::string group = "zotero-group:9";
  EXPECT_EQ(service.rpc_result("listSources", json::object())["sources"][0]["status"], "unavailable");

  // Even an empty batch writes the store file and makes the group appear as a second source.
  EXPECT_EQ(service.rpc_result("indexGroupData", {{"source", group}, {"items", json::array()}}), (json{{"indexed", 0}}));
  EXPECT_EQ(read_file(service.root() + "/quirewise-groups/" + group + ".json"), "{\"items\":[]}");
  EXPECT_EQ(service.rpc_result("listSources", json::object())["sources"].size(), 2u);
  // A store file with an empty group name is not listed, so the count stays at 2.
  write_file(service.root() + "/quirewise-groups/.json", "{}");
  EXPECT_EQ(service.rpc_result("listSources", json::object())["sources"].size(), 2u);

  // The record without a key is skipped. S, whose "deleted" is the string "yes", is stored and
  // counted, so B, A and S give indexed 3.
  json batch = json::array({json{{"key", "B"}, {"title", "beta"}}, json{{"key", "A"}, {"title", "alpha"}},
                            json{{"title", "no key"}}, json{{"key", "S"}, {"title", "s"}, {"deleted", "yes"}}});
  EXPECT_EQ(service.rpc_result("syncGroupIndex", {{"source", group}, {"items", batch}}), (json{{"indexed", 3}, {"deleted", 0}}));
  // Deleting B (stored) and X (never stored) both count, giving deleted 2. New C and retitled A
  // give indexed 2.
  json again = json::array({json{{"key", "B"}, {"deleted", true}}, json{{"key", "X"}, {"deleted", true}},
                            json{{"key", "C"}, {"title", "gamma"}}, json{{"key", "A"}, {"title", "alpha 2"}}});
  // "A" changed its title: its page is replaced and it counts as indexed.
  EXPECT_EQ(service.rpc_result("syncGroupIndex", {{"source", group}, {"items", again}}), (json{{"indexed", 2}, {"deleted", 2}}));
  // The rewritten file holds A, C and S in that order, with B gone and A carrying its new title.
  json stored = json::parse(read_file(service.root() + "/quirewise-groups/" + group + ".json"))["items"];
  std::vector<std::string> keys;
  for (const auto& item : stored) keys.push_back(item["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "C", "S"}));
  EXPECT_EQ(stored[0]["title"], "alpha 2");
  EXPECT_EQ(rpc_failure(service, "getItem", {{"source", group}, {"id", "B"}}).first, "item_not_found");
  // A "deleted" that is not a boolean fails the listing, as it always has.
  EXPECT_EQ(rpc_failure(service, "listCollectionItems", {{"source", group}, {"containerId", "x"}}).first, "core_error");
  // getStats also fails because of S's non-boolean "deleted".
  EXPECT_EQ(rpc_failure(service, "getStats", {{"source", group}}).first, "core_error");

  // The library follows the group: a deleted item leaves it, an edited one
  // shows its new title, and removing the group removes its items.
  ASSERT_TRUE(eventually([&] { return !service.rpc("getItem", {{"source", "zotero"}, {"id", "C"}}).contains("error"); }));
  EXPECT_EQ(rpc_failure(service, "getItem", {{"source", "zotero"}, {"id", "B"}}).first, "item_not_found");
  ASSERT_TRUE(eventually([&] {
    return service.rpc_result("getItem", {{"source", "zotero"}, {"id", "A"}})["title"] == "alpha 2";
  }));
  // deleteGroupIndex answers true even for a group that never existed.
  EXPECT_EQ(service.rpc_result("deleteGroupIndex", {{"source", group}}), (json{{"deleted", true}}));
  EXPECT_EQ(service.rpc_result("deleteGroupIndex", {{"source", "zotero-group:never"}}), (json{{"deleted", true}}));
  EXPECT_EQ(service.rpc_result("indexStatus", {{"source", group}})["status"], "missing");
  EXPECT_EQ(rpc_failure(service, "getItem", {{"source", "zotero"}, {"id", "A"}}).first, "item_not_found");
  EXPECT_EQ(service.rpc_result("listSources", json::object())["sources"][0]["status"], "unavailable");
}

// The store file is written behind the service's back. getStats counts object records that are not
// deleted: 1 for the first content (the 7 and the deleted "b" are left out) and 0 for unparsable
// text or non-array items. The duplicate "a" records count separately, giving 3.
TEST(GroupStore, StoreFilesAreReadAsTheyAreOnDisk) {
  ServiceProcess service;
  const std::string group = "zotero-group:h";
  const std::string path = service.root() + "/quirewise-groups/" + group + ".json";
  // Each content differs in size from the one before, so a rewrite is seen
  // even within one file-time tick.
  const std::vector<std::pair<std::string, int>> cases = {
      {"{\"items\":[{\"key\":\"a\"},{\"key\":\"b\",\"deleted\":true},7]}", 1},
      {"not json at all", 0},
      {"{\"items\":5}", 0},
      {"{\"items\":[{\"key\":\"a\"},{\"key\":\"a\",\"title\":\"second\"},{\"key\":\"c\"}]}", 3},
  };
  // Each pass rewrites the file, then reads the count straight back.
  for (const auto& [content, items] : cases) {
    SCOPED_TRACE(content);
    write_file(path, content);
    EXPECT_EQ(service.rpc_result("getStats", {{"source", group}})["items"], items);
  }
  // The first non-deleted record of a key wins.
  EXPECT_EQ(service.rpc_result("getItem", {{"source", group}, {"id", "a"}})["title"], nullptr);
}

// Sources with "..", a slash, a backslash or 201 characters are refused as unknown. The message
// quotes only the first 200 bytes followed by "...".
TEST(GroupStore, SourcesThatWouldLeaveTheStoreDirectoryAreRefused) {
  ServiceProcess service;
  for (const std::string& source : std::vector<std::string>{"zotero-group:../escape", "zotero-group:..", "zotero-group:a/b", "zotero-group:a\\b",
                                   "zotero-group:" + std::string(201, 'x')}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(rpc_failure(service, "indexGroupData", {{"source", source}, {"items", json::array()}}),
              // Error texts quote at most 200 bytes of the input.
              std::make_pair(std::string("source_unknown"),
                             "unknown source \"" + (source.size() > 200 ? source.substr(0, 200) + "..." : source) + "\""));
  }
  // Refusal happens before any write: nothing lands outside the store, and the store directory is
  // never created.
  EXPECT_FALSE(std::filesystem::exists(service.root() + "/escape.json"));
  EXPECT_FALSE(std::filesystem::exists(service.root() + "/quirewise-groups"));
}

// Four threads each send five single-item batches with distinct keys to the same store file. All
// 20 keys must survive, so no batch may overwrite another's items.
TEST(GroupStore, ConcurrentBatchesForOneGroupKeepEveryItem) {
  ServiceProcess service;
  const std::string group = "zotero-group:c";
  constexpr int kThreads = 4, kBatches = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, so each thread builds its own key prefix.
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        json items = json::array({json{{"key", "k" + std::to_string(t) + "_" + std::to_string(b)}, {"title", "x"}}});
        // Each call's result is ignored; the final docs count checks the combined outcome.
        service.rpc("syncGroupIndex", {{"source", group}, {"items", items}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The count is read only after every thread has joined.
  EXPECT_EQ(service.rpc_result("indexStatus", {{"source", group}})["docs"], kThreads * kBatches);
}

}  // namespace
