// The active segment's posting arena: page records spread over several
// blocks, columns built from them at seal time, and the whole adding path
// checked against columns built position by position from
// TextProcessor::process.
#include "text_search/posting_arena.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "text_search/encoded_postings.h"
#include "text_search/inverted_index.h"
#include "text_search/text_processor.h"

using std::chrono::milliseconds;

namespace {

using Columns = std::unordered_map<uint32_t, PostingColumn>;

// A page's postings: positions (ascending) by term id.
using PagePostings = std::map<uint32_t, std::vector<uint32_t>>;

void append_page(PostingArena& arena, int32_t docId, const PagePostings& page) {
  thread_local PageRecordWriter writer;
  size_t positions = 0;
  for (const auto& [termId, list] : page) positions += list.size();
  PageRecordWriter::Runs runs = writer.begin(page.size(), positions);
  for (const auto& [termId, list] : page) {
    runs.start(termId);
    runs.add(list.data(), list.size());
    runs.end();
  }
  writer.finish(runs);
  arena.append(docId, writer);
}

void add_reference(Columns& columns, int32_t docId, const PagePostings& page) {
  for (const auto& [termId, list] : page)
    for (uint32_t position : list) columns[termId].addPosition(docId, static_cast<int>(position));
}

// The columns `buildColumns` hands out, by term id, in the order given.
std::vector<std::pair<uint32_t, PostingColumn>> built(PostingArena& arena, Columns before = {}) {
  std::vector<std::pair<uint32_t, PostingColumn>> out;
  arena.buildColumns(std::move(before), [&out](uint32_t termId, PostingColumn& column) {
    out.emplace_back(termId, column);
  });
  return out;
}

void expect_same_column(const PostingColumn& actual, const PostingColumn& expected, uint32_t termId) {
  EXPECT_EQ(actual.docIds, expected.docIds) << "term " << termId;
  EXPECT_EQ(actual.tfs, expected.tfs) << "term " << termId;
  EXPECT_EQ(actual.posOffsets, expected.posOffsets) << "term " << termId;
  EXPECT_EQ(actual.positions, expected.positions) << "term " << termId;
}

TEST(PostingArena, PagesSpreadOverBlocksBuildTheColumnsAddPositionBuilds) {
  // 64-byte blocks: most records take a block of their own, some share one,
  // and the long page is larger than a block.
  PostingArena arena(64);
  Columns reference;
  std::mt19937 rng(7);
  for (int32_t docId = 3; docId < 60; docId += 1 + static_cast<int32_t>(rng() % 3)) {
    PagePostings page;
    const int terms = docId == 30 ? 200 : 1 + static_cast<int>(rng() % 6);
    uint32_t position = rng() % 4;
    for (int t = 0; t < terms; ++t) {
      // Term ids up to 300 (some far apart), positions with gaps past 127
      // so that some take two bytes.
      auto& list = page[static_cast<uint32_t>(rng() % 300)];
      list.push_back(position);
      position += 1 + rng() % 200;
    }
    append_page(arena, docId, page);
    add_reference(reference, docId, page);
  }
  EXPECT_GE(arena.blockCount(), 5u);
  EXPECT_GT(arena.byteCount(), 64 * arena.blockCount());  // the long page's block

  const auto columns = built(arena);
  EXPECT_TRUE(arena.empty());
  EXPECT_EQ(arena.byteCount(), 0u);
  ASSERT_EQ(columns.size(), reference.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(columns[i - 1].first, columns[i].first);
    }
    expect_same_column(columns[i].second, reference.at(columns[i].first), columns[i].first);
  }
}

TEST(PostingArena, ColumnsTakenOverComeBeforeTheArenaPages) {
  // Columns of pages 1 and 2 (from a segment found at loading), then arena
  // pages 5 and 6; terms only in the columns, only in the arena, and in both
  // (also past the arena's largest term id).
  Columns before;
  Columns reference;
  const std::vector<std::pair<int32_t, PagePostings>> old = {{1, {{4, {0, 9}}, {900, {3}}}}, {2, {{7, {1}}}}};
  const std::vector<std::pair<int32_t, PagePostings>> fresh = {{5, {{4, {2}}, {8, {0, 1, 300}}}},
                                                               {6, {{7, {5}}}}};
  for (const auto& [docId, page] : old) {
    add_reference(before, docId, page);
    add_reference(reference, docId, page);
  }
  PostingArena arena(32);
  for (const auto& [docId, page] : fresh) {
    append_page(arena, docId, page);
    add_reference(reference, docId, page);
  }
  for (auto& [termId, column] : before) column.lastPos.clear();
  for (auto& [termId, column] : reference) column.lastPos.clear();

  const auto columns = built(arena, std::move(before));
  std::vector<uint32_t> termIds;
  for (const auto& [termId, column] : columns) {
    termIds.push_back(termId);
    expect_same_column(column, reference.at(termId), termId);
  }
  EXPECT_EQ(termIds, (std::vector<uint32_t>{4, 7, 8, 900}));
}

// Columns of the index's sealed segments, by term, built the plain way:
// each field's terms from TextProcessor::process, in field order, with one
// position counter per page, each position added to the field term
// ("title_neural") and to the plain term.
struct ReferencePage {
  std::vector<std::pair<std::string, std::string>> fields;  // name, text (field order)
};

TEST(PostingArena, AddedPagesMatchTermsAddedOneByOne) {
  const std::vector<ReferencePage> pages = {
      {{{"key", "K1"}, {"text", "The papers' classes: It's Don't STUDIES studies 3.14 and 1,000 items"},
        {"title", "Neural Papers"}}},
      // A text term that reads like a field term of the same page.
      {{{"key", "K2"}, {"text", "title_neural neural title_neural x_y"}, {"title", "neural networks"}}},
      {{{"creators", "Müller, A. Smith, B. "}, {"key", "K3"}, {"text", "Café NAÏVE résumé Straße naive cafe"},
        {"title", "Œuvre complète"}}},
      {{{"key", "K1"}, {"text", "papers paper PAPERS the of and neural"}, {"title", "Neural Papers"}}},
  };
  InvertedIndex index(1000, pages.size(), milliseconds(0), 1000);
  Columns reference;
  std::vector<std::pair<std::string, uint32_t>> termIds;  // every term of the reference
  for (size_t p = 0; p < pages.size(); ++p) {
    Document doc;
    DocumentMeta meta;
    doc.docId = meta.docId = static_cast<int>(p);
    meta.fileHash = "h" + std::to_string(p);
    for (const auto& [name, text] : pages[p].fields) {
      if (name == "text") doc.text = text;
      if (name == "key") meta.key = text;
      if (name == "title") meta.title = text;
      if (name == "creators") meta.creators = {"Müller, A.", "Smith, B."};  // joined as in the table
    }
    const int32_t id = index.addDocument(doc, meta);
    int position = 0;
    for (const auto& [name, text] : pages[p].fields) {
      for (const std::string& term : TextProcessor::process(text)) {
        for (const std::string& key : {name + "_" + term, term}) {
          const uint32_t termId = index.internTerm(key);
          reference[termId].addPosition(id, position);
          termIds.emplace_back(key, termId);
        }
        ++position;
      }
    }
  }
  const auto view = index.getView();
  ASSERT_EQ(view.segments.size(), 1u);
  ASSERT_EQ(view.totalDocs, static_cast<int32_t>(pages.size()));
  const auto* segment = dynamic_cast<const SealedSegmentReader*>(view.segments[0].get());
  ASSERT_NE(segment, nullptr);
  EXPECT_EQ(segment->postings.size(), reference.size());
  for (const auto& [term, termId] : termIds) {
    auto column = segment->postings.find(termId);
    ASSERT_TRUE(column) << term;
    expect_same_column(*column, reference.at(termId), termId);
  }
  // The text term and the title's field term share one column.
  uint32_t shared = 0;
  ASSERT_TRUE(index.findTerm("title_neural", shared));
  EXPECT_EQ(segment->postings.find(shared)->tfs, (std::vector<uint16_t>{1, 3, 1}));
}

}  // namespace
