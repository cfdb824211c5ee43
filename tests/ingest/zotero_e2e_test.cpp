// The whole road of a Zotero library into the running service: POST "/init"
// with a data directory written by the test and the plug-in's item metadata,
// "indexStatus" until the job has ended, then search and browse the items.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/ingest/pdf_fixtures.h"
#include "tests/ingest/office_fixtures.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

// Writes a small library: an item with PDF and cache (indexed from the PDF),
// a cache item without PDF, an item PDF without cache, a PDF
// outside item folders, Word and PowerPoint files, and files to be skipped.
void write_library(const std::string& data_dir) {
  const std::string storage = data_dir + "/storage";
  write_file(storage + "/CACHE0A1/.zotero-ft-cache", "cache text ignored beside a readable pdf\n");
  pdf_fixtures::write_pdf(storage + "/CACHE0A1/paper.pdf",
                          {"", {}, {{"Marmoset Vocal Turn-Taking", "marmosets take turns calling"}}});
  write_file(storage + "/CACHE0B2/.zotero-ft-cache", "\n\nGlacier Retreat Atlas\nice loss measured\n");
  pdf_fixtures::write_pdf(storage + "/PDFONLY3/paper.pdf",
                          pdf_fixtures::make_paper({"Photonic Lattice", "Solitons"}, 2, -1, -1));
  pdf_fixtures::write_pdf(storage + "/loose/Report.PDF", {"", {}, {{"quarterly heliograph report"}}});
  write_docx(storage + "/misc/minutes.docx", word_paragraph({"zeppelin hangar minutes"}));
  write_zip(storage + "/misc/Deck.PPTX", {{"ppt/slides/slide1.xml", slide_xml({"walrus migration deck"})}});
  write_file(storage + "/misc/notes.txt", "plain text is not indexed");
  write_file(storage + "/misc/table.xlsx", "spreadsheets are not indexed");
  write_file(storage + "/project/.git/HEAD", "ref");
  pdf_fixtures::write_pdf(storage + "/project/inside.pdf", {"", {}, {{"project file"}}});
}

json search(const ServiceProcess& service, const std::string& query) {
  // Pages become searchable at the next realtime seal: poll a little.
  json results;
  for (int i = 0; i < 100; ++i) {
    results = service.rpc_result("search", {{"source", "zotero"}, {"targets", {"x"}}, {"query", query}})["results"];
    if (!results.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return results;
}

int total_indexed(const ServiceProcess& service) {
  return json::parse(service.post("/ping", "")->body)["TotalIndexedDocs"].get<int>();
}

// A service over the library at `data_dir` with its root at `root_dir`:
// quick realtime seals, two PDF workers.
ServiceOptions library_service_options(const std::string& data_dir, const std::string& root_dir) {
  ServiceOptions options;
  options.env["LUMENFOLD_REALTIME_SEARCH_MS"] = "100";
  options.env["LUMENFOLD_INDEX_WORKERS"] = "2";
  options.env["HOME"] = data_dir;
  options.root_dir = root_dir;
  return options;
}

TEST(ZoteroEndToEnd, InitIndexesTheLibraryOnce) {
  TempDir data;
  write_library(data.path());
  TempDir root;
  const ServiceOptions options = library_service_options(data.path(), root.path());
  auto owned = std::make_unique<ServiceProcess>(options);
  const ServiceProcess& service = *owned;

  const json bad = json::parse(service.post("/init", "{not json")->body);
  EXPECT_EQ(bad["Code"], 402);
  EXPECT_NE(bad["Message"].get<std::string>().find("parse error"), std::string::npos);

  const json docs = json::array({{{"key", "CACHE0A1"},
                                  {"title", "Turn-taking in marmosets"},
                                  {"abstractNote", std::string(120, 'a')},
                                  {"annotation", ""},
                                  {"creators", {"Takahashi"}},
                                  {"notes", json::array()},
                                  {"tags", {"primates"}},
                                  {"collections", {"Field work"}}},
                                 {{"key", "PDFONLY3"},
                                  {"title", "Photonic lattices"},
                                  {"abstractNote", "short"},
                                  {"annotation", ""},
                                  {"creators", {"Segev"}},
                                  {"notes", json::array()},
                                  {"tags", json::array()},
                                  {"collections", json::array()}}});
  const json body = {{"zotero_data_dir", data.path()}, {"docs", docs}};
  const json answer = json::parse(service.post("/init", body.dump())->body);
  EXPECT_EQ(answer, json({{"Code", 200}, {"Message", "Success!"}}));

  const json status = service.wait_for_library_ready();
  // Three items, the loose PDF, the Word and the
  // PowerPoint file; the project folder and the plain files are skipped.
  EXPECT_EQ(status["docs"], 6);
  EXPECT_EQ(total_indexed(service), 6);

  const json marmosets = search(service, "marmosets");
  ASSERT_EQ(marmosets.size(), 1u) << marmosets.dump();
  EXPECT_EQ(marmosets[0]["id"], "CACHE0A1");
  EXPECT_EQ(marmosets[0]["authors"], json({"Takahashi"}));
  for (const char* query : {"glacier", "photonic", "heliograph", "zeppelin", "walrus"}) {
    EXPECT_EQ(search(service, query).size(), 1u) << query;
  }
  for (const char* query : {"spreadsheets", "ignored"}) {
    EXPECT_TRUE(service.rpc_result("search", {{"source", "zotero"}, {"targets", {"x"}}, {"query", query}})
                    ["results"].empty()) << query;
  }
  // Searching by a tag the plug-in sent finds the item too.
  EXPECT_EQ(search(service, "primates").size(), 1u);

  const json item = service.rpc_result("getItem", {{"source", "zotero"}, {"id", "CACHE0A1"}});
  EXPECT_NE(item.dump().find("primates"), std::string::npos) << item.dump();
  // A short abstract is replaced by the item's first page, read by the job.
  const json photonic = service.rpc_result("getItem", {{"source", "zotero"}, {"id", "PDFONLY3"}});
  EXPECT_NE(photonic.dump().find("Body page 1"), std::string::npos) << photonic.dump();
  EXPECT_EQ(photonic.dump().find("\"short\""), std::string::npos) << photonic.dump();
  const json content = service.rpc_result("getContent", {{"source", "zotero"}, {"id", "CACHE0A1"}});
  EXPECT_NE(content.dump().find("marmosets take turns calling"), std::string::npos) << content.dump();

  // The same library again (the storage folder itself, this time) adds nothing.
  const json again = {{"zotero_data_dir", data.path() + "/storage"}};
  EXPECT_EQ(json::parse(service.post("/init", again.dump())->body)["Code"], 200);
  service.wait_for_library_ready();
  EXPECT_EQ(total_indexed(service), 6);
  const json rebuilt = service.rpc_result("buildIndex", {{"source", "zotero"}});
  EXPECT_EQ(rebuilt["started"], true);
  service.wait_for_library_ready();
  EXPECT_EQ(total_indexed(service), 6);

  // After a restart the stored index remembers every item: nothing again.
  owned->terminate();
  owned.reset();
  ServiceProcess restarted(options);
  EXPECT_EQ(json::parse(restarted.post("/init", body.dump())->body)["Code"], 200);
  restarted.wait_for_library_ready();
  EXPECT_EQ(total_indexed(restarted), 6);
  EXPECT_EQ(search(restarted, "walrus").size(), 1u);
}

// A job stopped by SIGTERM part-way and resumed after a restart indexes
// every item exactly once; "indexStatus" shows the job's progress meanwhile.
TEST(ZoteroEndToEnd, StoppedJobResumesIndexingEveryItemOnce) {
  constexpr int kItems = 80;
  TempDir data;
  char key[9];
  for (int i = 0; i < kItems; ++i) {
    std::snprintf(key, sizeof key, "STOP%04d", i);
    const std::string folder = data.path() + "/storage/" + key;
    const std::string word = "resumeword" + std::to_string(i) + "x";
    pdf_fixtures::write_pdf(folder + "/paper.pdf", pdf_fixtures::make_paper({"Resumed Paper " + word}, 4, -1, -1));
    if (i % 2 == 0) write_file(folder + "/.zotero-ft-cache", "cache of " + word);
  }
  TempDir root;
  const ServiceOptions options = library_service_options(data.path(), root.path());
  const json body = {{"zotero_data_dir", data.path()}};
  {
    ServiceProcess service(options);
    EXPECT_EQ(json::parse(service.post("/init", body.dump())->body)["Code"], 200);
    for (int i = 0; i < 1000; ++i) {
      const json status = service.rpc_result("indexStatus", {{"source", "zotero"}});
      if (status.contains("progress")) {
        EXPECT_EQ(status["progress"]["total"], kItems);
        EXPECT_LE(status["progress"]["done"].get<int>(), kItems);
        if (status["progress"]["done"].get<int>() > 0) break;
      }
      if (status["status"] == "ready") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(service.terminate(), 0);
  }
  ServiceProcess restarted(options);
  EXPECT_EQ(json::parse(restarted.post("/init", body.dump())->body)["Code"], 200);
  const json status = restarted.wait_for_library_ready();
  EXPECT_FALSE(status.contains("progress"));
  EXPECT_EQ(status["docs"], kItems);
  EXPECT_EQ(total_indexed(restarted), kItems);
  for (int i : {0, 1, kItems - 1}) {
    const json found = search(restarted, "resumeword" + std::to_string(i) + "x");
    EXPECT_EQ(found.size(), 1u) << i;
  }
}

}  // namespace
