/*
 * A sealed, read-only index segment holds encoded postings, per-document stored text, metadata and
 * token lengths. It is built either from in-memory maps through EncodedPostings::seal or by
 * loading a segment directory holding the files metadata, forward_index, doc_meta and
 * inverted_index. Loading has two forms: one reads each document's stored text into memory, the
 * other records only where each text and metadata record sits in its file. The second form keeps
 * four identity fields of the metadata in memory and fills the rest on first access. Every
 * construction path ends in computeRange, which derives the id range, token totals and a dense
 * length table from the loaded maps.
 */
#include "text_search/sealed_segment.h"

#include <algorithm>
#include <fstream>

#include "text_search/binary_io.h"
#include "text_search/byte_reader.h"
#include "text_search/index_files.h"

namespace {

// 4 (id) + 8 (tokens) + 4 (docId) + 1 (codec) + 4 (rawLength) + 4 (length) bytes; the stored text
// and a 4-byte pageNo follow the header.
constexpr size_t kForwardHeaderBytes = 25;  // id, tokens, docId, codec, rawLength, length

std::string file_in(const std::string& dir, const char* name) { return dir + "/" + name; }

template <typename Map>
std::vector<typename Map::key_type> sorted_keys(const Map& map) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  // Files are written in ascending id order, whatever order the map iterates in.
  std::sort(keys.begin(), keys.end());
  return keys;
}

void note_dropped(std::vector<DroppedBytes>* dropped, const std::string& path, uint64_t bytes) {
  // A null list or a zero count records nothing, so callers may pass null to ignore losses.
  if (dropped && bytes > 0) dropped->push_back({path, bytes});
}

// The record an offloaded metadata record locates; false when its file
// cannot be read or the bytes do not parse.
bool read_offloaded_meta(const Document::OffloadedRecord& record, DocumentMeta& parsed) {
  // The bytes [offset, offset + length) of the record's file must hold one whole metadata record.
  const std::string bytes = read_file_range(record.path, record.offset, record.length);
  ByteReader reader(bytes);
  return read_doc_meta_record(reader, parsed);
}

bool load_common_files(const std::string& dir, std::string& metadata, std::string& docMeta) {
  // Reading stops at the first file that fails.
  return read_whole_file(file_in(dir, "metadata"), metadata) && read_whole_file(file_in(dir, "doc_meta"), docMeta);
}

// Reads the `inverted_index` file into the segment's encoded postings;
// false when it cannot be read.
bool load_postings(SealedSegmentReader& segment, const std::string& dir, std::vector<DroppedBytes>* dropped) {
  uint64_t unused = 0;
  // Bytes of the file that the postings reader did not use are reported as dropped, not treated as
  // a failure.
  auto postings = EncodedPostings::readFile(file_in(dir, "inverted_index"), unused);
  if (!postings) return false;
  segment.postings = std::move(*postings);
  note_dropped(dropped, file_in(dir, "inverted_index"), unused);
  return true;
}

}  // namespace

std::shared_ptr<PostingsList> SealedSegmentReader::getPostings(uint32_t termId) const {
  auto column = postings.find(termId);
  // A term missing from the segment, or whose column has no frequencies, has no list.
  if (!column || column->tfs.empty()) return nullptr;
  auto list = std::make_shared<PostingsList>();
  list->docIds = column->docIds;
  list->tfs = column->tfs;
  const size_t count = list->docIds.size();
  // The per-entry positions stay empty; they are reached through the single column reference,
  // which spans all entries.
  list->positions.resize(count);
  // column.get() is taken here, before the move below empties column; the list then owns the
  // decoded column, so this reference stays valid as long as the list lives.
  list->columns.push_back({column.get(), 0, count});
  list->decodedColumns.push_back(std::move(column));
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
    // call_once fills the offloaded members the first time any thread asks, and other callers wait
    // for it. The lambda also returns normally after a failed read, so a record that cannot be
    // read is never tried again and its members stay empty.
    std::call_once(record.loadOnce, [&meta, &record] {
      // A record that cannot be read leaves the members empty.
      DocumentMeta parsed;
      if (!read_offloaded_meta(record, parsed)) return;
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
  // An id without a recorded length counts as 0 tokens.
  return it == docLens.end() ? 0 : it->second;
}

void SealedSegmentReader::collectAllDocIds(std::vector<int>& out) const {
  out.reserve(out.size() + docs.size());
  // Ids are appended in the iteration order of docs.
  for (const auto& [id, doc] : docs) out.push_back(id);
}

bool SealedSegmentReader::hasOffloadedRecords() const { return anyOffloaded_; }

std::shared_ptr<SealedSegmentReader> SealedSegmentReader::reloadOffloaded(const std::string& dir) const {
  std::vector<DroppedBytes> dropped;
  // A fresh offloaded reader is accepted only if nothing was dropped and it holds as many
  // documents and metadata records as this one; the segment number is carried over.
  auto loaded = load_from_directory_offloaded(dir, &dropped);
  if (!loaded || !dropped.empty() || loaded->docs.size() != docs.size() || loaded->metas.size() != metas.size())
    return nullptr;
  loaded->segmentNo = segmentNo;
  return loaded;
}

DocumentMeta wholeMeta(const DocumentMeta& meta) {
  if (!meta.offloaded) return meta;
  DocumentMeta whole;
  // A failed parse may leave some fields set, so the result is reset to defaults, and only the
  // four in-memory fields below survive.
  if (!read_offloaded_meta(*meta.offloaded, whole)) whole = DocumentMeta{};
  // These four are kept in memory, and are what the index knows for sure.
  whole.docId = meta.docId;
  whole.fileHash = meta.fileHash;
  whole.key = meta.key;
  whole.fileName = meta.fileName;
  return whole;
}

void SealedSegmentReader::computeRange() {
  // An empty segment keeps min 0 and max -1, which gives a span of 0 below and so no dense table.
  minDocId = 0;
  maxDocId = -1;
  if (!docs.empty()) {
    minDocId = docs.begin()->first;
    maxDocId = docs.begin()->first;
    for (const auto& [id, doc] : docs) {
      minDocId = std::min(minDocId, id);
      maxDocId = std::max(maxDocId, id);
      // anyOffloaded_ is only set here and never cleared.
      if (doc.offloaded) anyOffloaded_ = true;
    }
  }
  residentTextBytes_ = 0;
  for (const auto& [id, doc] : docs) residentTextBytes_ += doc.compressedText.size() + doc.text.size();
  totalTokens = 0;
  for (const auto& [id, length] : docLens) totalTokens += length;

  minDocLength = 0;
  for (const auto& [id, length] : docLens) {
    // The smallest nonzero length; it stays 0 when there are no documents or every document has
    // zero tokens.
    if (length > 0 && (minDocLength == 0 || length < minDocLength)) minDocLength = length;
  }
  denseDocLens.clear();
  const int64_t span = static_cast<int64_t>(maxDocId) - minDocId + 1;
  // The dense table is built only when the id span is at most four times the document count plus
  // 1024. Example: 100 documents with ids 0..1423 (span 1424) get one, while ids 0..1424 (span
  // 1425) do not.
  if (span > 0 && span <= 4 * static_cast<int64_t>(docs.size()) + 1024) {
    denseDocLens.assign(static_cast<size_t>(span), 0);
    for (const auto& [id, length] : docLens) {
      // Lengths of ids outside the document range are skipped, and lengths above UINT32_MAX are
      // clamped.
      if (id < minDocId || id > maxDocId) continue;
      denseDocLens[static_cast<size_t>(id - minDocId)] =
          static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX));
    }
  }
}

std::shared_ptr<SealedSegmentReader> SealedSegmentReader::fromInMemory(PostingMap&& postings, DocMap&& docs,
                                                                       MetaMap&& metas, LengthMap&& docLens) {
  // Seals the in-memory postings into their encoded form; fromEncoded does the rest.
  return fromEncoded(EncodedPostings::seal(std::move(postings)), std::move(docs), std::move(metas),
                     std::move(docLens));
}

std::shared_ptr<SealedSegmentReader> SealedSegmentReader::fromInMemory(PostingMap&& postings, PostingArena&& arena,
                                                                       DocMap&& docs, MetaMap&& metas,
                                                                       LengthMap&& docLens) {
  return fromEncoded(EncodedPostings::seal(std::move(postings), std::move(arena)), std::move(docs),
                     std::move(metas), std::move(docLens));
}

std::shared_ptr<SealedSegmentReader> SealedSegmentReader::fromEncoded(EncodedPostings&& postings, DocMap&& docs,
                                                                      MetaMap&& metas, LengthMap&& docLens) {
  auto segment = std::make_shared<SealedSegmentReader>();
  segment->postings = std::move(postings);
  segment->docs = std::move(docs);
  segment->metas = std::move(metas);
  segment->docLens = std::move(docLens);
  // computeRange runs last, once every map is in place, since it reads them all.
  segment->computeRange();
  return segment;
}

bool SealedSegmentReader::write_to_directory(const std::string& dir) const {
  if (!ensure_directory(dir)) return false;

  // metadata holds the version text followed by the document count.
  std::string metadata(kIndexVersion);
  BinaryIO::appendInt<uint32_t>(metadata, static_cast<uint32_t>(docs.size()));

  std::string forward;
  for (int id : sorted_keys(docs)) {
    const Document& doc = docs.at(id);
    const std::string stored = storedTextOf(doc);
    auto lenIt = docLens.find(id);
    // Record layout matches kForwardHeaderBytes: id, tokens, docId, codec, rawLength and length,
    // then the stored bytes and pageNo. A document without a recorded length gets 0 tokens.
    BinaryIO::appendInt<int32_t>(forward, id);
    BinaryIO::appendInt<uint64_t>(forward, lenIt == docLens.end() ? 0 : lenIt->second);
    BinaryIO::appendInt<int32_t>(forward, doc.docId);
    // An offloaded document takes its codec and raw length from its record.
    BinaryIO::appendInt<uint8_t>(forward, doc.offloaded ? doc.offloaded->codec : doc.codec);
    BinaryIO::appendInt<uint32_t>(forward, doc.offloaded ? doc.offloaded->rawLength : doc.rawLength);
    BinaryIO::appendInt<uint32_t>(forward, static_cast<uint32_t>(stored.size()));
    forward += stored;
    BinaryIO::appendInt<int32_t>(forward, doc.pageNo);
  }

  std::string docMeta;
  // getDocumentMeta fills offloaded metadata first, so each record is written whole.
  for (int docId : sorted_keys(metas)) append_doc_meta_record(docMeta, *getDocumentMeta(docId));

  // Each file is replaced atomically, and writing stops at the first failure; inverted_index is
  // written last.
  const bool written = write_file_atomically(file_in(dir, "metadata"), metadata) &&
                       write_file_atomically(file_in(dir, "forward_index"), forward) &&
                       write_file_atomically(file_in(dir, "doc_meta"), docMeta) &&
                       postings.writeFile(file_in(dir, "inverted_index"));
  // From now on the postings are read from the file just written.
  if (written) postings.useFile(file_in(dir, "inverted_index"));
  return written;
}

std::shared_ptr<SealedSegmentReader> SealedSegmentReader::load_from_directory(const std::string& dir,
                                                                             std::vector<DroppedBytes>* dropped) {
  std::string metadata, forward, docMeta;
  auto segment = std::make_shared<SealedSegmentReader>();
  // Any unreadable file, the postings included, fails the whole load.
  if (!read_whole_file(file_in(dir, "forward_index"), forward) || !load_common_files(dir, metadata, docMeta) ||
      !load_postings(*segment, dir, dropped))
    return nullptr;

  ByteReader in(forward);
  while (!in.atEnd()) {
    const size_t recordStart = in.pos();
    int32_t id = 0, docId = 0, pageNo = 0;
    uint64_t tokens = 0;
    uint8_t codec = 0;
    uint32_t rawLength = 0, length = 0;
    const char* stored = nullptr;
    // A record that does not parse completely is treated as a torn tail. The reader returns to its
    // start so that remaining() counts it as dropped, and the records before it are kept.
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
    // A later record with the same id replaces an earlier one.
    segment->docs[id] = std::move(doc);
    segment->docLens[id] = static_cast<size_t>(tokens);
  }
  note_dropped(dropped, file_in(dir, "forward_index"), in.remaining());

  ByteReader metaIn(docMeta);
  DocumentMeta meta;
  // Metadata records are read up to the first one that does not parse; its bytes and everything
  // after them are reported as dropped.
  for (size_t start = 0; !metaIn.atEnd(); start = metaIn.pos()) {
    if (!read_doc_meta_record(metaIn, meta)) {
      metaIn.seek(start);
      break;
    }
    segment->metas[meta.docId] = std::move(meta);
  }
  note_dropped(dropped, file_in(dir, "doc_meta"), metaIn.remaining());

  segment->computeRange();
  return segment;
}

std::shared_ptr<SealedSegmentReader> SealedSegmentReader::load_from_directory_offloaded(
    const std::string& dir, std::vector<DroppedBytes>* dropped) {
  const std::string forwardPath = file_in(dir, "forward_index");
  const std::string docMetaPath = file_in(dir, "doc_meta");
  std::string metadata, docMeta;
  // Only the header and pageNo of each forward record are read; the stored text stays in the file
  // and is located by its offset.
  std::ifstream forward(forwardPath, std::ios::binary);
  auto segment = std::make_shared<SealedSegmentReader>();
  if (!forward || !load_common_files(dir, metadata, docMeta) || !load_postings(*segment, dir, dropped))
    return nullptr;

  forward.seekg(0, std::ios::end);
  const int64_t fileSize = forward.tellg();
  forward.seekg(0);
  int64_t recordStart = 0;
  char header[kForwardHeaderBytes];
  // A header that does not fit in the file ends the scan.
  while (recordStart + static_cast<int64_t>(kForwardHeaderBytes) <= fileSize) {
    forward.seekg(recordStart);
    if (!forward.read(header, kForwardHeaderBytes)) break;
    ByteReader fields(header, kForwardHeaderBytes);
    int32_t id = 0, docId = 0, pageNo = 0;
    uint64_t tokens = 0;
    uint8_t codec = 0;
    uint32_t rawLength = 0, length = 0;
    // All 25 header bytes were read above, so these reads need no checks.
    fields.readInt(id);
    fields.readInt(tokens);
    fields.readInt(docId);
    fields.readInt(codec);
    fields.readInt(rawLength);
    fields.readInt(length);
    // Example: a record at 0 with length 10 has its text at 25..34, its pageNo at 35..38, and the
    // next record starts at 39.
    const int64_t pageNoAt = recordStart + static_cast<int64_t>(kForwardHeaderBytes) + length;
    if (pageNoAt + 4 > fileSize) break;  // torn tail
    char pageBytes[4];
    forward.seekg(pageNoAt);
    if (!forward.read(pageBytes, 4)) break;
    ByteReader(pageBytes, 4).readInt(pageNo);

    auto record = std::make_shared<Document::OffloadedRecord>();
    record->path = forwardPath;
    // The offset points at the stored text, just past the header.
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
  // Everything from the first incomplete record to the end of the file is reported as dropped.
  note_dropped(dropped, forwardPath, static_cast<uint64_t>(fileSize - std::min(recordStart, fileSize)));

  ByteReader metaIn(docMeta);
  DocumentMeta parsed;
  while (!metaIn.atEnd()) {
    const size_t start = metaIn.pos();
    if (!read_doc_meta_record(metaIn, parsed)) {
      metaIn.seek(start);
      break;
    }
    // Only the identity fields stay in memory; the record's offset and length in doc_meta let
    // getDocumentMeta parse the rest later.
    DocumentMeta meta;
    meta.docId = parsed.docId;
    meta.fileHash = std::move(parsed.fileHash);
    meta.key = std::move(parsed.key);
    meta.fileName = std::move(parsed.fileName);
    auto record = std::make_shared<Document::OffloadedRecord>();
    record->path = docMetaPath;
    record->offset = static_cast<int64_t>(start);
    // The length covers exactly the bytes the parse just consumed.
    record->length = static_cast<uint32_t>(metaIn.pos() - start);
    meta.offloaded = std::move(record);
    segment->metas[meta.docId] = std::move(meta);
  }
  note_dropped(dropped, docMetaPath, metaIn.remaining());

  segment->computeRange();
  return segment;
}
