// A Zotero library that changes between scans: item folders and local
// documents edited, deleted, re-added or left alone, and item metadata the
// plug-in sends anew. After each "/init" the library answers as it is now
// through "search", "searchPassages", "getContent" and "/ping", and a
// restart changes nothing of that.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/ingest/office_fixtures.h"
#include "tests/ingest/pdf_fixtures.h"
#include "tests/rpc/rpc_test_support.h"  // eventually (needs only the test support)
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One row of the check table: the change it covers, the id that search results carry for the
// source, a word to query, and whether that word must be found under that id after the last
// rescan.
struct Case {
  const char* change;
  std::string id;    // item key, or the folder name a document is listed under
  std::string word;  // a word of its text (or of its metadata)
  bool found;
};

// Words differ from row to row, so a row marked not found checks that old text or a removed source
// left the index.
const std::vector<Case> kCases = {
    {"item unchanged", "UNCHG001", "ukulele", true},
    {"item edited: new text", "EDIT0001", "eagle", true},
    {"item edited: old text", "EDIT0001", "elephant", false},
    {"item PDF replaced: new text", "PDFED001", "pangolin", true},
    {"item PDF replaced: old text", "PDFED001", "porcupine", false},
    {"item deleted", "DELE0001", "dolphin", false},
    {"item deleted, then back", "READ0001", "raccoon", true},
    {"item metadata: new tag", "META0001", "tagnewer", true},
    {"item metadata: old tag", "META0001", "tagolder", false},
    {"document unchanged", "doc-unchanged", "zeppelin", true},
    {"document edited: new text", "doc-edited", "hedgehog", true},
    {"document edited: old text", "doc-edited", "hamster", false},
    {"document deleted", "doc-deleted", "lobster", false},
    {"loose PDF deleted", "doc-pdf", "heliograph", false},
    {"document deleted, then back", "doc-back", "pelican", true},
};
// Sources left: UNCHG001, EDIT0001, PDFED001, READ0001, META0001,
// doc-unchanged, doc-edited, doc-back.
constexpr int kLiveSources = 8;

// Builds the item metadata sent in the "docs" array of "/init". Only the key and the single tag
// vary, so META0001 changes between the two bodies in its tag alone.
json item_meta(const std::string& key, const std::string& tag) {
  return {{"key", key},          {"title", "Mongoose field notes"},
          {"abstractNote", std::string(120, 'm')}, {"annotation", ""},
          {"creators", {"Okafor"}}, {"notes", json::array()},
          {"tags", {tag}},          {"collections", json::array()}};
}

void write_docx_words(const std::string& path, const std::string& words) {
  write_docx(path, word_paragraph({words}));
}

void write_item_pdf(const std::string& path, const std::string& words) {
  pdf_fixtures::write_pdf(path, {"", {}, {{words}}});
}

// The tests compare this count to numbers of sources. The first scan gives 11: six item folders
// plus five local documents.
int total_indexed(const ServiceProcess& service) {
  return json::parse(service.post("/ping", "")->body)["TotalIndexedDocs"].get<int>();
}

// Searches with k 50 and reports whether any result carries this id. A word found only under
// another id counts as not found.
bool search_finds(const ServiceProcess& service, const std::string& id, const std::string& word) {
  const json results = service.rpc_result(
      "search", {{"source", "zotero"}, {"targets", {"x"}}, {"query", word}, {"k", 50}})["results"];
  for (const auto& result : results)
    if (result["id"] == id) return true;
  return false;
}

// Runs "/init" and waits for its job (and the realtime seal) to end.
void rescan(const ServiceProcess& service, const json& body) {
  // An ASSERT failing here ends only this helper; the test goes on and its later checks fail
  // instead.
  ASSERT_EQ(json::parse(service.post("/init", body.dump())->body)["Code"], 200);
  service.wait_for_library_ready();
}

void check_library(const ServiceProcess& service) {
  // Polls until READ0001, the last source re-added, is searchable, so the fixed count and the
  // table checks run on the finished index.
  ASSERT_TRUE(eventually([&] { return search_finds(service, "READ0001", "raccoon"); }));
  // Eight sources remain: the first scan's 11 minus DELE0001, doc-deleted and doc-pdf.
  EXPECT_EQ(total_indexed(service), kLiveSources);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.change) + " " + c.id + " " + c.word);
    EXPECT_EQ(search_finds(service, c.id, c.word), c.found);
    // META0001's word lives in its tag, not in its page text, so its passages and content text are
    // not checked. Only search, the non-empty content and getItem below cover it.
    const bool metadata_only = c.id == "META0001";
    if (!metadata_only) {
      const json answer = service.rpc("searchPassages", {{"source", "zotero"}, {"docId", c.id}, {"query", c.word}});
      // An answer without "result" counts as no passages, so rows expected absent pass either way.
      const json passages = answer.contains("result") ? answer["result"]["passages"] : json::array();
      EXPECT_EQ(!passages.empty(), c.found) << answer.dump();
    }
    const json content = service.rpc("getContent", {{"source", "zotero"}, {"id", c.id}});
    // The whole result is dumped and searched for the word, so the check does not depend on how
    // getContent shapes its result.
    const std::string text = content.contains("result") ? content["result"].dump() : "";
    if (!metadata_only) { EXPECT_EQ(text.find(c.word) != std::string::npos, c.found) << content.dump(); }
    // For rows expected found, the content must not be empty; for META0001 this is the only
    // content check.
    if (c.found) { EXPECT_FALSE(text.empty()) << content.dump(); }
  }
  // The second "/init" sent the newer tag, so getItem must show it and no longer show the older
  // one.
  const json item = service.rpc_result("getItem", {{"source", "zotero"}, {"id", "META0001"}});
  EXPECT_NE(item.dump().find("tagnewer"), std::string::npos) << item.dump();
  EXPECT_EQ(item.dump().find("tagolder"), std::string::npos) << item.dump();
}

// The sequence is: index the library, change and delete sources, re-add two of them, then rescan
// with nothing changed. After that the service restarts on the same root and rescans once more,
// and the table must hold at each step.
TEST(LibraryChanges, RescansKeepSearchInStepWithTheLibraryAcrossARestart) {
  TempDir data;
  const std::string storage = data.path() + "/storage";
  write_file(storage + "/UNCHG001/.zotero-ft-cache", "ukulele lessons\n");
  write_file(storage + "/EDIT0001/.zotero-ft-cache", "elephant migration\n");
  write_item_pdf(storage + "/PDFED001/paper.pdf", "porcupine quills");
  write_file(storage + "/DELE0001/.zotero-ft-cache", "dolphin sonar\n");
  write_file(storage + "/READ0001/.zotero-ft-cache", "raccoon nights\n");
  write_file(storage + "/META0001/.zotero-ft-cache", "mongoose burrows\n");
  write_docx_words(storage + "/doc-unchanged/a.docx", "zeppelin hangar");
  write_docx_words(storage + "/doc-edited/b.docx", "hamster wheel");
  write_docx_words(storage + "/doc-deleted/c.docx", "lobster traps");
  write_item_pdf(storage + "/doc-pdf/loose.pdf", "heliograph report");
  write_docx_words(storage + "/doc-back/d.docx", "pelican beaks");

  TempDir root;
  ServiceOptions options;
  options.env["LUMENFOLD_REALTIME_SEARCH_MS"] = "100";
  options.env["LUMENFOLD_INDEX_WORKERS"] = "2";
  options.env["HOME"] = data.path();
  options.root_dir = root.path();
  const json first = {{"zotero_data_dir", data.path()}, {"docs", {item_meta("META0001", "tagolder")}}};
  const json second = {{"zotero_data_dir", data.path()}, {"docs", {item_meta("META0001", "tagnewer")}}};
  {
    ServiceProcess service(options);
    rescan(service, first);
    // Waits until the loose PDF is searchable before the count of 11 is checked.
    ASSERT_TRUE(eventually([&] { return search_finds(service, "doc-pdf", "heliograph"); }));
    EXPECT_EQ(total_indexed(service), 11);
    EXPECT_TRUE(search_finds(service, "META0001", "tagolder"));

    write_file(storage + "/EDIT0001/.zotero-ft-cache", "eagle nests, edited\n");
    write_item_pdf(storage + "/PDFED001/paper.pdf", "pangolin scales, a new version");
    fs::remove_all(storage + "/DELE0001");
    fs::remove_all(storage + "/READ0001");
    write_docx_words(storage + "/doc-edited/b.docx", "hedgehog spines, rewritten");
    fs::remove_all(storage + "/doc-deleted");
    fs::remove(storage + "/doc-pdf/loose.pdf");
    fs::remove_all(storage + "/doc-back");
    rescan(service, second);
    // READ0001 and doc-back are removed now and come back in the next step, so the eight live
    // sources drop to six.
    ASSERT_TRUE(eventually([&] { return total_indexed(service) == kLiveSources - 2; }));
    EXPECT_FALSE(search_finds(service, "READ0001", "raccoon"));

    // The same text as before the deletion is written back under the same ids; the table expects
    // raccoon and pelican found again.
    write_file(storage + "/READ0001/.zotero-ft-cache", "raccoon nights\n");
    write_docx_words(storage + "/doc-back/d.docx", "pelican beaks");
    rescan(service, second);
    check_library(service);
    // Nothing changed since: a scan adds and deletes nothing.
    rescan(service, second);
    check_library(service);
  }
  // A new service on the same root_dir must answer as before, before any "/init" arrives, and the
  // rescan after it must change nothing.
  ServiceProcess restarted(options);
  ASSERT_TRUE(eventually([&] { return total_indexed(restarted) == kLiveSources; }));
  check_library(restarted);
  rescan(restarted, second);
  check_library(restarted);
}

// "/init" naming another data folder: the index then holds that library
// alone, its item PDFs as well as its Office files and loose PDFs; a file
// whose content the new library also holds stays findable under it.
TEST(LibraryChanges, InitAtAnotherDataFolderMirrorsThatLibraryAlone) {
  // The old library has one item folder and three local files, four sources in all.
  TempDir old_library;
  const std::string old_storage = old_library.path() + "/storage";
  write_file(old_storage + "/OLDITEM1/.zotero-ft-cache", "walrus colonies\n");
  write_docx_words(old_storage + "/old-docs/w.docx", "narwhal tusks");
  write_item_pdf(old_storage + "/old-docs/loose.pdf", "quokka smiles");
  write_docx_words(old_storage + "/old-docs/shared.docx", "axolotl gills");
  TempDir new_library;
  const std::string new_storage = new_library.path() + "/storage";
  write_file(new_storage + "/NEWITEM1/.zotero-ft-cache", "ibis feathers\n");
  write_docx_words(new_storage + "/new-docs/n.docx", "okapi stripes");
  // Same text as the old shared.docx, under another folder; the word must stay findable after the
  // switch.
  write_docx_words(new_storage + "/copied/shared.docx", "axolotl gills");

  ServiceOptions options;
  options.env["LUMENFOLD_REALTIME_SEARCH_MS"] = "100";
  options.env["LUMENFOLD_INDEX_WORKERS"] = "2";
  ServiceProcess service(options);
  rescan(service, {{"zotero_data_dir", old_library.path()}});
  ASSERT_TRUE(eventually([&] { return search_finds(service, "old-docs", "quokka"); }));
  EXPECT_EQ(total_indexed(service), 4);

  rescan(service, {{"zotero_data_dir", new_library.path()}});
  // Three sources are expected: NEWITEM1, n.docx and the copied shared.docx. Nothing of the old
  // library remains.
  ASSERT_TRUE(eventually([&] { return total_indexed(service) == 3; })) << total_indexed(service);
  const std::pair<const char*, bool> words[] = {{"walrus", false}, {"narwhal", false}, {"quokka", false},
                                                {"ibis", true},    {"okapi", true},    {"axolotl", true}};
  for (const auto& [word, found] : words) {
    const json results = service.rpc_result(
        "search", {{"source", "zotero"}, {"targets", {"x"}}, {"query", word}, {"k", 50}})["results"];
    // Any result counts here, whatever its id.
    EXPECT_EQ(!results.empty(), found) << word << ": " << results.dump();
  }
}

}  // namespace
