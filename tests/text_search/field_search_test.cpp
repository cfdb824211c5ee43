// Reciprocal rank fusion, grouping of pages by source document, and the
// query builders.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "text_search/field_search.h"

namespace {

using namespace std::chrono_literals;

TEST(ReciprocalRankFusion, SumsOneOverKPlusRank) {
  auto fused = reciprocalRankFusion({{5, 6}, {5, 7, 7}}, 60);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].docId, 5);
  EXPECT_DOUBLE_EQ(fused[0].score, 2.0 / 61);
  // 7 is listed twice and collects both contributions.
  EXPECT_EQ(fused[1].docId, 7);
  EXPECT_DOUBLE_EQ(fused[1].score, 1.0 / 62 + 1.0 / 63);
  EXPECT_EQ(fused[2].docId, 6);
  EXPECT_DOUBLE_EQ(fused[2].score, 1.0 / 62);

  // One list keeps its own order.
  auto single = reciprocalRankFusion({{}, {9, 3, 4}}, 60);
  ASSERT_EQ(single.size(), 3u);
  EXPECT_EQ(single[0].docId, 9);
  EXPECT_EQ(single[1].docId, 3);
  EXPECT_EQ(single[2].docId, 4);
  EXPECT_TRUE(reciprocalRankFusion({}, 60).empty());
}

TEST(QueryBuilders, PrefixTheQueryWithAField) {
  EXPECT_EQ(search_by_title_field("neural nets", false, ""), "title:neural nets");
  EXPECT_EQ(search_by_creator_field("hinton", true, "x"), "creators:hinton");
  EXPECT_EQ(search_by_tag_field("neural", false, ""), "tags:neural");
  EXPECT_EQ(search_by_collection_field("thesis", false, ""), "collections:thesis");
}

TEST(ValidUtf8, ReplacesOnlyBrokenSequences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(valid_utf8(input), expected) << input;
}

void add(InvertedIndex& index, int docId, int pageNo, const std::string& text, const DocumentMeta& meta) {
  Document doc;
  doc.docId = docId;
  doc.pageNo = pageNo;
  doc.text = text;
  index.addDocument(doc, meta);
}

TEST(FieldSearch, GroupsPagesBySourceInRankOrder) {
  InvertedIndex index(5, 5, 0ms, 1000);  // the fifth page seals all
  DocumentMeta paper;
  paper.docId = 1;
  paper.key = "ABCD1234";
  paper.title = "On Kernels";
  paper.creators = {"Ada Lovelace", "Alan Turing"};
  paper.tags = {"ml", "theory"};
  paper.notes = {"first", "second"};
  paper.annotation = "highlight";
  paper.references = "[1] Someone";
  DocumentMeta other;
  other.docId = 2;
  other.key = "ZZZZ0000";

  add(index, 1, 1, "kernel methods", paper);                           // id 0
  add(index, 1, 2, "kernel kernel kernel", paper);                      // id 1, best
  add(index, 2, 1, "unrelated text", other);                            // id 2
  add(index, 1, 3, "kernel trick with broken \xFF bytes", paper);      // id 3
  add(index, 2, 2, "a kernel mentioned once among many other words", other);  // id 4

  // Same term frequency ranks the shorter page higher: ids 1, 0, 3, 4.
  EXPECT_EQ(Searcher(index).search("kernel", 20, 0.5), (std::vector<int32_t>{1, 0, 3, 4}));

  nlohmann::json result = search_all_fields(index, "kernel", 10, {}, 0.5, {});
  ASSERT_TRUE(result.is_array());
  ASSERT_EQ(result.size(), 2u);
  EXPECT_NO_THROW(result.dump());  // page texts are valid UTF-8

  // The object of each source comes in the order of its best page, and its
  // pages in rank order.
  const std::vector<std::pair<int, std::vector<int>>> expected = {{1, {2, 1, 3}}, {2, {2}}};
  for (size_t g = 0; g < expected.size(); ++g) {
    EXPECT_EQ(result[g]["DocumentId"], expected[g].first);
    std::vector<int> pageNos;
    for (const auto& p : result[g]["Pages"]) pageNos.push_back(p["PageNo"].get<int>());
    EXPECT_EQ(pageNos, expected[g].second);
  }
  const auto& first = result[0];
  EXPECT_EQ(first["Key"], "ABCD1234");
  EXPECT_EQ(first["Title"], "On Kernels");
  EXPECT_EQ(first["Creators"], "Ada Lovelace Alan Turing");
  EXPECT_EQ(first["Tags"], "ml theory");
  EXPECT_EQ(first["Notes"], "first second");
  EXPECT_EQ(first["Annotations"], "highlight");
  EXPECT_EQ(first["References"], "[1] Someone");
  bool sawReplacement = false;
  for (const auto& p : first["Pages"]) {
    if (p["PageNo"] == 3) {
      EXPECT_EQ(p["PageContent"], "kernel trick with broken \xEF\xBF\xBD bytes");
      sawReplacement = true;
    } else if (p["PageNo"] == 2) {
      EXPECT_EQ(p["PageContent"], "kernel kernel kernel");
    }
  }
  EXPECT_TRUE(sawReplacement);

  // Cut to topK pages: the best page alone.
  nlohmann::json one = search_all_fields(index, "kernel", 1, {}, 0.5, {});
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(one[0]["Pages"].size(), 1u);
  EXPECT_EQ(one[0]["Pages"][0]["PageNo"], 2);
}

TEST(FieldSearch, FusesTheOtherRankingAndDropsUnknownIds) {
  InvertedIndex index(2, 2, 0ms, 1000);  // the second page seals the first two
  DocumentMeta a;
  a.docId = 1;
  a.key = "A";
  DocumentMeta b;
  b.docId = 2;
  b.key = "B";
  add(index, 1, 1, "kernel", a);         // id 0
  add(index, 2, 1, "nothing here", b);   // id 1
  add(index, 2, 2, "kernel unsealed", b);  // id 2, still in the active segment

  // Unknown (999, and 2 not yet sealed) are dropped; 1 ranks with 0 in the
  // fused list (both at rank 0 of their list, first met first).
  nlohmann::json result = search_all_fields(index, "kernel", 10, {999, 2, 1}, 0.5, {});
  ASSERT_TRUE(result.is_array());
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0]["Key"], "B");
  EXPECT_EQ(result[0]["Pages"].size(), 1u);
  EXPECT_EQ(result[1]["Key"], "A");

  EXPECT_TRUE(search_all_fields(index, "absent", 10, {}, 0.5, {}).is_null());
  EXPECT_EQ(to_json_text(search_all_fields(index, "absent", 10, {}, 0.5, {})), "null");
}

}  // namespace
