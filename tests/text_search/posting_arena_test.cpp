// The active segment's posting arena: page records spread over several
// blocks, columns built from them at seal time, and the whole adding path
// checked against columns built position by position from
// TextProcessor::process.
#include "text_search/posting_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The index's postings against the plain way of building them: each
// field's terms from TextProcessor::process, in field order, with one
// position counter per page, each position added to the field term
// ("title_neural") and to the plain term.
struct ReferencePage {
  std::vector<std::pair<std::string, std::string>> fields;  // name, text (field order)
};

// Every (term id, page id) with its frequency and positions.
using Occurrences = std::map<std::pair<uint32_t, int32_t>, std::pair<uint16_t, std::vector<int>>>;

void collect(Occurrences& out, uint32_t termId, const PostingColumn& column) {
  const std::vector<int32_t> ids = column.decodedDocIds();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto& entry = out[{termId, ids[i]}];
    entry.first = column.tfs[i];
    column.positionsOf(i, entry.second);
  }
}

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
  auto documentOf = [&pages](size_t p, Document& doc, DocumentMeta& meta) {
    doc.docId = meta.docId = static_cast<int>(p);
    meta.fileHash = "h" + std::to_string(p);
    for (const auto& [name, text] : pages[p].fields) {
      if (name == "text") doc.text = text;
      if (name == "key") meta.key = text;
      if (name == "title") meta.title = text;
      if (name == "creators") meta.creators = {"Müller, A.", "Smith, B."};  // joined as in the table
    }
  };
  struct Case {
    size_t maxSealDocs;
    size_t sealThreshold;
    std::vector<size_t> batch;  // added together
    std::vector<size_t> single;  // then one by one
    size_t segments;
  };
  const std::vector<Case> cases = {
      // All pages sealed at once, from the arena alone.
      {1000, 4, {}, {0, 1, 2, 3}, 1},
      // A batch larger than a segment: the seal cuts inside the arena's
      // pages; the page left behind is sealed later together with new
      // arena pages.
      {3, 3, {0, 1, 2, 3}, {1, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("segments of " + std::to_string(c.maxSealDocs));
    InvertedIndex index(c.maxSealDocs, c.sealThreshold, milliseconds(0), 1000);
    std::vector<size_t> order;  // page of each index id
    if (!c.batch.empty()) {
      std::vector<Document> docs(c.batch.size());
      std::vector<DocumentMeta> metas(c.batch.size());
      for (size_t i = 0; i < c.batch.size(); ++i) documentOf(c.batch[i], docs[i], metas[i]);
      for (int32_t id : index.addDocuments(docs, metas)) order.push_back(c.batch[static_cast<size_t>(id)]);
    }
    for (size_t p : c.single) {
      Document doc;
      DocumentMeta meta;
      documentOf(p, doc, meta);
      ASSERT_EQ(static_cast<size_t>(index.addDocument(doc, meta)), order.size());
      order.push_back(p);
    }
    Columns reference;
    for (size_t id = 0; id < order.size(); ++id) {
      int position = 0;
      for (const auto& [name, text] : pages[order[id]].fields) {
        for (const std::string& term : TextProcessor::process(text)) {
          for (const std::string& key : {name + "_" + term, term})
            reference[index.internTerm(key)].addPosition(static_cast<int>(id), position);
          ++position;
        }
      }
    }
    Occurrences expected;
    for (const auto& [termId, column] : reference) collect(expected, termId, column);

    const auto view = index.getView();
    ASSERT_EQ(view.segments.size(), c.segments);
    ASSERT_EQ(view.totalDocs, static_cast<int32_t>(order.size()));
    Occurrences actual;
    for (const auto& reader : view.segments) {
      const auto* segment = dynamic_cast<const SealedSegmentReader*>(reader.get());
      ASSERT_NE(segment, nullptr);
      for (uint32_t termId : segment->postings.termIds()) collect(actual, termId, *segment->postings.find(termId));
    }
    EXPECT_EQ(actual, expected);
    // The text term and the title's field term share one column.
    uint32_t shared = 0;
    ASSERT_TRUE(index.findTerm("title_neural", shared));
    const int32_t second = static_cast<int32_t>(std::find(order.begin(), order.end(), 1) - order.begin());
    const std::pair<uint32_t, int32_t> sharedInSecond{shared, second};
    EXPECT_EQ(actual[sharedInSecond].first, 3);
  }
}

}  // namespace
