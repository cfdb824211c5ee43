#include "text_search/sealed_segment.h"

#include <algorithm>
#include <fstream>

#include "text_search/binary_io.h"
#include "text_search/byte_reader.h"
#include "text_search/index_files.h"

namespace {

constexpr double kCompressRatio = 0.7;
constexpr size_t kForwardHeaderBytes = 25;  // id, tokens, docId, codec, rawLength, length

std::string file_in(const std::string& dir, const char* name) { return dir + "/" + name; }

template <typename Map>
std::vector<typename Map::key_type> sorted_keys(const Map& map) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Encodes the ids as chained NewPFD blocks; keeps them when they take at
// most 0.7 of the plain ids' bytes.
void choose_id_encoding(PostingColumn& column) {
  const size_t n = column.docIds.size();
  if (n == 0) return;
  std::vector<Compression::CompressedBlock> blocks;
  blocks.reserve((n + NewPFD::kBlockSize - 1) / NewPFD::kBlockSize);
  uint32_t prev = 0;
  size_t bytes = 0;
  for (size_t begin = 0; begin < n; begin += NewPFD::kBlockSize) {
    const size_t end = std::min(n, begin + NewPFD::kBlockSize);
    blocks.push_back(NewPFD::encodeBlock(column.docIds, begin, end, prev));
    bytes += blocks.back().data.size() + 4;
  }
  if (static_cast<double>(bytes) / (4.0 * static_cast<double>(n)) <= kCompressRatio) {
    column.blocks = std::move(blocks);
    column.compressed = true;
    column.docIds.clear();
  }
}

// Number of values of a well-formed NewPFD block, or -1 when its data is
// shorter or longer than its header says.
int block_value_count(const Compression::CompressedBlock& block) {
  const auto& data = block.data;
  if (data.size() < 2) return -1;
  const size_t n = data[0];
  const size_t w = data[1];
  if (n == 0 || n > NewPFD::kBlockSize || w > 24 || w % 4 != 0) return -1;
  const size_t bitmapBytes = (n + 7) / 8;
  if (data.size() < 2 + bitmapBytes) return -1;
  size_t exceptions = 0;
  for (size_t i = 0; i < n; ++i) exceptions += (data[2 + i / 8] >> (i % 8)) & 1u;
  const size_t expected = 2 + bitmapBytes + (n * w + 7) / 8 + 4 * exceptions;
  return data.size() == expected ? static_cast<int>(n) : -1;
}

// Appends the documents of `from` (a freshly read entry) to `to`.
void append_entry(PostingColumn& to, PostingColumn&& from) {
  if (from.compressed) {
    to.compressed = true;
    for (auto& block : from.blocks) to.blocks.push_back(std::move(block));
  } else {
    to.docIds.insert(to.docIds.end(), from.docIds.begin(), from.docIds.end());
  }
  const uint32_t base = static_cast<uint32_t>(to.positions.size());
  const size_t skip = to.posOffsets.empty() ? 0 : 1;
  for (size_t i = skip; i < from.posOffsets.size(); ++i) to.posOffsets.push_back(from.posOffsets[i] + base);
  to.positions.insert(to.positions.end(), from.positions.begin(), from.positions.end());
  to.tfs.insert(to.tfs.end(), from.tfs.begin(), from.tfs.end());
}

// Reads one `inverted_index` entry; false when the bytes end inside it.
// `valid` is cleared for a complete entry whose parts disagree (it is then
// skipped).
bool read_column_entry(ByteReader& in, uint32_t& termId, PostingColumn& entry, bool& valid) {
  const size_t start = in.pos();
  auto fail = [&] {
    in.seek(start);
    return false;
  };
  uint8_t flag = 0;
  if (!in.readInt(termId) || !in.readInt(flag)) return fail();
  valid = flag <= 1;
  size_t idCount = 0;
  if (flag == 1) {
    entry.compressed = true;
    uint32_t blockCount = 0;
    if (!in.readInt(blockCount)) return fail();
    // Each block takes at least 8 bytes, which bounds a damaged count.
    if (blockCount > in.remaining() / 8) return fail();
    entry.blocks.resize(blockCount);
    for (auto& block : entry.blocks) {
      uint32_t length = 0;
      const char* bytes = nullptr;
      if (!in.readInt(block.lastValue) || !in.readInt(length) || !in.readBytes(length, bytes)) return fail();
      block.data.assign(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
      const int count = block_value_count(block);
      if (count < 0) valid = false;
      idCount += count < 0 ? 0 : static_cast<size_t>(count);
    }
  } else {
    uint32_t n = 0;
    if (!in.readInt(n)) return fail();
    if (n > in.remaining() / 4) return fail();
    entry.docIds.resize(n);
    for (auto& id : entry.docIds) in.readInt(id);
    idCount = n;
    for (size_t i = 1; i < n; ++i)
      if (entry.docIds[i] <= entry.docIds[i - 1]) valid = false;
  }
  if (!PostingColumn::readPositions(in, entry)) {
    // A complete but inconsistent positions block cannot be told apart
    // from a torn one here; both end the reading of the file.
    return fail();
  }
  if (entry.tfs.size() != idCount) valid = false;
  return true;
}

void note_dropped(std::vector<DroppedBytes>* dropped, const std::string& path, uint64_t bytes) {
  if (dropped && bytes > 0) dropped->push_back({path, bytes});
}

// Reads every complete chunk entry of an `inverted_index` file; returns the
// bytes it could not use (inconsistent entries and a torn tail).
uint64_t read_inverted_index(const std::string& bytes, SealedSegmentReader::PostingMap& postings) {
  ByteReader in(bytes);
  uint64_t unused = 0;
  while (!in.atEnd()) {
    uint32_t entries = 0;
    if (!in.readInt(entries)) return unused + in.remaining();
    for (uint32_t e = 0; e < entries; ++e) {
      uint32_t termId = 0;
      PostingColumn entry;
      bool valid = true;
      const size_t start = in.pos();
      if (!read_column_entry(in, termId, entry, valid)) return unused + in.remaining();
      if (valid && !entry.tfs.empty()) {
        append_entry(postings[termId], std::move(entry));
      } else if (!valid) {
        unused += in.pos() - start;
      }
    }
  }
  return unused;
}

void normalise_columns(SealedSegmentReader::PostingMap& postings) {
  for (auto& [termId, column] : postings) {
    if (column.compressed && !column.docIds.empty()) {
      std::vector<int32_t> ids;
      uint32_t base = 0;
      for (const auto& block : column.blocks) {
        NewPFD::decodeBlockInto(block, base, ids);
        base = block.lastValue;
      }
      ids.insert(ids.end(), column.docIds.begin(), column.docIds.end());
      column.docIds = std::move(ids);
      column.blocks.clear();
      column.compressed = false;
    }
  }
}

// The stored text bytes of a page, read back from its file when offloaded.
std::string stored_text_of(const Document& doc) {
  if (!doc.offloaded || !doc.compressedText.empty()) return doc.compressedText;
  const auto& record = *doc.offloaded;
  std::ifstream in(record.path, std::ios::binary);
  std::string bytes;
  if (!in || !in.seekg(record.offset)) return bytes;
  bytes.resize(record.length);
  in.read(bytes.data(), record.length);
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

bool load_common_files(const std::string& dir, std::string& metadata, std::string& docMeta,
                       std::string& inverted) {
  return read_whole_file(file_in(dir, "metadata"), metadata) &&
         read_whole_file(file_in(dir, "doc_meta"), docMeta) &&
         read_whole_file(file_in(dir, "inverted_index"), inverted);
}

}  // namespace

std::shared_ptr<PostingsList> SealedSegmentReader::getPostings(uint32_t termId) const {
  auto it = postings.find(termId);
  if (it == postings.end() || it->second.tfs.empty()) return nullptr;
  const PostingColumn& column = it->second;
  auto list = std::make_shared<PostingsList>();
  list->docIds = column.decodedDocIds();
  list->tfs = column.tfs;
  const size_t count = list->docIds.size();
  list->positions.resize(count);
  list->columns.push_back({&column, 0, count});
  return list;
}

const Document* SealedSegmentReader::getDocument(int id) const {
  auto it = docs.find(id);
  return it == docs.end() ? nullptr : &it->second;
}

const DocumentMeta* SealedSegmentReader::getDocumentMeta(int docId) const {
  auto it = metas.find(docId);
  if (it == metas.end()) return nullptr;
  DocumentMeta& meta = it->second;
  if (meta.offloaded) {
    Document::OffloadedRecord& record = *meta.offloaded;
    std::call_once(record.loadOnce, [&meta, &record] {
      // A record that cannot be read leaves the members empty.
      std::ifstream in(record.path, std::ios::binary);
      if (!in || !in.seekg(record.offset)) return;
      std::string bytes(record.length, '\0');
      in.read(bytes.data(), record.length);
      bytes.resize(static_cast<size_t>(in.gcount()));
      ByteReader reader(bytes);
      DocumentMeta parsed;
      if (!read_doc_meta_record(reader, parsed)) return;
      // docId, fileHash, key and fileName are already set and may be read
      // without the once flag, so they are left alone.
      meta.totalPages = parsed.totalPages;
      meta.title = std::move(parsed.title);
      meta.creators = std::move(parsed.creators);
      meta.keywords = std::move(parsed.keywords);
      meta.tags = std::move(parsed.tags);
      meta.notes = std::move(parsed.notes);
      meta.annotation = std::move(parsed.annotation);
      meta.collections = std::move(parsed.collections);
      meta.publisher = std::move(parsed.publisher);
      meta.publishTime = std::move(parsed.publishTime);
      meta.abstract = std::move(parsed.abstract);
      meta.references = std::move(parsed.references);
    });
  }
  return &meta;
}

size_t SealedSegmentReader::getDocLength(int id) const {
  auto it = docLens.find(id);
  return it == docLens.end() ? 0 : it->second;
}

void SealedSegmentReader::collectAllDocIds(std::vector<int>& out) const {
  out.reserve(out.size() + docs.size());
  for (const auto& [id, doc] : docs) out.push_back(id);
}

bool SealedSegmentReader::hasOffloadedRecords() const { return anyOffloaded_; }

void SealedSegmentReader::computeRange() {
  minDocId = 0;
  maxDocId = -1;
  if (!docs.empty()) {
    minDocId = docs.begin()->first;
    maxDocId = docs.begin()->first;
    for (const auto& [id, doc] : docs) {
      minDocId = std::min(minDocId, id);
      maxDocId = std::max(maxDocId, id);
      if (doc.offloaded) anyOffloaded_ = true;
    }
  }
  totalTokens = 0;
  for (const auto& [id, length] : docLens) totalTokens += length;

  minDocLength = 0;
  for (const auto& [id, length] : docLens) {
    if (length > 0 && (minDocLength == 0 || length < minDocLength)) minDocLength = length;
  }
  denseDocLens.clear();
  const int64_t span = static_cast<int64_t>(maxDocId) - minDocId + 1;
  if (span > 0 && span <= 4 * static_cast<int64_t>(docs.size()) + 1024) {
    denseDocLens.assign(static_cast<size_t>(span), 0);
    for (const auto& [id, length] : docLens) {
      if (id < minDocId || id > maxDocId) continue;
      denseDocLens[static_cast<size_t>(id - minDocId)] =
          static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX));
    }
  }
}

std::shared_ptr<SealedSegmentReader> SealedSegmentReader::fromInMemory(PostingMap&& postings, DocMap&& docs,
                                                                       MetaMap&& metas, LengthMap&& docLens) {
  auto segment = std::make_shared<SealedSegmentReader>();
  segment->postings = std::move(postings);
  segment->docs = std::move(docs);
  segment->metas = std::move(metas);
  segment->docLens = std::move(docLens);
  for (auto it = segment->postings.begin(); it != segment->postings.end();) {
    PostingColumn& column = it->second;
    if (column.docIds.empty()) {
      it = segment->postings.erase(it);
      continue;
    }
    choose_id_encoding(column);
    column.sealShrink();
    ++it;
  }
  segment->computeRange();
  return segment;
}

bool SealedSegmentReader::write_to_directory(const std::string& dir) const {
  if (!ensure_directory(dir)) return false;

  std::string metadata(kIndexVersion);
  BinaryIO::appendInt<uint32_t>(metadata, static_cast<uint32_t>(docs.size()));

  std::string forward;
  for (int id : sorted_keys(docs)) {
    const Document& doc = docs.at(id);
    const std::string stored = stored_text_of(doc);
    auto lenIt = docLens.find(id);
    BinaryIO::appendInt<int32_t>(forward, id);
    BinaryIO::appendInt<uint64_t>(forward, lenIt == docLens.end() ? 0 : lenIt->second);
    BinaryIO::appendInt<int32_t>(forward, doc.docId);
    BinaryIO::appendInt<uint8_t>(forward, doc.offloaded ? doc.offloaded->codec : doc.codec);
    BinaryIO::appendInt<uint32_t>(forward, doc.offloaded ? doc.offloaded->rawLength : doc.rawLength);
    BinaryIO::appendInt<uint32_t>(forward, static_cast<uint32_t>(stored.size()));
    forward += stored;
    BinaryIO::appendInt<int32_t>(forward, doc.pageNo);
  }

  std::string docMeta;
  for (int docId : sorted_keys(metas)) append_doc_meta_record(docMeta, *getDocumentMeta(docId));

  std::string inverted;
  BinaryIO::appendInt<uint32_t>(inverted, static_cast<uint32_t>(postings.size()));
  for (uint32_t termId : sorted_keys(postings)) {
    const PostingColumn& column = postings.at(termId);
    BinaryIO::appendInt<uint32_t>(inverted, termId);
    BinaryIO::appendInt<uint8_t>(inverted, column.compressed ? 1 : 0);
    if (column.compressed) {
      BinaryIO::appendInt<uint32_t>(inverted, static_cast<uint32_t>(column.blocks.size()));
      for (const auto& block : column.blocks) {
        BinaryIO::appendInt<uint32_t>(inverted, block.lastValue);
        BinaryIO::appendInt<uint32_t>(inverted, static_cast<uint32_t>(block.data.size()));
        inverted.append(block.data.begin(), block.data.end());
      }
    } else {
      BinaryIO::appendInt<uint32_t>(inverted, static_cast<uint32_t>(column.docIds.size()));
      for (int32_t id : column.docIds) BinaryIO::appendInt<int32_t>(inverted, id);
    }
    column.writePositions(inverted);
  }

  return write_file_atomically(file_in(dir, "metadata"), metadata) &&
         write_file_atomically(file_in(dir, "forward_index"), forward) &&
         write_file_atomically(file_in(dir, "doc_meta"), docMeta) &&
         write_file_atomically(file_in(dir, "inverted_index"), inverted);
}

std::shared_ptr<SealedSegmentReader> SealedSegmentReader::load_from_directory(const std::string& dir,
                                                                             std::vector<DroppedBytes>* dropped) {
  std::string metadata, forward, docMeta, inverted;
  if (!read_whole_file(file_in(dir, "forward_index"), forward) ||
      !load_common_files(dir, metadata, docMeta, inverted))
    return nullptr;

  auto segment = std::make_shared<SealedSegmentReader>();
  ByteReader in(forward);
  while (!in.atEnd()) {
    const size_t recordStart = in.pos();
    int32_t id = 0, docId = 0, pageNo = 0;
    uint64_t tokens = 0;
    uint8_t codec = 0;
    uint32_t rawLength = 0, length = 0;
    const char* stored = nullptr;
    if (!in.readInt(id) || !in.readInt(tokens) || !in.readInt(docId) || !in.readInt(codec) ||
        !in.readInt(rawLength) || !in.readInt(length) || !in.readBytes(length, stored) || !in.readInt(pageNo)) {
      in.seek(recordStart);
      break;  // torn tail
    }
    Document doc;
    doc.docId = docId;
    doc.pageNo = pageNo;
    doc.compressedText.assign(stored, length);
    doc.codec = codec;
    doc.rawLength = rawLength;
    segment->docs[id] = std::move(doc);
    segment->docLens[id] = static_cast<size_t>(tokens);
  }
  note_dropped(dropped, file_in(dir, "forward_index"), in.remaining());

  ByteReader metaIn(docMeta);
  DocumentMeta meta;
  for (size_t start = 0; !metaIn.atEnd(); start = metaIn.pos()) {
    if (!read_doc_meta_record(metaIn, meta)) {
      metaIn.seek(start);
      break;
    }
    segment->metas[meta.docId] = std::move(meta);
  }
  note_dropped(dropped, file_in(dir, "doc_meta"), metaIn.remaining());

  note_dropped(dropped, file_in(dir, "inverted_index"), read_inverted_index(inverted, segment->postings));
  normalise_columns(segment->postings);
  segment->computeRange();
  return segment;
}

std::shared_ptr<SealedSegmentReader> SealedSegmentReader::load_from_directory_offloaded(
    const std::string& dir, std::vector<DroppedBytes>* dropped) {
  const std::string forwardPath = file_in(dir, "forward_index");
  const std::string docMetaPath = file_in(dir, "doc_meta");
  std::string metadata, docMeta, inverted;
  std::ifstream forward(forwardPath, std::ios::binary);
  if (!forward || !load_common_files(dir, metadata, docMeta, inverted)) return nullptr;

  auto segment = std::make_shared<SealedSegmentReader>();
  forward.seekg(0, std::ios::end);
  const int64_t fileSize = forward.tellg();
  forward.seekg(0);
  int64_t recordStart = 0;
  char header[kForwardHeaderBytes];
  while (recordStart + static_cast<int64_t>(kForwardHeaderBytes) <= fileSize) {
    forward.seekg(recordStart);
    if (!forward.read(header, kForwardHeaderBytes)) break;
    ByteReader fields(header, kForwardHeaderBytes);
    int32_t id = 0, docId = 0, pageNo = 0;
    uint64_t tokens = 0;
    uint8_t codec = 0;
    uint32_t rawLength = 0, length = 0;
    fields.readInt(id);
    fields.readInt(tokens);
    fields.readInt(docId);
    fields.readInt(codec);
    fields.readInt(rawLength);
    fields.readInt(length);
    const int64_t pageNoAt = recordStart + static_cast<int64_t>(kForwardHeaderBytes) + length;
    if (pageNoAt + 4 > fileSize) break;  // torn tail
    char pageBytes[4];
    forward.seekg(pageNoAt);
    if (!forward.read(pageBytes, 4)) break;
    ByteReader(pageBytes, 4).readInt(pageNo);

    auto record = std::make_shared<Document::OffloadedRecord>();
    record->path = forwardPath;
    record->offset = recordStart + static_cast<int64_t>(kForwardHeaderBytes);
    record->length = length;
    record->codec = codec;
    record->rawLength = rawLength;
    Document doc;
    doc.docId = docId;
    doc.pageNo = pageNo;
    doc.codec = codec;
    doc.rawLength = rawLength;
    doc.offloaded = std::move(record);
    segment->docs[id] = std::move(doc);
    segment->docLens[id] = static_cast<size_t>(tokens);
    recordStart = pageNoAt + 4;
  }
  note_dropped(dropped, forwardPath, static_cast<uint64_t>(fileSize - std::min(recordStart, fileSize)));

  ByteReader metaIn(docMeta);
  DocumentMeta parsed;
  while (!metaIn.atEnd()) {
    const size_t start = metaIn.pos();
    if (!read_doc_meta_record(metaIn, parsed)) {
      metaIn.seek(start);
      break;
    }
    DocumentMeta meta;
    meta.docId = parsed.docId;
    meta.fileHash = std::move(parsed.fileHash);
    meta.key = std::move(parsed.key);
    meta.fileName = std::move(parsed.fileName);
    auto record = std::make_shared<Document::OffloadedRecord>();
    record->path = docMetaPath;
    record->offset = static_cast<int64_t>(start);
    record->length = static_cast<uint32_t>(metaIn.pos() - start);
    meta.offloaded = std::move(record);
    segment->metas[meta.docId] = std::move(meta);
  }
  note_dropped(dropped, docMetaPath, metaIn.remaining());

  note_dropped(dropped, file_in(dir, "inverted_index"), read_inverted_index(inverted, segment->postings));
  normalise_columns(segment->postings);
  segment->computeRange();
  return segment;
}
