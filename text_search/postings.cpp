/*
 * Builds, stores and reads the position lists of posting columns. A PostingColumn keeps docIds,
 * tfs, a flat list of variable-byte position differences and posOffsets, whose entries i and i + 1
 * bound document i's bytes, one more entry than documents. addPosition grows a column position by
 * position, appendDocument takes a whole encoded document, extractPrefix moves the leading
 * documents out, and writePositions and readPositions serialize offsets, frequencies and bytes.
 * EncodedPositions reads serialized offsets in place with a forward cursor, and SegmentColumnRef
 * and PostingsList route a global document index to the column or encoded bytes holding it.
 */
#include "text_search/postings.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "text_search/binary_io.h"
#include "text_search/byte_reader.h"

namespace {

// The largest tf a uint16_t holds; larger counts saturate here.
constexpr uint16_t kMaxTf = 65535;

// Reads at most `limit` variable-byte values of bytes[0, size) into `out`;
// false when a value overflows.
template <typename Fn>
bool forEachVB(const uint8_t* bytes, size_t size, size_t limit, Fn&& fn) {
  size_t pos = 0;
  try {
    // Stops after `limit` values or at the end of the bytes; a runtime_error from decodeVB turns
    // into false, after earlier values already reached `fn`.
    for (size_t i = 0; i < limit && pos < size; ++i) fn(Compression::decodeVB(bytes, size, pos));
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

// Compression::decodeVB without the call and the exception, for the hot
// read paths: reads the value at `p` (not past `end`, which `p` is before)
// into `value` and advances `p`; a value cut off by the end is returned as
// far as read. False on a fifth byte that still carries the continuation
// bit (`p` is then past it), where decodeVB throws.
inline bool next_vb(const uint8_t*& p, const uint8_t* end, uint32_t& value) {
  // Bytes 0x85 0x02 give 5 | 2 << 7 = 261 and leave `p` two bytes on.
  const uint8_t first = *p++;
  value = first & 0x7Fu;
  if (first < 0x80) return true;
  for (int shift = 7; shift <= 28 && p < end; shift += 7) {
    const uint8_t byte = *p++;
    value |= static_cast<uint32_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return true;
    // A fifth byte (shift 28) still carrying the continuation bit cannot fit 32 bits.
    if (shift == 28) return false;
  }
  // Running into `end` returns the value read so far as a success.
  return true;
}

// Sum of eight one-byte values (each below 0x80) held in `word`.
inline uint32_t byte_sum(uint64_t word) {
  // Adds neighbouring bytes into four 16-bit lanes of at most 254 each, so nothing carries;
  // multiplying by 0x0001000100010001 adds all four lanes into the top 16 bits, at most 1016.
  const uint64_t pairs = (word & 0x00FF00FF00FF00FFull) + ((word >> 8) & 0x00FF00FF00FF00FFull);
  return static_cast<uint32_t>((pairs * 0x0001000100010001ull) >> 48);
}

}  // namespace

void PostingColumn::addPosition(int docId, int pos) {
  // A column's first document starts posOffsets at [0].
  if (docIds.empty()) posOffsets.assign(1, 0);
  // A further position of the last document is stored as its difference from lastPos; this needs
  // lastPos, which appendDocument clears, so after it a repeated docId starts a new entry.
  if (!docIds.empty() && docIds.back() == docId && !lastPos.empty()) {
    Compression::encodeVB(static_cast<uint32_t>(pos - lastPos.back()), positions);
    lastPos.back() = pos;
    // The frequency saturates at 65535 rather than wrapping.
    if (tfs.back() != kMaxTf) ++tfs.back();
    posOffsets.back() = static_cast<uint32_t>(positions.size());
    return;
  }
  docIds.push_back(docId);
  lastPos.push_back(pos);
  tfs.push_back(1);
  // A document's first position is stored absolute: positions 3 and 10 give bytes 3 and 7 with tf
  // 2.
  Compression::encodeVB(static_cast<uint32_t>(pos), positions);
  posOffsets.push_back(static_cast<uint32_t>(positions.size()));
}

void PostingColumn::appendDocument(int docId, const uint8_t* encoded, size_t length, uint32_t tf) {
  if (docIds.empty()) posOffsets.assign(1, 0);
  // Whole documents are never continued: their last positions are not kept.
  if (!lastPos.empty()) lastPos.clear();
  docIds.push_back(docId);
  tfs.push_back(static_cast<uint16_t>(std::min<uint32_t>(tf, kMaxTf)));
  positions.insert(positions.end(), encoded, encoded + length);
  posOffsets.push_back(static_cast<uint32_t>(positions.size()));
}

size_t PostingColumn::extractPrefix(size_t k, PostingColumn& out) {
  const size_t n = docIds.size();
  const size_t m = std::min(k, n);
  // Nothing moves when k or the column is empty, or when posOffsets does not have n + 1 entries.
  if (m == 0 || posOffsets.size() != n + 1) return 0;
  const uint32_t cut = posOffsets[m];

  // Moved offsets are rebased onto out's bytes: with 10 bytes in out and posOffsets [0, 4, 9], k =
  // 1 adds 14 to out and leaves [0, 5] here after cutting 4 bytes.
  const uint32_t base = static_cast<uint32_t>(out.positions.size());
  if (out.posOffsets.empty()) out.posOffsets.push_back(base);
  for (size_t i = 1; i <= m; ++i) out.posOffsets.push_back(posOffsets[i] + base);
  out.docIds.insert(out.docIds.end(), docIds.begin(), docIds.begin() + m);
  out.tfs.insert(out.tfs.end(), tfs.begin(), tfs.begin() + m);
  // lastPos may hold fewer entries than docIds, so only as many as exist move.
  const size_t lastPosMoved = std::min(m, lastPos.size());
  out.lastPos.insert(out.lastPos.end(), lastPos.begin(), lastPos.begin() + lastPosMoved);
  out.positions.insert(out.positions.end(), positions.begin(), positions.begin() + cut);

  docIds.erase(docIds.begin(), docIds.begin() + m);
  tfs.erase(tfs.begin(), tfs.begin() + m);
  lastPos.erase(lastPos.begin(), lastPos.begin() + lastPosMoved);
  positions.erase(positions.begin(), positions.begin() + cut);
  posOffsets.erase(posOffsets.begin(), posOffsets.begin() + m);
  // With every document moved only the end offset would remain, so the list is emptied like a
  // fresh column's.
  if (posOffsets.size() <= 1) {
    posOffsets.clear();
  } else {
    for (uint32_t& offset : posOffsets) offset -= cut;
  }
  return m;
}

void PostingColumn::sealShrink() {
  // lastPos is only used by addPosition to continue the last document, so it is dropped along with
  // spare capacity.
  lastPos.clear();
  lastPos.shrink_to_fit();
  docIds.shrink_to_fit();
  posOffsets.shrink_to_fit();
  positions.shrink_to_fit();
  tfs.shrink_to_fit();
  blocks.shrink_to_fit();
  for (auto& block : blocks) block.data.shrink_to_fit();
}

// Counted from tfs, which decodedDocIds also uses to size the ids of a compressed column.
size_t PostingColumn::docCount() const { return tfs.size(); }

std::vector<int32_t> PostingColumn::decodedDocIds() const {
  if (!compressed) return docIds;
  std::vector<int32_t> ids;
  ids.reserve(tfs.size());
  uint32_t base = 0;
  for (const auto& block : blocks) {
    // Each block is decoded relative to the previous block's lastValue, starting from 0.
    NewPFD::decodeBlockInto(block, base, ids);
    base = block.lastValue;
  }
  return ids;
}

void PostingColumn::decodePosRange(const std::vector<uint8_t>& bytes, uint32_t from, uint32_t to,
                                   std::vector<int>& out) {
  decodePosRange(bytes.data(), bytes.size(), from, to, out);
}

void PostingColumn::decodePosRange(const uint8_t* bytes, size_t size, uint32_t from, uint32_t to,
                                   std::vector<int>& out) {
  // Empty or out-of-range ranges add nothing; `to` is clamped to the bytes held.
  if (from >= to || from >= size) return;
  const uint8_t* p = bytes + from;
  const uint8_t* end = bytes + std::min<size_t>(to, size);
  int sum = 0;
  uint32_t delta = 0;
  // Differences are summed back into absolute positions: bytes 3, 7 give 3, 10; a malformed fifth
  // byte ends the list.
  while (p < end && next_vb(p, end, delta)) {
    sum += static_cast<int>(delta);
    out.push_back(sum);
  }
}

void PostingColumn::positionsOf(size_t i, std::vector<int>& out) const {
  // Document i needs both bounds, entries i and i + 1.
  if (i + 1 >= posOffsets.size()) return;
  decodePosRange(positions, posOffsets[i], posOffsets[i + 1], out);
}

void PostingColumn::writePositions(std::string& out) const {
  const uint32_t n = posOffsets.empty() ? 0 : static_cast<uint32_t>(posOffsets.size() - 1);
  // Every segment written encodes each of its columns here: the values go
  // to buffers of the thread, sized for five bytes a value up front.
  thread_local std::vector<uint8_t> offsets;
  thread_local std::vector<uint8_t> freqs;
  // Five bytes is the most a 32-bit value takes, so the buffers never overflow.
  if (offsets.size() < 5 * posOffsets.size()) offsets.resize(5 * posOffsets.size());
  if (freqs.size() < 5 * size_t{n}) freqs.resize(5 * size_t{n});
  uint8_t* offsetsEnd = offsets.data();
  uint32_t previous = 0;
  // Offsets are written as differences, the leading entry included, giving n + 1 values.
  for (uint32_t offset : posOffsets) {
    offsetsEnd = Compression::putVB(offset - previous, offsetsEnd);
    previous = offset;
  }
  uint8_t* freqsEnd = freqs.data();
  // Each tf is at least 1, so tf - 1 is stored and readPositions adds the 1 back; a tf of 1 takes
  // one zero byte.
  for (uint32_t i = 0; i < n && i < tfs.size(); ++i) freqsEnd = Compression::putVB(tfs[i] - 1u, freqsEnd);

  const auto offsetsLength = static_cast<uint32_t>(offsetsEnd - offsets.data());
  const auto freqsLength = static_cast<uint32_t>(freqsEnd - freqs.data());
  // Layout: n, then the offset bytes, the frequency bytes and the position bytes, each preceded by
  // its uint32 length.
  BinaryIO::appendInt<uint32_t>(out, n);
  BinaryIO::appendInt<uint32_t>(out, offsetsLength);
  out.append(reinterpret_cast<const char*>(offsets.data()), offsetsLength);
  BinaryIO::appendInt<uint32_t>(out, freqsLength);
  out.append(reinterpret_cast<const char*>(freqs.data()), freqsLength);
  BinaryIO::appendInt<uint32_t>(out, static_cast<uint32_t>(positions.size()));
  out.append(positions.begin(), positions.end());
}

bool PostingColumn::readPositions(ByteReader& in, PostingColumn& target) {
  // Every failure seeks back here, so the reader is left where it was.
  const size_t start = in.pos();
  uint32_t n = 0, offsetsLen = 0, freqsLen = 0, positionsLen = 0;
  const char *offsetsBytes = nullptr, *freqsBytes = nullptr, *positionsBytes = nullptr;
  const bool complete = in.readInt(n) && in.readInt(offsetsLen) && in.readBytes(offsetsLen, offsetsBytes) &&
                        in.readInt(freqsLen) && in.readBytes(freqsLen, freqsBytes) &&
                        in.readInt(positionsLen) && in.readBytes(positionsLen, positionsBytes);
  if (!complete) {
    in.seek(start);
    return false;
  }
  // A column without documents appends nothing, but its bytes have been consumed.
  if (n == 0) return true;
  // Every offset and every frequency takes at least one byte.
  if (offsetsLen < static_cast<uint64_t>(n) + 1 || freqsLen < n) {
    in.seek(start);
    return false;
  }

  std::vector<uint32_t> offsets;
  offsets.reserve(n + 1);
  uint32_t sum = 0;
  bool ok = forEachVB(reinterpret_cast<const uint8_t*>(offsetsBytes), offsetsLen, size_t{n} + 1,
                      [&](uint32_t delta) {
                        sum += delta;
                        offsets.push_back(sum);
                      });
  // The offsets must number exactly n + 1, never decrease and end within the position bytes, which
  // is what EncodedPositions relies on without checking.
  ok = ok && offsets.size() == size_t{n} + 1;
  for (size_t i = 1; ok && i < offsets.size(); ++i) ok = offsets[i] >= offsets[i - 1];
  ok = ok && !offsets.empty() && offsets.back() <= positionsLen;
  std::vector<uint16_t> freqs;
  freqs.reserve(n);
  ok = ok && forEachVB(reinterpret_cast<const uint8_t*>(freqsBytes), freqsLen, n, [&](uint32_t value) {
         // Stored values above 65534 clamp, so every restored tf lies in 1..65535.
         freqs.push_back(static_cast<uint16_t>(std::min<uint32_t>(value, kMaxTf - 1u) + 1u));
       });
  ok = ok && freqs.size() == n;
  if (!ok) {
    in.seek(start);
    return false;
  }

  const uint32_t base = static_cast<uint32_t>(target.positions.size());
  const bool hadOffsets = !target.posOffsets.empty();
  // When target already has offsets, its last entry stands as the start and the first read offset
  // is skipped; docIds are not touched here.
  for (size_t i = hadOffsets ? 1 : 0; i < offsets.size(); ++i) target.posOffsets.push_back(offsets[i] + base);
  target.positions.insert(target.positions.end(), reinterpret_cast<const uint8_t*>(positionsBytes),
                          reinterpret_cast<const uint8_t*>(positionsBytes) + positionsLen);
  target.tfs.insert(target.tfs.end(), freqs.begin(), freqs.end());
  return true;
}

EncodedPositions::EncodedPositions(std::shared_ptr<const void> owner, const uint8_t* offsets,
                                   const uint8_t* offsetsEnd, const uint8_t* positions, uint32_t positionsLength,
                                   uint32_t count)
    : owner_(std::move(owner)),
      offsets_(offsets),
      offsetsEnd_(offsetsEnd),
      positions_(positions),
      positionsLength_(positionsLength),
      count_(count) {
  // The cursor starts at document 0 with its start offset decoded.
  restart();
}

// The offsets were checked when the bytes were taken in (n + 1 values that
// decode, non-decreasing, the last within the position bytes).
inline uint32_t EncodedPositions::nextDifference(const uint8_t*& at) const {
  uint32_t value = 0;
  // Past the end a difference reads as 0, so later offsets repeat the last one.
  if (at < offsetsEnd_) next_vb(at, offsetsEnd_, value);
  return value;
}

void EncodedPositions::restart() const {
  index_ = 0;
  next_ = offsets_;
  offset_ = nextDifference(next_);
}

void EncodedPositions::positionsOf(size_t k, std::vector<int>& out) const {
  if (k >= count_) return;
  // The cursor only moves forward, so reading documents in rising order costs one step each, while
  // going back restarts from document 0.
  if (k < index_) restart();
  // Eight one-byte differences (a document's positions rarely take 128
  // bytes) are passed over in one step.
  while (k - index_ >= 8 && offsetsEnd_ - next_ >= 8) {
    uint64_t word;
    std::memcpy(&word, next_, 8);
    // A set high bit means a multi-byte difference, left to the one-by-one loop.
    if ((word & 0x8080808080808080ull) != 0) break;
    offset_ += byte_sum(word);
    next_ += 8;
    index_ += 8;
  }
  while (index_ < k) {
    offset_ += nextDifference(next_);
    ++index_;
  }
  // The next difference is read through a copy, so the cursor stays on document k while its end is
  // found.
  const uint8_t* peek = next_;
  const uint32_t end = offset_ + nextDifference(peek);
  PostingColumn::decodePosRange(positions_, positionsLength_, offset_, end, out);
}

void SegmentColumnRef::positionsOf(size_t i, std::vector<int>& out) const {
  // `i` is a global document index; this reference covers [begin, end) and reads from the
  // in-memory column when there is one, otherwise from the encoded bytes.
  if (i < begin || i >= end) return;
  if (column) {
    column->positionsOf(i - begin, out);
  } else {
    encoded.positionsOf(i - begin, out);
  }
}

void PostingsList::positionsOf(size_t i, std::vector<int>& out) const {
  // Finds the first reference starting after `i`; the one before it starts at or below `i`, which
  // relies on columns being sorted by begin, and its own range check rejects indexes past its end.
  auto it = std::upper_bound(columns.begin(), columns.end(), i,
                             [](size_t index, const SegmentColumnRef& ref) { return index < ref.begin; });
  if (it == columns.begin()) return;
  (it - 1)->positionsOf(i, out);
}
