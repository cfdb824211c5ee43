#include "text_search/encoded_postings.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "text_search/binary_io.h"
#include "text_search/byte_reader.h"
#include "text_search/index_files.h"

// The bytes of the postings: a heap string or a read-only file mapping.
class EncodedPostings::Storage {
 public:
  explicit Storage(std::string bytes) : heap_(std::move(bytes)), data_(heap_.data()), size_(heap_.size()) {}
  Storage(const char* mapped, size_t size) : data_(mapped), size_(size), mapped_(true) {}
  ~Storage() {
    if (mapped_ && size_ > 0) ::munmap(const_cast<char*>(data_), size_);
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // A mapping of `path` when it holds `size` bytes; null otherwise.
  static std::shared_ptr<const Storage> map(const std::string& path, size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    void* at = MAP_FAILED;
    if (::fstat(fd, &info) == 0 && static_cast<size_t>(info.st_size) == size && size > 0)
      at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) return nullptr;
    return std::make_shared<const Storage>(static_cast<const char*>(at), size);
  }

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  bool sameBytes(const Storage& other) const { return view() == other.view(); }
  // Lets the pages read so far go; they are read again from the file when
  // needed.
  void release() const {
    if (mapped_ && size_ > 0) ::madvise(const_cast<char*>(data_), size_, MADV_DONTNEED);
  }

 private:
  std::string heap_;
  const char* data_;
  size_t size_;
  bool mapped_ = false;
};

namespace {

constexpr double kCompressRatio = 0.7;
constexpr uint16_t kMaxTf = 65535;

// Encodes the ids as chained NewPFD blocks; keeps them when they take at
// most 0.7 of the plain ids' bytes.
void choose_id_encoding(PostingColumn& column) {
  const size_t n = column.docIds.size();
  // A block takes at least 2 header bytes, one bitmap byte and its 4-byte
  // last value, and all but one delta of ascending ids are at least 1 (a
  // 4-bit width or a 4-byte exception): 7 bytes for one id, 8 for two, 9
  // for three, always above 0.7 of the plain 4 bytes an id. Most columns
  // are that short, and are left plain without trying.
  if (n <= 3) return;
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
int block_value_count(const uint8_t* data, size_t size) {
  if (size < 2) return -1;
  const size_t n = data[0];
  const size_t w = data[1];
  if (n == 0 || n > NewPFD::kBlockSize || w > 24 || w % 4 != 0) return -1;
  const size_t bitmapBytes = (n + 7) / 8;
  if (size < 2 + bitmapBytes) return -1;
  size_t exceptions = 0;
  for (size_t i = 0; i < n; ++i) exceptions += (data[2 + i / 8] >> (i % 8)) & 1u;
  const size_t expected = 2 + bitmapBytes + (n * w + 7) / 8 + 4 * exceptions;
  return size == expected ? static_cast<int>(n) : -1;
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

// A column joined from entries that mix blocks and plain ids keeps plain ids.
void normalise(PostingColumn& column) {
  if (!column.compressed || column.docIds.empty()) return;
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
      const int count = block_value_count(block.data.data(), block.data.size());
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

void append_column(std::string& out, uint32_t termId, const PostingColumn& column) {
  BinaryIO::appendInt<uint32_t>(out, termId);
  BinaryIO::appendInt<uint8_t>(out, column.compressed ? 1 : 0);
  if (column.compressed) {
    BinaryIO::appendInt<uint32_t>(out, static_cast<uint32_t>(column.blocks.size()));
    for (const auto& block : column.blocks) {
      BinaryIO::appendInt<uint32_t>(out, block.lastValue);
      BinaryIO::appendInt<uint32_t>(out, static_cast<uint32_t>(block.data.size()));
      out.append(block.data.begin(), block.data.end());
    }
  } else {
    BinaryIO::appendInt<uint32_t>(out, static_cast<uint32_t>(column.docIds.size()));
    for (int32_t id : column.docIds) BinaryIO::appendInt<int32_t>(out, id);
  }
  column.writePositions(out);
}

// Little-endian reads from bytes whose layout was checked when they were
// taken in (an encoded segment only holds consistent entries).
uint32_t u32_at(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Variable-byte value at `p` (at most 5 bytes, not past `end`); advances `p`.
uint32_t vb_at(const uint8_t*& p, const uint8_t* end) {
  uint32_t value = 0;
  for (int shift = 0; shift <= 28 && p < end; shift += 7) {
    const uint8_t byte = *p++;
    value |= static_cast<uint32_t>(byte & 0x7f) << shift;
    if (byte < 0x80) break;
  }
  return value;
}

// Decodes `count` variable-byte values from `p` (not past `end`), handing
// each to `emit`; advances `p`. Eight bytes without a continuation bit are
// eight one-byte values, which is nearly every frequency and position-offset
// delta, so they are taken in one step.
template <typename Emit>
void decode_vb_run(const uint8_t*& p, const uint8_t* end, size_t count, Emit&& emit) {
  size_t i = 0;
  while (i < count) {
    if (count - i >= 8 && end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        for (int b = 0; b < 8; ++b) emit(static_cast<uint32_t>(p[b]));
        p += 8;
        i += 8;
        continue;
      }
    }
    emit(vb_at(p, end));
    ++i;
  }
}

}  // namespace

EncodedPostings::Builder::Builder() { BinaryIO::appendInt<uint32_t>(bytes_, 0); }

void EncodedPostings::Builder::add(uint32_t termId, PostingColumn&& column, bool chooseIds) {
  if (column.tfs.empty()) return;
  if (chooseIds) choose_id_encoding(column);
  termIds_.push_back(termId);
  entryStarts_.push_back(bytes_.size());
  append_column(bytes_, termId, column);
}

EncodedPostings EncodedPostings::Builder::finish() {
  const std::string count = [n = static_cast<uint32_t>(termIds_.size())] {
    std::string bytes;
    BinaryIO::appendInt<uint32_t>(bytes, n);
    return bytes;
  }();
  bytes_.replace(0, count.size(), count);
  bytes_.shrink_to_fit();
  termIds_.shrink_to_fit();
  entryStarts_.shrink_to_fit();
  return fromParts(std::move(bytes_), std::move(termIds_), std::move(entryStarts_));
}

EncodedPostings EncodedPostings::fromParts(std::string bytes, std::vector<uint32_t> termIds,
                                           std::vector<uint64_t> starts) {
  EncodedPostings result;
  result.storage_ = std::make_shared<const Storage>(std::move(bytes));
  result.termIds_ = std::move(termIds);
  result.entryStarts_ = EntryOffsets(std::move(starts));
  result.buildDirectory();
  return result;
}

std::shared_ptr<const EncodedPostings::Storage> EncodedPostings::storage() const {
  auto current = std::atomic_load(&storage_);
  if (!current) {
    static const auto empty = std::make_shared<const Storage>(std::string(4, '\0'));
    return empty;
  }
  return current;
}

void EncodedPostings::releasePages() const { storage()->release(); }

std::string EncodedPostings::bytes() const { return std::string(storage()->view()); }

size_t EncodedPostings::byteCount() const { return storage()->size(); }

bool EncodedPostings::writeFile(const std::string& path) const {
  return write_file_atomically(path, storage()->view());
}

void EncodedPostings::useFile(const std::string& path) const {
  const auto current = storage();
  auto mapped = Storage::map(path, current->size());
  if (!mapped || !mapped->sameBytes(*current)) return;
  mapped->release();
  std::atomic_store(&storage_, std::shared_ptr<const Storage>(std::move(mapped)));
}

EncodedPostings EncodedPostings::encode(ColumnMap& columns, bool chooseIds) {
  std::vector<uint32_t> termIds;
  termIds.reserve(columns.size());
  for (const auto& [termId, column] : columns) termIds.push_back(termId);
  std::sort(termIds.begin(), termIds.end());
  Builder builder;
  for (uint32_t termId : termIds) {
    auto it = columns.find(termId);
    builder.add(termId, std::move(it->second), chooseIds);
    columns.erase(it);
  }
  return builder.finish();
}

EncodedPostings EncodedPostings::seal(ColumnMap&& columns) {
  // Columns without documents are dropped: only a column whose ids are
  // empty has no `tfs` either once it is sealed.
  for (auto it = columns.begin(); it != columns.end();) {
    if (it->second.docIds.empty())
      it = columns.erase(it);
    else
      ++it;
  }
  return encode(columns, true);
}

EncodedPostings EncodedPostings::seal(ColumnMap&& columns, PostingArena&& pages) {
  if (pages.empty()) return seal(std::move(columns));
  Builder builder;
  pages.buildColumns(std::move(columns),
                     [&builder](uint32_t termId, PostingColumn& column) { builder.add(termId, std::move(column)); });
  return builder.finish();
}

EncodedPostings EncodedPostings::fromFile(std::string bytes, uint64_t& unusedBytes) {
  return fromStorage(std::make_shared<const Storage>(std::move(bytes)), unusedBytes);
}

std::optional<EncodedPostings> EncodedPostings::readFile(const std::string& path, uint64_t& unusedBytes) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  if (auto mapped = Storage::map(path, static_cast<size_t>(info.st_size))) {
    return fromStorage(std::move(mapped), unusedBytes);
  }
  // An empty file (nothing to map), or one that cannot be mapped.
  std::string bytes;
  if (!read_whole_file(path, bytes)) return std::nullopt;
  return fromFile(std::move(bytes), unusedBytes);
}

EncodedPostings EncodedPostings::fromStorage(std::shared_ptr<const Storage> storage, uint64_t& unusedBytes) {
  // A file as `encode` writes it (one chunk of consistent entries in
  // ascending term id order) is kept as it is; anything else is decoded,
  // joined per term and written again in that form.
  const std::string_view bytes = storage->view();
  ByteReader in(bytes.data(), bytes.size());
  unusedBytes = 0;
  bool canonical = true;
  std::vector<uint32_t> termIds;  // of the usable entries, in file order
  std::vector<uint64_t> starts;
  size_t chunks = 0;
  while (!in.atEnd()) {
    uint32_t entries = 0;
    if (!in.readInt(entries)) break;
    ++chunks;
    uint32_t e = 0;
    for (; e < entries; ++e) {
      uint32_t termId = 0;
      PostingColumn entry;
      bool valid = true;
      const size_t start = in.pos();
      if (!read_column_entry(in, termId, entry, valid)) break;
      if (!valid) {
        unusedBytes += in.pos() - start;
        canonical = false;
        continue;
      }
      if (entry.tfs.empty() || (!termIds.empty() && termId <= termIds.back())) canonical = false;
      if (entry.tfs.empty()) continue;
      termIds.push_back(termId);
      starts.push_back(start);
    }
    if (e < entries) break;  // torn
  }
  unusedBytes += in.remaining();
  if (chunks != 1 || !in.atEnd()) canonical = false;
  if (canonical) {
    // The check read every page of a mapping; they need not stay.
    storage->release();
    EncodedPostings result;
    result.storage_ = std::move(storage);
    result.termIds_ = std::move(termIds);
    result.entryStarts_ = EntryOffsets(std::move(starts));
    result.buildDirectory();
    return result;
  }
  ColumnMap columns;
  for (size_t i = 0; i < starts.size(); ++i) {
    ByteReader entryIn(bytes.data() + starts[i], bytes.size() - starts[i]);
    uint32_t termId = 0;
    PostingColumn entry;
    bool valid = true;
    read_column_entry(entryIn, termId, entry, valid);
    append_entry(columns[termId], std::move(entry));
  }
  for (auto& [termId, column] : columns) normalise(column);
  return encode(columns, false);
}

void EncodedPostings::buildDirectory() {
  directory_.clear();
  directoryShift_ = 0;
  if (termIds_.empty()) return;
  const uint64_t last = termIds_.back();
  const uint64_t buckets = std::max<uint64_t>(1, termIds_.size() / 4);
  while ((last >> directoryShift_) + 1 > buckets) ++directoryShift_;
  const uint64_t count = (last >> directoryShift_) + 1;
  directory_.resize(count + 1);
  size_t index = 0;
  for (uint64_t b = 0; b <= count; ++b) {
    const uint64_t first = b << directoryShift_;
    while (index < termIds_.size() && termIds_[index] < first) ++index;
    directory_[b] = static_cast<uint32_t>(index);
  }
  directory_.shrink_to_fit();
}

size_t EncodedPostings::indexOf(uint32_t termId) const {
  const uint64_t bucket = static_cast<uint64_t>(termId) >> directoryShift_;
  if (bucket + 1 >= directory_.size()) return termIds_.size();
  const auto first = termIds_.begin() + directory_[bucket];
  const auto last = termIds_.begin() + directory_[bucket + 1];
  auto it = std::lower_bound(first, last, termId);
  if (it == last || *it != termId) return termIds_.size();
  return static_cast<size_t>(it - termIds_.begin());
}

size_t EncodedPostings::count(uint32_t termId) const { return indexOf(termId) < termIds_.size() ? 1 : 0; }

PostingColumn EncodedPostings::decodeStored(size_t index) const {
  const auto bytes = storage();
  ByteReader in(bytes->data() + entryStarts_[index], bytes->size() - entryStarts_[index]);
  uint32_t termId = 0;
  PostingColumn column;
  bool valid = true;
  read_column_entry(in, termId, column, valid);
  return column;
}

std::shared_ptr<const PostingColumn> EncodedPostings::column(uint32_t termId) const {
  const size_t index = indexOf(termId);
  if (index == termIds_.size()) return nullptr;
  return std::make_shared<const PostingColumn>(decodeStored(index));
}

PostingColumn EncodedPostings::at(uint32_t termId) const {
  const size_t index = indexOf(termId);
  if (index == termIds_.size()) throw std::out_of_range("EncodedPostings::at: no column for the term");
  return decodeStored(index);
}

bool EncodedPostings::view(uint32_t termId, ColumnView& out) const {
  const size_t index = indexOf(termId);
  if (index == termIds_.size()) return false;
  auto bytes = storage();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes->data()) + entryStarts_[index] + 4;
  out.blocks = p[0] == 1;
  out.idUnits = u32_at(p + 1);
  out.ids = p + 5;
  out.owner = std::move(bytes);
  return true;
}

size_t EncodedPostings::ColumnView::idCountBound() const {
  return blocks ? static_cast<size_t>(idUnits) * NewPFD::kBlockSize : idUnits;
}

namespace {

// The positions block of an entry, as laid out at `p`.
struct PositionsBlock {
  uint32_t count;
  const uint8_t* offsets;
  const uint8_t* offsetsEnd;
  const uint8_t* frequencies;
  const uint8_t* frequenciesEnd;
  const uint8_t* positions;
  uint32_t positionsLength;
};

PositionsBlock positions_block_at(const uint8_t* p) {
  PositionsBlock block{};
  block.count = u32_at(p);
  block.offsets = p + 8;
  block.offsetsEnd = block.offsets + u32_at(p + 4);
  block.frequencies = block.offsetsEnd + 4;
  block.frequenciesEnd = block.frequencies + u32_at(block.offsetsEnd);
  block.positionsLength = u32_at(block.frequenciesEnd);
  block.positions = block.frequenciesEnd + 4;
  return block;
}

// Appends the ids of a column whose ids start at `p`; returns where its
// positions block starts. The block lengths are read as the ids are decoded,
// so the bytes are walked once, front to back.
const uint8_t* append_ids(const EncodedPostings::ColumnView& view, std::vector<int32_t>& out) {
  const uint8_t* p = view.ids;
  if (view.blocks) {
    uint32_t base = 0;
    for (uint32_t b = 0; b < view.idUnits; ++b) {
      const uint32_t lastValue = u32_at(p);
      const uint32_t length = u32_at(p + 4);
      NewPFD::decodeBlockInto(p + 8, length, base, out);
      base = lastValue;
      p += 8 + length;
    }
    return p;
  }
  const size_t start = out.size();
  out.resize(start + view.idUnits);
  for (uint32_t i = 0; i < view.idUnits; ++i, p += 4) out[start + i] = static_cast<int32_t>(u32_at(p));
  return p;
}

void append_frequencies(const PositionsBlock& block, std::vector<uint16_t>& out) {
  const size_t start = out.size();
  out.resize(start + block.count);
  uint16_t* tf = out.data() + start;
  const uint8_t* p = block.frequencies;
  decode_vb_run(p, block.frequenciesEnd, block.count, [&](uint32_t value) {
    *tf++ = static_cast<uint16_t>(std::min<uint32_t>(value, kMaxTf - 1u) + 1u);
  });
}

}  // namespace

EncodedPositions EncodedPostings::ColumnView::read(std::vector<int32_t>& ids, std::vector<uint16_t>& tfs) const {
  const PositionsBlock block = positions_block_at(append_ids(*this, ids));
  append_frequencies(block, tfs);
  return EncodedPositions(owner, block.offsets, block.offsetsEnd, block.positions, block.positionsLength,
                          block.count);
}

std::shared_ptr<const PostingColumn> EncodedPostings::find(uint32_t termId) const {
  ColumnView view;
  if (!this->view(termId, view)) return nullptr;
  auto column = std::make_shared<PostingColumn>();
  column->docIds.reserve(view.idCountBound());
  const PositionsBlock block = positions_block_at(append_ids(view, column->docIds));
  append_frequencies(block, column->tfs);
  column->posOffsets.resize(static_cast<size_t>(block.count) + 1);
  uint32_t sum = 0;
  uint32_t* offset = column->posOffsets.data();
  const uint8_t* offsets = block.offsets;
  decode_vb_run(offsets, block.offsetsEnd, static_cast<size_t>(block.count) + 1,
                [&](uint32_t delta) { *offset++ = sum += delta; });
  column->positions.assign(block.positions, block.positions + block.positionsLength);
  return column;
}

EncodedPostings::const_iterator::value_type EncodedPostings::const_iterator::operator*() const {
  return {owner_->termIds_[index_], owner_->decodeStored(index_)};
}
