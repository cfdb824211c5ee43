// The service loads both stored indexes at start-up, counts their sources in
// "/ping", and leaves them intact (and loadable) after SIGTERM; the engine's
// diagnostics reach the service log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/service_process.h"
#include "text_search/inverted_index.h"

using std::chrono::milliseconds;

namespace {

// Builds and commits an index in dir, giving each hash its own source id n with two pages, so
// three hashes yield six pages numbered 0 to 5 in add order; load_index runs first so that commit
// has a directory to write into, even when nothing is stored there yet.
void store_index(const std::string& dir, const std::vector<std::string>& hashes) {
  InvertedIndex index(32768, 32768, milliseconds(0), 32);
  index.load_index(dir);
  int n = 0;
  for (const auto& hash : hashes) {
    DocumentMeta meta;
    meta.docId = n;
    meta.fileHash = hash;
    for (int pageNo = 1; pageNo <= 2; ++pageNo) {
      Document doc;
      doc.docId = n;
      doc.pageNo = pageNo;
      doc.text = "stored page " + std::to_string(pageNo) + " of " + hash;
      index.addDocument(doc, meta);
    }
    ++n;
  }
  index.commit();
}

// Returns -1 when the request fails, the status isn't 200 or the body lacks TotalIndexedDocs, so
// an unreachable service is never mistaken for an empty one.
int total_indexed_docs(const ServiceProcess& service) {
  auto res = service.post("/ping", "{}");
  if (!res || res->status != 200) return -1;
  return nlohmann::json::parse(res->body).value("TotalIndexedDocs", -1);
}

// Polls up to 250 times, 40 ms apart (about ten seconds), because the service may not have loaded
// its indexes yet; the last count seen is returned so a failed expectation shows it.
int ping_until(const ServiceProcess& service, int want) {
  int got = -1;
  for (int i = 0; i < 250 && got != want; ++i) {
    got = total_indexed_docs(service);
    if (got != want) std::this_thread::sleep_for(milliseconds(40));
  }
  return got;
}

}  // namespace

TEST(IndexServiceEndToEnd, StoredSourcesCountInPingAcrossRestarts) {
  TempDir root;
  const std::string rootDir = root.file("root");
  // The repeated "sha-a" counts once, so this index contributes two sources and the private one a
  // third, giving the 3 that /ping must report, while the stored pages still number six.
  store_index(rootDir + "/standard-text-index", {"sha-a", "sha-b", "sha-a"});
  store_index(rootDir + "/private-text-index", {"zotero:KEY1"});

  ServiceOptions options;
  options.root_dir = rootDir;
  options.env["LUMENFOLD_REALTIME_SEARCH_MS"] = "100";
  // A second start proves that the first SIGTERM left both indexes loadable; terminate must return
  // exit status 0 each time.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ServiceProcess service(options);
    EXPECT_EQ(ping_until(service, 3), 3) << service.stdout_text() << service.stderr_text();
    EXPECT_EQ(service.terminate(), 0);
  }

  InvertedIndex reloaded(32768, 32768, milliseconds(0), 32);
  ASSERT_TRUE(reloaded.load_index(rootDir + "/standard-text-index"));
  EXPECT_EQ(reloaded.getView().totalDocs, 6);
  // Page id 5 is the second page of the third hash, since ids follow the order of addDocument
  // calls.
  EXPECT_EQ(getDocText(reloaded.getDocument(5)), "stored page 2 of sha-a");
}

// A torn term dictionary is cut back at start-up, and the engine's line about
// it is printed and written to <root>/lumenfold-agent.log.
TEST(IndexServiceEndToEnd, EngineMessagesReachTheServiceLog) {
  TempDir root;
  const std::string rootDir = root.file("root");
  const std::string indexDir = rootDir + "/standard-text-index";
  store_index(indexDir, {"sha-a"});
  // Appends five bytes to term_dict; the expected line below reports them as an incomplete last
  // delta that start-up drops.
  std::ofstream(indexDir + "/term_dict", std::ios::app | std::ios::binary) << std::string("\x02\0\0\0\x07", 5);

  ServiceOptions options;
  options.root_dir = rootDir;
  ServiceProcess service(options);
  const std::string line = "[Index] " + indexDir + "/term_dict: dropped 5 bytes of an incomplete last delta";
  std::string log;
  // Rereads the whole log file on each try because the line appears only once the service has
  // loaded the index.
  for (int i = 0; i < 250 && log.find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(40));
    std::ifstream in(rootDir + "/lumenfold-agent.log");
    std::stringstream text;
    text << in.rdbuf();
    log = text.str();
  }
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(service.stdout_text().find(line), std::string::npos) << service.stdout_text();
  // The cut-back dictionary still loads, so the one stored source is counted.
  EXPECT_EQ(ping_until(service, 1), 1);
}
