// Sealed segments: id encoding choice, the four segment files byte for
// byte, write-and-reload round trips (resident and offloaded), torn files.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"
#include "text_search/index_files.h"
#include "text_search/sealed_segment.h"
#include "text_search/text_codec.h"

namespace fs = std::filesystem;

namespace {

using Maps = std::tuple<SealedSegmentReader::PostingMap, SealedSegmentReader::DocMap, SealedSegmentReader::MetaMap,
                        SealedSegmentReader::LengthMap>;

// Builds a stored page whose plain text is cleared, so any reader must decode compressedText with
// the codec that compress wrote back into doc.codec; rawLength keeps the uncompressed byte count.
Document stored_page(int docId, int pageNo, const std::string& text) {
  Document doc;
  doc.docId = docId;
  doc.pageNo = pageNo;
  doc.text.clear();
  doc.compressedText = TextCodec::compress(text, doc.codec);
  doc.rawLength = static_cast<uint32_t>(text.size());
  return doc;
}

// Builds deterministic page text from the id alone, so a reloaded page can be checked against a
// fresh call. For example, id 10 is not a multiple of 4, so it gets 5 words, (70+w)%13 for w=0..4,
// which gives "page 10: word5 word6 word7 word8 word9".
std::string page_text(int id) {
  std::string text = "page " + std::to_string(id) + ":";
  // Every fourth page is long enough to be stored as a zstd frame.
  const int words = id % 4 == 0 ? 120 : 5;
  for (int w = 0; w < words; ++w) text += " word" + std::to_string((id * 7 + w) % 13);
  return text;
}

// Fills every field of the meta so that a round trip covers each one. The tags list holds an empty
// element, and notes is left empty.
DocumentMeta meta_of(int docId) {
  DocumentMeta meta;
  meta.docId = docId;
  meta.fileHash = "hash-" + std::to_string(docId);
  meta.key = "KEY" + std::to_string(docId);
  meta.fileName = "paper " + std::to_string(docId) + ".pdf";
  meta.totalPages = 3;
  meta.title = "Title of " + std::to_string(docId);
  meta.creators = {"Lovelace", "Turing"};
  meta.keywords = {"k1"};
  meta.tags = {"tag", "", "other"};
  meta.notes = {};
  meta.annotation = "annotated";
  meta.collections = {"C"};
  meta.publisher = "P";
  meta.publishTime = "2020";
  meta.abstract = "An abstract.";
  meta.references = "[1] Ref.";
  return meta;
}

// 300 pages (ids 10..309) of 100 sources; term 1 is in every page (stored
// compressed), term 2 in two (plain), term 3 in one page.
Maps sample_maps() {
  Maps maps;
  auto& [postings, docs, metas, lens] = maps;
  for (int id = 10; id < 310; ++id) {
    // Three consecutive index ids share one source. For example, id 10 gives docId 3 and pageNo
    // 10%3+1 = 2.
    const int docId = id / 3;
    docs[id] = stored_page(docId, id % 3 + 1, page_text(id));
    // Token counts cycle through 1..17, so docLens and totalTokens are not uniform.
    lens[id] = static_cast<size_t>(id % 17 + 1);
    // try_emplace keeps the first meta for each docId, so the two later pages of a source do not
    // rebuild it.
    metas.try_emplace(docId, meta_of(docId));
    // Term 1 gets two positions in every page: 0 and id%5+1, which is in 1..5. That makes a tf of
    // 2 per page across 300 pages.
    postings[1].addPosition(id, 0);
    postings[1].addPosition(id, id % 5 + 1);
    // This holds only for ids 150 and 300, which gives term 2 its two pages.
    if (id % 150 == 0) postings[2].addPosition(id, 3);
  }
  postings[3].addPosition(77, 4000);
  postings[4];  // no documents: dropped
  return maps;
}

// Takes the maps by value and moves each of the four tuple members into fromInMemory, leaving the
// caller's tuple untouched.
std::shared_ptr<SealedSegmentReader> seal(Maps maps) {
  auto& [postings, docs, metas, lens] = maps;
  return SealedSegmentReader::fromInMemory(std::move(postings), std::move(docs), std::move(metas), std::move(lens));
}

void expect_same_meta(const DocumentMeta& a, const DocumentMeta& b) {
  EXPECT_EQ(a.docId, b.docId);
  EXPECT_EQ(a.fileHash, b.fileHash);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.fileName, b.fileName);
  EXPECT_EQ(a.totalPages, b.totalPages);
  EXPECT_EQ(a.title, b.title);
  EXPECT_EQ(a.creators, b.creators);
  EXPECT_EQ(a.keywords, b.keywords);
  EXPECT_EQ(a.tags, b.tags);
  EXPECT_EQ(a.notes, b.notes);
  EXPECT_EQ(a.annotation, b.annotation);
  EXPECT_EQ(a.collections, b.collections);
  EXPECT_EQ(a.publisher, b.publisher);
  EXPECT_EQ(a.publishTime, b.publishTime);
  EXPECT_EQ(a.abstract, b.abstract);
  EXPECT_EQ(a.references, b.references);
}

// Requires the same set of term ids. It compares decoded doc ids rather than raw block bytes, plus
// the compressed flag, tfs, offsets and positions of each column.
void expect_same_postings(const SealedSegmentReader& a, const SealedSegmentReader& b) {
  ASSERT_EQ(a.postings.size(), b.postings.size());
  for (const auto& [termId, column] : a.postings) {
    SCOPED_TRACE("term " + std::to_string(termId));
    ASSERT_EQ(b.postings.count(termId), 1u);
    const PostingColumn& other = b.postings.at(termId);
    EXPECT_EQ(column.compressed, other.compressed);
    EXPECT_EQ(column.decodedDocIds(), other.decodedDocIds());
    EXPECT_EQ(column.tfs, other.tfs);
    EXPECT_EQ(column.posOffsets, other.posOffsets);
    EXPECT_EQ(column.positions, other.positions);
  }
}

std::string bytes_of(const std::string& path) { return read_file(path); }

// The bytes of a string literal, embedded NULs included.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  // Uses N-1 to drop the literal's terminating NUL. The (pointer, length) constructor keeps
  // embedded "\0" bytes, where a C-string constructor would stop at the first one.
  return std::string(literal, N - 1);
}

}  // namespace

TEST(SealedSegmentTest, IdsAreCompressedOnlyWhenBlocksTakeAtMostSevenTenths) {
  struct Case {
    std::vector<int> ids;
    bool compressed;
    size_t blocks;
  };
  std::vector<int> thousand;
  for (int id = 1; id <= 1000; ++id) thousand.push_back(id);
  const std::vector<Case> cases = {{thousand, true, 8}, {{7}, false, 0}};
  for (const auto& c : cases) {
    SealedSegmentReader::PostingMap postings;
    // Every id gets one position at 0 under the same term 9, so only the id list differs between
    // cases.
    for (int id : c.ids) postings[9].addPosition(id, 0);
    auto segment = SealedSegmentReader::fromInMemory(std::move(postings), {}, {}, {});
    const PostingColumn& column = segment->postings.at(9);
    EXPECT_EQ(column.compressed, c.compressed);
    EXPECT_EQ(column.blocks.size(), c.blocks);
    // Sealing leaves lastPos empty in both the compressed and the plain case.
    EXPECT_TRUE(column.lastPos.empty());
    EXPECT_EQ(column.decodedDocIds(), c.ids);
    if (c.compressed) {
      size_t counted = 0;
      // Each block is counted as its payload plus 4 bytes. The eight blocks holding ids 1..1000
      // come to 673 bytes in total.
      for (const auto& block : column.blocks) counted += block.data.size() + 4;
      EXPECT_EQ(counted, 673u);
    }
  }
}

TEST(SealedSegmentTest, FilesAreLaidOutByteForByte) {
  // Two sources, three pages, four terms: every count in the files differs,
  // and each file holds several records whose order shows.
  TempDir dir;
  Maps maps;
  auto& [postings, docs, metas, lens] = maps;
  // Index ids are inserted out of order (8, 3, 5). The forward_index below lists them ascending as
  // 3, 5, 8.
  docs[8] = stored_page(9, 1, "xyz");
  docs[3] = stored_page(9, 2, "hi");
  docs[5] = stored_page(4, 1, "ab c");
  lens[8] = 3;
  lens[3] = 1;
  lens[5] = 2;
  DocumentMeta first;
  first.docId = 9;
  first.fileHash = "h";
  first.totalPages = 2;
  first.creators = {"Ada Lovelace", "Alan Turing"};
  metas[9] = first;
  DocumentMeta second;
  second.docId = 4;
  second.fileHash = "h4";
  second.key = "K4";
  second.fileName = "a.pdf";
  second.totalPages = 1;
  second.title = "T";
  second.references = "R";
  metas[4] = second;
  postings[11].addPosition(3, 1);
  postings[11].addPosition(5, 1);
  postings[11].addPosition(8, 0);
  postings[7].addPosition(8, 200);
  postings[5].addPosition(3, 0);
  postings[5].addPosition(8, 1);
  postings[5].addPosition(8, 4);
  postings[2].addPosition(5, 0);
  auto segment = seal(std::move(maps));
  ASSERT_TRUE(segment->write_to_directory(dir.file("0")));

  // The metadata file is the magic text with no terminator, followed by the page count as a
  // little-endian 32-bit value.
  EXPECT_EQ(bytes_of(dir.file("0/metadata")), bytes("LUMENFOLD_TEXT_INDEX_V4" "\x03\0\0\0"));  // 3 pages
  // Each record holds the index id, the 64-bit token count taken from lens, the docId, a codec
  // byte, the raw length, the length-prefixed stored text and the pageNo. All integers are
  // little-endian.
  EXPECT_EQ(bytes_of(dir.file("0/forward_index")),
            bytes("\x03\0\0\0"              // index document id 3
                  "\x01\0\0\0\0\0\0\0"      // token count
                  "\x09\0\0\0"              // docId
                  "\x00"                    // codec: raw
                  "\x02\0\0\0"              // raw length
                  "\x02\0\0\0" "hi"         // stored text
                  "\x02\0\0\0"              // pageNo
                  "\x05\0\0\0" "\x02\0\0\0\0\0\0\0" "\x04\0\0\0" "\x00" "\x04\0\0\0" "\x04\0\0\0" "ab c" "\x01\0\0\0"
                  "\x08\0\0\0" "\x03\0\0\0\0\0\0\0" "\x09\0\0\0" "\x00" "\x03\0\0\0" "\x03\0\0\0" "xyz" "\x01\0\0\0"));
  // Sources appear in ascending docId order (4 before 9), and every string is length-prefixed.
  // List fields are joined with single spaces, so creators takes 0x18 = 24 bytes.
  EXPECT_EQ(bytes_of(dir.file("0/doc_meta")),
            bytes("\x04\0\0\0"                                          // docId 4
                  "\x02\0\0\0" "h4" "\x02\0\0\0" "K4" "\x05\0\0\0" "a.pdf"  // fileHash, key, fileName
                  "\x01\0\0\0"                                          // totalPages
                  "\x01\0\0\0" "T"                                      // title
                  "\0\0\0\0" "\0\0\0\0" "\0\0\0\0" "\0\0\0\0" "\0\0\0\0"  // creators .. annotation
                  "\0\0\0\0" "\0\0\0\0" "\0\0\0\0" "\0\0\0\0"            // collections .. abstract
                  "\x01\0\0\0" "R"                                      // references
                  "\x09\0\0\0"                                          // docId 9
                  "\x01\0\0\0" "h" "\0\0\0\0" "\0\0\0\0"                // fileHash, key, fileName
                  "\x02\0\0\0"                                          // totalPages
                  "\0\0\0\0"                                            // title
                  "\x18\0\0\0" "Ada Lovelace Alan Turing"               // creators
                  "\0\0\0\0" "\0\0\0\0" "\0\0\0\0" "\0\0\0\0" "\0\0\0\0"  // keywords .. collections
                  "\0\0\0\0" "\0\0\0\0" "\0\0\0\0" "\0\0\0\0"));          // publisher .. references
  // After the doc ids, each term has a count and three length-prefixed byte runs. For term 5 these
  // read 0,1,2 / 0,1 / 0,1,3. These are consistent with position byte offsets 0,1,3 stored as
  // deltas, tfs 1 and 2 stored less one, and positions 0 and then 1, 4 delta-coded within each
  // page. Term 7's 200 is 0x48 with the high bit set, then 1×128.
  EXPECT_EQ(bytes_of(dir.file("0/inverted_index")),
            bytes("\x04\0\0\0"  // four entries, ascending term id; every column plain
                  // term 2: page 5 at 0
                  "\x02\0\0\0" "\x00" "\x01\0\0\0" "\x05\0\0\0"
                  "\x01\0\0\0" "\x02\0\0\0" "\x00\x01" "\x01\0\0\0" "\x00" "\x01\0\0\0" "\x00"
                  // term 5: page 3 at 0, page 8 at 1 and 4
                  "\x05\0\0\0" "\x00" "\x02\0\0\0" "\x03\0\0\0" "\x08\0\0\0"
                  "\x02\0\0\0" "\x03\0\0\0" "\x00\x01\x02" "\x02\0\0\0" "\x00\x01" "\x03\0\0\0" "\x00\x01\x03"
                  // term 7: page 8 at 200 (two variable-byte bytes)
                  "\x07\0\0\0" "\x00" "\x01\0\0\0" "\x08\0\0\0"
                  "\x01\0\0\0" "\x02\0\0\0" "\x00\x02" "\x01\0\0\0" "\x00" "\x02\0\0\0" "\xC8\x01"
                  // term 11: pages 3 and 5 at 1, page 8 at 0
                  "\x0B\0\0\0" "\x00" "\x03\0\0\0" "\x03\0\0\0" "\x05\0\0\0" "\x08\0\0\0"
                  "\x03\0\0\0" "\x04\0\0\0" "\x00\x01\x01\x01" "\x03\0\0\0" "\x00\x00\x00" "\x03\0\0\0" "\x01\x01\x00"));
  // No metadata.tmp file remains in the directory once the write succeeds.
  EXPECT_FALSE(fs::exists(dir.file("0/metadata.tmp")));

  auto loaded = SealedSegmentReader::load_from_directory(dir.file("0"));
  ASSERT_TRUE(loaded);
  // Creators were stored space-joined, so the reload splits at every space and returns four names
  // instead of the two that were written.
  EXPECT_EQ(loaded->getDocumentMeta(9)->creators, (std::vector<std::string>{"Ada", "Lovelace", "Alan", "Turing"}));
  auto offloaded = SealedSegmentReader::load_from_directory_offloaded(dir.file("0"));
  ASSERT_TRUE(offloaded);
  // An offloaded record's offset is where its stored text starts, 4+8+4+1+4+4 = 25 bytes into the
  // record. Record 3 is 25+2+4 = 31 bytes and record 5 is 25+4+4 = 33 bytes, so the text of record
  // 8 begins at byte 89.
  ASSERT_TRUE(offloaded->getDocument(8)->offloaded);
  EXPECT_EQ(offloaded->getDocument(3)->offloaded->offset, 25);
  EXPECT_EQ(offloaded->getDocument(8)->offloaded->offset, 31 + 33 + 25);
  // getDocText reads the offloaded text back from forward_index through the offset.
  EXPECT_EQ(getDocText(offloaded->getDocument(8)), "xyz");
}

TEST(SealedSegmentTest, WriteAndReloadKeepsEveryMap) {
  TempDir dir;
  auto written = seal(sample_maps());
  // A term present in all 300 pages is stored compressed, one present in two pages stays plain,
  // and the term with no documents is not kept.
  EXPECT_TRUE(written->postings.at(1).compressed);
  EXPECT_FALSE(written->postings.at(2).compressed);
  EXPECT_EQ(written->postings.count(4), 0u);
  ASSERT_TRUE(written->write_to_directory(dir.file("7")));

  // Both loaders read the same written directory and must give the same maps.
  for (bool offloaded : {false, true}) {
    SCOPED_TRACE(offloaded ? "offloaded" : "resident");
    auto loaded = offloaded ? SealedSegmentReader::load_from_directory_offloaded(dir.file("7"))
                            : SealedSegmentReader::load_from_directory(dir.file("7"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->hasOffloadedRecords(), offloaded);
    // The minimum and maximum come from the index ids 10 and 309, not from the source docIds.
    EXPECT_EQ(loaded->minDocId, 10);
    EXPECT_EQ(loaded->maxDocId, 309);
    EXPECT_EQ(loaded->totalTokens, written->totalTokens);
    EXPECT_EQ(loaded->docLens, written->docLens);
    ASSERT_EQ(loaded->docs.size(), written->docs.size());
    for (const auto& [id, doc] : written->docs) {
      const Document* back = loaded->getDocument(id);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->docId, doc.docId);
      EXPECT_EQ(back->pageNo, doc.pageNo);
      EXPECT_EQ(getDocText(back), page_text(id));
      // Offloaded records keep no stored bytes in memory, so the codec fields are compared only
      // for resident loads.
      if (!offloaded) {
        EXPECT_EQ(back->compressedText, doc.compressedText);
        EXPECT_EQ(back->codec, doc.codec);
        EXPECT_EQ(back->rawLength, doc.rawLength);
      }
    }
    ASSERT_EQ(loaded->metas.size(), written->metas.size());
    for (const auto& [docId, meta] : written->metas) {
      DocumentMeta expected = meta;
      expected.tags = {"tag", "", "other"};  // the empty element survives between two spaces
      expect_same_meta(*loaded->getDocumentMeta(docId), expected);
    }
    expect_same_postings(*written, *loaded);
  }
}

TEST(SealedSegmentTest, MissingFileMeansNoSegment) {
  TempDir dir;
  ASSERT_TRUE(seal(sample_maps())->write_to_directory(dir.path()));
  // One file is removed at a time and written back after the check, so each round lacks only that
  // file.
  for (const char* name : {"doc_meta", "forward_index", "inverted_index", "metadata"}) {
    const std::string path = dir.file(name);
    const std::string saved = read_file(path);
    fs::remove(path);
    EXPECT_FALSE(SealedSegmentReader::load_from_directory(dir.path())) << name;
    EXPECT_FALSE(SealedSegmentReader::load_from_directory_offloaded(dir.path())) << name;
    write_file(path, saved);
  }
}

TEST(SealedSegmentTest, TornFilesKeepTheirCompleteRecords) {
  TempDir dir;
  auto written = seal(sample_maps());
  ASSERT_TRUE(written->write_to_directory(dir.path()));
  std::vector<DroppedBytes> none;
  // The intact directory is loaded once as the reference, and it must report no dropped bytes.
  const auto full = SealedSegmentReader::load_from_directory(dir.path(), &none);
  EXPECT_TRUE(none.empty());

  for (const char* name : {"forward_index", "doc_meta", "inverted_index"}) {
    const std::string path = dir.file(name);
    const std::string saved = read_file(path);
    // The cuts cover an empty file, a single byte, two points in the middle, and a file missing
    // only its last byte.
    for (size_t cut : {size_t{0}, size_t{1}, saved.size() / 3, saved.size() / 2 + 7, saved.size() - 1}) {
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
      // Only this one file is truncated; the other three stay whole.
      write_file(path, saved.substr(0, cut));
      for (bool offloaded : {false, true}) {
        std::vector<DroppedBytes> dropped;
        auto torn = offloaded ? SealedSegmentReader::load_from_directory_offloaded(dir.path(), &dropped)
                              : SealedSegmentReader::load_from_directory(dir.path(), &dropped);
        ASSERT_TRUE(torn);
        // The loader names the cut file and how much of it it could not use.
        uint64_t dropped_bytes = 0;
        for (const DroppedBytes& file : dropped) {
          EXPECT_EQ(file.path, path);
          dropped_bytes += file.bytes;
        }
        // The loader can report as dropped only bytes that are actually present in the cut file.
        EXPECT_LE(dropped_bytes, cut);
        // A single byte holds no complete record, so that whole byte is reported as dropped.
        if (cut == 1) { EXPECT_EQ(dropped_bytes, 1u); }
        if (cut == saved.size() - 1) { EXPECT_GT(dropped_bytes, 0u); }
        // Whatever survived is whole and equal to the original.
        EXPECT_LE(torn->docs.size(), full->docs.size());
        for (const auto& [id, doc] : torn->docs) EXPECT_EQ(getDocText(&doc), page_text(id));
        for (const auto& [docId, meta] : torn->metas) EXPECT_EQ(torn->getDocumentMeta(docId)->title, full->getDocumentMeta(docId)->title);
        for (const auto& [termId, column] : torn->postings) {
          EXPECT_EQ(column.decodedDocIds(), full->postings.at(termId).decodedDocIds());
          EXPECT_EQ(column.tfs, full->postings.at(termId).tfs);
        }
        if (cut == saved.size() - 1) {
          // Only the last record is lost.
          const std::string file = name;
          const size_t lost = (file == "forward_index" ? full->docs.size() - torn->docs.size() : 0) +
                              (file == "doc_meta" ? full->metas.size() - torn->metas.size() : 0) +
                              (file == "inverted_index" ? full->postings.size() - torn->postings.size() : 0);
          EXPECT_EQ(lost, 1u);
        }
      }
    }
    // The file is restored before the next one is cut, so the rounds do not add up.
    write_file(path, saved);
  }
}

// The segment is loaded offloaded and its two record files are removed afterwards, so every later
// read of offloaded data fails.
TEST(SealedSegmentTest, UnreadableOffloadedRecordsGiveEmptyValues) {
  TempDir dir;
  ASSERT_TRUE(seal(sample_maps())->write_to_directory(dir.path()));
  auto segment = SealedSegmentReader::load_from_directory_offloaded(dir.path());
  ASSERT_TRUE(segment);
  fs::remove(dir.file("forward_index"));
  fs::remove(dir.file("doc_meta"));
  // The second round checks that a failed read does not change the outcome of the next one.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(getDocText(segment->getDocument(12)), "");
    const DocumentMeta* meta = segment->getDocumentMeta(4);
    ASSERT_TRUE(meta);
    // The key stays in memory while the title is read from doc_meta, which is now gone, so the
    // title comes back empty.
    EXPECT_EQ(meta->key, "KEY4");  // kept in memory
    EXPECT_EQ(meta->title, "");
  }
}
