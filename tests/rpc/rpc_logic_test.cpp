// Pure pieces of the library query methods: years, rounding, citation
// renderings, passage windows and scoring, group item records, safe group
// sources, UTF-8 cuts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ingest/group_item_indexing.h"
#include "rpc/citation.h"
#include "rpc/group_store.h"
#include "rpc/passages.h"
#include "rpc/summaries.h"
#include "base/utf8.h"

using nlohmann::json;
using namespace quirewise_rpc;

// Cases show years from 1000 to 3000 inclusive count, an out-of-range candidate is skipped for a
// later one, a longer digit run yields its first four digits, and no candidate gives 0.
TEST(RpcLogic, YearOf) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"2019-05-01", 2019}, {"0999", 0},     {"no digits", 0},  {"3001 then 1999", 1999},
      {"99999 2021", 2021}, {"123", 0},      {"", 0},           {"year 1000", 1000},
      {"3000", 3000},       {"12345", 1234},
  };
  for (const auto& [text, year] : cases) EXPECT_EQ(year_of(text), year) << text;
}

// round4 rounds to four decimals with halves moving away from zero, in both signs.
TEST(RpcLogic, RelevanceDecayRoundsHalfAwayFromZero) {
  double relevance = 1.0;
  std::vector<double> got;
  // Rounds before each multiplication, mirroring the per-rank decay of item search.
  for (int i = 0; i < 4; ++i, relevance *= 0.85) got.push_back(round4(relevance));
  EXPECT_EQ(got, (std::vector<double>{1.0, 0.85, 0.7225, 0.6141}));
  EXPECT_EQ(round4(0.00005), 0.0001);
  EXPECT_EQ(round4(-0.00005), -0.0001);
  // The rank decay of passage search, 0.7 cubed, rounds to 0.343.
  EXPECT_EQ(round4(0.7 * 0.7 * 0.7), 0.343);
}

TEST(RpcLogic, SummaryAndCreatorObjects) {
  json meta = {{"key", "K1"}, {"title", "T"}, {"creators", {"Ann", "Bo"}}, {"publishTime", "May 2019"}};
  // Relevance is rounded to four places (0.72251 to 0.7225) and the year comes from publishTime.
  EXPECT_EQ(summary_from_meta(meta, 0.72251),
            (json{{"id", "K1"}, {"type", "item"}, {"relevance", 0.7225}, {"title", "T"},
                  {"authors", {"Ann", "Bo"}}, {"year", 2019}, {"itemType", "document"}}));
  // Without a date the year key is left out entirely rather than set to 0.
  EXPECT_FALSE(summary_from_meta(json{{"key", "K"}}, 1.0).contains("year"));
  // Strings become author objects, objects pass through unchanged, and non-string values such as 7
  // are dropped; a non-array input gives an empty array.
  EXPECT_EQ(creators_as_objects(json::array({"Ann", json{{"lastName", "Li"}}, 7})),
            (json::array({json{{"creatorType", "author"}, {"name", "Ann"}}, json{{"lastName", "Li"}}})));
  EXPECT_EQ(creators_as_objects("Ann"), json::array());
}

TEST(RpcLogic, CitationRenderings) {
  // Positional fields: title, date, authors, publisher, and a fifth that CSL-JSON emits as "note".
  CitationFields full{"Deep nets", "2019-03", {"Ann", "Bo"}, "ACM", "[1] ref"};
  CitationFields three{"T", "", {"A", "B", "C"}, "", ""};
  CitationFields bare{"", "", {}, "", ""};

  // Items with authors render as @article; authors are joined with " and ", "2019-03" gives year
  // 2019, and the fifth field never appears in BibTeX.
  EXPECT_EQ(render_bibtex("K1", full),
            "@article{K1,\n  author = {Ann and Bo},\n  title = {Deep nets},\n  year = {2019},\n"
            "  publisher = {ACM},\n}\n");
  // The title line is always written, even when empty.
  EXPECT_EQ(render_bibtex("K2", bare), "@misc{K2,\n  title = {},\n}\n");
  // Braces inside the title are copied unescaped.
  EXPECT_EQ(render_bibtex("K3", CitationFields{"a}b", "", {}, "", ""}), "@misc{K3,\n  title = {a}b},\n}\n");

  EXPECT_EQ(render_formatted(full), "Ann & Bo (2019). Deep nets. ACM.");
  // Three or more authors take commas before the final " & "; no date prints "n.d." and an empty
  // publisher is omitted.
  EXPECT_EQ(render_formatted(three), "A, B & C (n.d.). T.");
  EXPECT_EQ(render_formatted(bare), "(n.d.). .");

  EXPECT_EQ(render_csljson("K1", full),
            (json{{"id", "K1"}, {"type", "article-journal"}, {"title", "Deep nets"},
                  {"author", {{{"literal", "Ann"}}, {{"literal", "Bo"}}}},
                  {"issued", {{"date-parts", {{2019}}}}}, {"publisher", "ACM"}, {"note", "[1] ref"}}));
  // Without a date there is no "issued", an empty fifth field gives no "note", and "author" stays
  // an empty array.
  json undated = render_csljson("K2", bare);
  EXPECT_FALSE(undated.contains("issued"));
  EXPECT_FALSE(undated.contains("note"));
  EXPECT_EQ(undated["author"], json::array());

  json item = {{"creators", json::array({json{{"firstName", "Ann"}, {"lastName", "Li"}}, json{{"name", "ACM"}}, 7})}};
  // Here an object with a lastName contributes only that, unlike group_item_record, which builds
  // "Ann Wu"; non-objects are dropped.
  EXPECT_EQ(citation_fields_from_group_item(item).authors, (std::vector<std::string>{"Li", "ACM"}));
}

// Text up to 1600 bytes is one window; longer text gets windows of up to 1200 bytes starting every
// 900 bytes while the start is inside the text, so 2000 bytes give starts 0, 900 and 1800.
TEST(RpcLogic, PassageWindows) {
  using Windows = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(passage_windows(std::string(1600, 'a')), (Windows{{0, 1600}}));
  EXPECT_EQ(passage_windows(std::string(1601, 'a')), (Windows{{0, 1200}, {900, 701}}));
  EXPECT_EQ(passage_windows(std::string(2000, 'a')), (Windows{{0, 1200}, {900, 1100}, {1800, 200}}));

  // "é" is two bytes; with one leading "x" every even offset falls inside one.
  std::string text = "x";
  while (text.size() < 2001) text += "\xC3\xA9";
  for (const auto& [start, length] : passage_windows(text)) {
    // A byte whose top two bits are 10 is a UTF-8 continuation byte; no window may start on one.
    EXPECT_NE(static_cast<unsigned char>(text[start]) & 0xC0, 0x80) << start;
    // The end check is skipped for a window that runs to the end of the text.
    if (start + length < text.size()) { EXPECT_NE(static_cast<unsigned char>(text[start + length]) & 0xC0, 0x80); }
  }
}

TEST(RpcLogic, PassageTermsAndDensity) {
  // Terms are lowercased, split at non-alphanumerics and de-duplicated in first-seen order; digits
  // stay in a term.
  EXPECT_EQ(passage_query_terms("Neural, nets! neural-NETS x2"), (std::vector<std::string>{"neural", "nets", "x2"}));
  EXPECT_TRUE(passage_query_terms("?!, ...").empty());
  // "aaaa" holds "aa" twice without overlap; 1000 bytes divide by 2.
  EXPECT_DOUBLE_EQ(passage_density("aaaa", {"aa"}), 2.0 / 1.004);
  EXPECT_DOUBLE_EQ(passage_density(std::string(1000, 'b') + "", {"b"}), 500.0);
  // Matching ignores case; 13 bytes give a divisor of 1.013.
  EXPECT_DOUBLE_EQ(passage_density("Neural NEURAL", {"neural"}), 2.0 / 1.013);
}

TEST(RpcLogic, Utf8Cuts) {
  const std::string text = "a\xE2\x82\xAC" "b";  // a, euro sign (3 bytes), b
  // Positions 2 and 3 fall inside the euro sign and move back to its lead byte at 1; 4 and 5
  // already sit on boundaries.
  const std::vector<std::pair<size_t, size_t>> before = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 4}, {5, 5}};
  for (const auto& [pos, expected] : before) EXPECT_EQ(utf8_boundary_before(text, pos), expected) << pos;
  EXPECT_EQ(utf8_boundary_after(text, 2), 4u);
  // A position past the end clamps to the text size.
  EXPECT_EQ(utf8_boundary_after(text, 9), text.size());
}

// Cases show "." and ".." names, path separators and NUL are rejected, while spaces pass and the
// name after the prefix may be up to 200 bytes.
TEST(RpcLogic, GroupSourcesThatCannotLeaveTheStoreDirectory) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"zotero-group:42", true},
      {"zotero-group:a b", true},
      {"zotero-group:..", false},
      {"zotero-group:.", false},
      {"zotero-group:../x", false},
      {"zotero-group:a\\b", false},
      {std::string("zotero-group:a\0b", 16), false},
      {"zotero-group:" + std::string(200, 'x'), true},
      {"zotero-group:" + std::string(201, 'x'), false},
  };
  for (const auto& [source, safe] : cases) EXPECT_EQ(group_source_is_safe(source), safe) << source;
}

TEST(RpcLogic, GroupItemRecord) {
  json item = {{"key", "K"},
               {"title", "Title"},
               {"abstractNote", "Abstract"},
               {"date", "2020"},
               {"creators", json::array({json{{"firstName", ""}, {"lastName", "Li"}}, json{{"name", "ACM"}},
                                         json{{"firstName", "Ann"}, {"lastName", "Wu"}}, "Plain", 7})},
               {"tags", json::array({"t1", 3, "t2"})},
               {"noteHtml", "<p>n</p>"},
               {"annotation", {{"text", "hl"}, {"comment", "c"}}}};
  // fileHash is the source, a colon and the key.
  GroupItemRecord record = group_item_record(item, "zotero-group:1");
  EXPECT_EQ(record.meta.fileHash, "zotero-group:1:K");
  // An empty firstName leaves just the last name, a name object gives its name, first and last are
  // joined with a space, and non-strings are dropped.
  EXPECT_EQ(record.meta.creators, (std::vector<std::string>{"Li", "ACM", "Ann Wu", "Plain"}));
  EXPECT_EQ(record.meta.tags, (std::vector<std::string>{"t1", "t2"}));
  // Annotation text and comment are joined with a space.
  EXPECT_EQ(record.meta.annotation, "hl c");
  EXPECT_EQ(record.meta.publishTime, "2020");
  // Title, abstract, raw note HTML and annotation are joined by blank lines.
  EXPECT_EQ(record.text, "Title\n\nAbstract\n\n<p>n</p>\n\nhl c");

  // Absent parts are skipped without leaving empty separators.
  EXPECT_EQ(group_item_record(json{{"key", "K"}, {"title", "T"}, {"abstractNote", "A"}}, "g").text, "T\n\nA");
  EXPECT_EQ(group_item_record(json{{"key", "K"}, {"annotation", {{"comment", "only"}}}}, "g").meta.annotation, "only");
}
