// The user's library over POST /rpc, fed through group batches (group items
// land in the general full-text index): item search with its relevance decay
// and k clamps, group restriction, library browsing and citations, and
// passage selection with its windows and rank decay.
#include "tests/rpc/rpc_test_support.h"

using nlohmann::json;

namespace {

// Two group sources: the first receives the 60 common papers, L1, both window items and one DUP;
// the second receives only another item keyed DUP, so that key exists in two groups.
const std::string kLib = "zotero-group:lib";
const std::string kLib2 = "zotero-group:lib2";

// Title + "\n\n" + abstract is exactly `total` bytes, with "zebra" at the end.
json window_item(const std::string& key, size_t total) {
  // Assumes `total` is at least the title length plus 8 bytes, so the subtraction in the resize
  // stays non-negative.
  const std::string title = "Window " + key;
  std::string abstract;
  while (title.size() + 2 + abstract.size() + 6 < total) abstract += "lorem ";
  // For W1600 the title is 12 bytes, so the filler is cut to 1600 - 12 - 2 - 6 = 1580 bytes;
  // appending " zebra" brings the page to exactly 1600.
  abstract.resize(total - title.size() - 2 - 6);
  abstract += " zebra";
  return json{{"key", key}, {"title", title}, {"abstractNote", abstract}};
}

// Starts one service for the whole suite and indexes both group batches once; every test only
// queries that shared state and none indexes anything itself.
class LibrarySearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The short realtime interval lets the freshly indexed pages become searchable within the
    // polling window below.
    service_ = new ServiceProcess(fast_seal_options());
    json items = json::array();
    // Sixty undated items all match "common", more than the cap of 50 results that the k clamps
    // rely on.
    for (int i = 0; i < 60; ++i) {
      items.push_back(json{{"key", "P" + std::to_string(i)}, {"title", "Common topic paper " + std::to_string(i)}});
    }
    // The only item with full metadata: a creator object and a plain string, a tag, a collection
    // and a note, used by the filters, getItem, getNotes and the citations.
    items.push_back(json{{"key", "L1"},
                         {"title", "Sparse coding of natural images"},
                         {"abstractNote", "Receptive fields emerge."},
                         {"date", "June 2018"},
                         {"creators", json::array({json{{"firstName", "Zed"}, {"lastName", "Ward"}}, "Ann Lee"})},
                         {"tags", json::array({"rare"})},
                         {"collections", json::array({"Vision"})},
                         {"noteHtml", "first note"}});
    // The 1600- and 1601-byte pages sit on either side of the single-window limit checked in
    // PassageWindows.
    items.push_back(window_item("W1600", 1600));
    items.push_back(window_item("W1601", 1601));
    // The same key is indexed again from kLib2, giving one item with two pages.
    items.push_back(json{{"key", "DUP"}, {"title", "Dup first"}, {"abstractNote", "shared phrase alpha"}});
    service_->rpc_result("indexGroupData", {{"source", kLib}, {"items", items}});
    json second = json::array({json{{"key", "DUP"}, {"title", "Dup second"}, {"abstractNote", "shared phrase beta"}}});
    service_->rpc_result("indexGroupData", {{"source", kLib2}, {"items", second}});

    // Searchable once the realtime seal has run.
    ASSERT_TRUE(eventually([] { return search("zotero", "common", 500).size() == 50 && search("zotero", "zebra", 10).size() == 2; }));
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  // `k` is passed as raw JSON so tests can send strings and doubles; filters are attached only
  // when given; only the `results` array is returned.
  static json search(const std::string& source, const std::string& query, json k, json filters = nullptr) {
    json params = {{"source", source}, {"targets", {"items"}}, {"query", query}, {"k", k}};
    if (!filters.is_null()) params["filters"] = filters;
    return service_->rpc_result("search", params)["results"];
  }
  static ServiceProcess* service_;
};
ServiceProcess* LibrarySearch::service_ = nullptr;

// Relevance starts at 1.0 and is multiplied by 0.85 per rank, then rounded to four places: 0.85^3
// = 0.614125 gives 0.6141.
TEST_F(LibrarySearch, RelevanceDecayAndKClamps) {
  json results = search("zotero", "common", 4);
  ASSERT_EQ(results.size(), 4u);
  std::vector<double> relevance;
  for (const auto& r : results) relevance.push_back(r["relevance"]);
  EXPECT_EQ(relevance, (std::vector<double>{1.0, 0.85, 0.7225, 0.6141}));
  EXPECT_EQ(results[0]["type"], "item");
  EXPECT_EQ(results[0]["itemType"], "document");

  // Zero and negative k clamp up to 1, 500 clamps down to 50, and a string or a double falls back
  // to the default of 10.
  const std::vector<std::pair<json, size_t>> clamps = {{0, 1}, {-3, 1}, {500, 50}, {"7", 10}, {2.0, 10}, {3, 3}};
  for (const auto& [k, expected] : clamps) EXPECT_EQ(search("zotero", "common", k).size(), expected) << k.dump();
}

TEST_F(LibrarySearch, FiltersAndGroupRestriction) {
  json hit = search("zotero", "sparse", 10);
  ASSERT_EQ(hit.size(), 1u);
  // "June 2018" yields year 2018; both creator forms come out as plain author names; itemType
  // defaults to "document".
  EXPECT_EQ(hit[0], (json{{"id", "L1"}, {"type", "item"}, {"relevance", 1.0}, {"title", "Sparse coding of natural images"},
                          {"authors", {"Zed Ward", "Ann Lee"}}, {"year", 2018}, {"itemType", "document"}}));
  EXPECT_EQ(search("zotero", "sparse", 10, {{"tags", {"rare"}}}).size(), 1u);
  // No item carries the tag "common", so the filter removes the single text match.
  EXPECT_EQ(search("zotero", "sparse", 10, {{"tags", {"common"}}}).size(), 0u);
  // Collection name and a lowercase author fragment both have to match, and "ward" still finds
  // "Zed Ward".
  EXPECT_EQ(search("zotero", "sparse", 10, {{"containerId", "Vision"}, {"authors", {"ward"}}}).size(), 1u);
  // A year range keeps items published in it (inclusive); undated items are
  // outside every range.
  const std::vector<std::pair<json, size_t>> years = {{{{"yearFrom", 2018}, {"yearTo", 2018}}, 1},
                                                      {{{"yearFrom", 2019}}, 0},
                                                      {{{"yearTo", 2017}}, 0},
                                                      {{{"yearFrom", "2018"}}, 1}};  // not an integer: no range
  for (const auto& [range, found] : years) EXPECT_EQ(search("zotero", "sparse", 10, range).size(), found) << range.dump();
  // The common papers have no date, so any year bound removes all 60.
  EXPECT_EQ(search("zotero", "common", 5, {{"yearFrom", 1000}}).size(), 0u);

  // A group searches only its own keys; a group without items finds nothing.
  EXPECT_EQ(search(kLib, "common", 5).size(), 5u);
  // kLib2 holds only its DUP page, whose title and abstract lack "common".
  EXPECT_EQ(search(kLib2, "common", 5).size(), 0u);
  // Both pages of the key shared by the two groups are found (one result
  // per indexed source, as the library lists them).
  json dup = search(kLib2, "shared", 5);
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(dup[0]["id"], "DUP");
  EXPECT_EQ(dup[1]["id"], "DUP");
  // An unknown group yields an empty array rather than an error.
  EXPECT_EQ(search("zotero-group:none", "common", 5), json::array());
}

TEST_F(LibrarySearch, LibraryBrowsingAndCitations) {
  json item = service_->rpc_result("getItem", {{"source", "zotero"}, {"id", "L1"}});
  // Both creator forms become author objects with a single name; url and doi are null when absent,
  // and extra reports empty strings and one page.
  EXPECT_EQ(item, (json{{"id", "L1"}, {"itemType", "document"}, {"title", "Sparse coding of natural images"},
                        {"abstractNote", "Receptive fields emerge."},
                        {"creators", {{{"creatorType", "author"}, {"name", "Zed Ward"}}, {{"creatorType", "author"}, {"name", "Ann Lee"}}}},
                        {"date", "June 2018"}, {"year", 2018}, {"tags", {"rare"}}, {"collections", {"Vision"}},
                        {"url", nullptr}, {"doi", nullptr},
                        {"extra", {{"publisher", ""}, {"references", ""}, {"fileName", ""}, {"totalPages", 1}}}}));
  json notes = service_->rpc_result("getNotes", {{"source", "zotero"}, {"id", "L1"}})["notes"];
  ASSERT_EQ(notes.size(), 1u);
  // The note id is the item key plus "::note:" and its index; with no markup, html and text are
  // equal.
  EXPECT_EQ(notes[0], (json{{"id", "L1::note:0"}, {"html", "first note"}, {"text", "first note"}, {"tags", json::array()}, {"dateAdded", nullptr}}));

  // getContent reads a byte range of the item's full text, which joins title, abstract and note
  // with blank lines.
  json content = service_->rpc_result("getContent", {{"source", "zotero"}, {"id", "L1"}, {"offset", 7}, {"limit", 6}});
  const std::string full = "Sparse coding of natural images\n\nReceptive fields emerge.\n\nfirst note";
  // Offset 7 with limit 6 covers "coding"; nextOffset is 7 + 6 = 13.
  EXPECT_EQ(content, (json{{"kind", "document"}, {"totalLength", full.size()}, {"text", "coding"}, {"offset", 7}, {"nextOffset", 13}}));

  // Two authors are joined with " & " and the year comes from the date; with no publisher the
  // citation ends at the title.
  EXPECT_EQ(service_->rpc_result("getCitation", {{"source", "zotero"}, {"id", "L1"}, {"format", "formatted"}})["citation"],
            "Zed Ward & Ann Lee (2018). Sparse coding of natural images.");
  // W1600 has no creators or date, so the BibTeX entry is @misc with only a title.
  EXPECT_EQ(service_->rpc_result("getCitation", {{"source", "zotero"}, {"id", "W1600"}, {"format", "bibtex"}})["citation"],
            "@misc{W1600,\n  title = {Window W1600},\n}\n");

  json collections = service_->rpc_result("listCollections", {{"source", "zotero"}})["collections"];
  EXPECT_EQ(collections, (json::array({json{{"id", "Vision"}, {"name", "Vision"}, {"numItems", 1}, {"hasChildren", false}, {"parentId", nullptr}}})));
  json members = service_->rpc_result("listCollectionItems", {{"source", "zotero"}, {"containerId", "Vision"}})["items"];
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["id"], "L1");
  EXPECT_EQ(members[0]["year"], 2018);
  // 60 common papers, L1, the two window items and DUP in each group make 65 documents.
  json stats = service_->rpc_result("getStats", {{"source", "zotero"}});
  EXPECT_EQ(stats["notes"], 1);
  EXPECT_EQ(stats["indexDocs"], 65);  // DUP counts once per group
  EXPECT_EQ(service_->rpc_result("indexStatus", {{"source", "zotero"}})["status"], "ready");
}

TEST_F(LibrarySearch, PassageWindowsAndRankDecay) {
  auto passages = [](const std::string& key, const std::string& query, json k = 10) {
    return service_->rpc_result("searchPassages", {{"source", "zotero"}, {"docId", key}, {"query", query}, {"k", k}})["passages"];
  };
  // A 1600-byte page fits one window, so the whole page comes back as a single passage.
  json short_page = passages("W1600", "zebra");
  ASSERT_EQ(short_page.size(), 1u);
  EXPECT_EQ(short_page[0]["text"].get<std::string>().size(), 1600u);
  EXPECT_EQ(short_page[0]["page"], 1);
  EXPECT_EQ(short_page[0]["score"], 1.0);
  // A 1601-byte page splits into windows starting at 0 and 900; "zebra" lies in the last six
  // bytes, past the end of the first window.
  json long_page = passages("W1601", "zebra");
  ASSERT_EQ(long_page.size(), 1u);
  EXPECT_EQ(long_page[0]["text"].get<std::string>().size(), 701u);  // the window at 900 holds the match

  // The same key indexed from two groups gives two pages of one item.
  json dup = passages("DUP", "shared phrase");
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(dup[0]["score"], 1.0);
  // The second-ranked passage scores 0.7 times the first.
  EXPECT_EQ(dup[1]["score"], 0.7);
  EXPECT_EQ(passages("DUP", "shared", 0).size(), 1u);  // k clamps to 1
  // "alpha" ranks the second page first, so its score stays 1.0.
  json alpha = passages("DUP", "shared alpha");
  ASSERT_EQ(alpha.size(), 2u);
  // The page whose abstract holds "alpha" leads.
  EXPECT_EQ(alpha[0]["text"], "Dup first\n\nshared phrase alpha");
  // Punctuation alone still lists the item's pages in rank order; stop words
  // alone find nothing.
  json punctuation = passages("DUP", "?!");
  ASSERT_EQ(punctuation.size(), 2u);
  EXPECT_EQ(punctuation[0]["text"], "Dup first\n\nshared phrase alpha");
  EXPECT_EQ(punctuation[1]["score"], 0.7);
  // With "the" and "of" both dropped, no term is left, and unlike punctuation this finds nothing.
  EXPECT_EQ(passages("DUP", "the of"), json::array());

  // The unknown id and the non-string id produce no entry; k applies per document.
  json batch = service_->rpc_result("batchSearchPassages",
                                    {{"source", "zotero"}, {"docIds", {"NOPE", "DUP", 3}}, {"query", "shared"}, {"k", 1}})["docs"];
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["docId"], "DUP");
  EXPECT_EQ(batch[0]["passages"].size(), 1u);
}

}  // namespace
