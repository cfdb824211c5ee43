/*
 * Reads and writes the record format of the document log. `open` replays the whole file through
 * the caller's visitor, stops at the first record that does not parse completely, and cuts the
 * file back to the last whole record before reopening it for appending. `append` builds the
 * payload with `put_u32` and raw copies, prefixes its length, and flushes at once. `size_` tracks
 * the bytes of whole records and is what the engine later saves as the log position an index
 * covers.
 */
#include "vexdb/doc_log.h"

#include <unistd.h>

#include <cstring>

namespace {

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// A cursor over one payload. `ok` never returns to true once a read fails, so one check after all
// reads catches any short read in the record.
struct Reader {
  const std::string& bytes;
  size_t pos = 0;
  bool ok = true;
  // A little-endian value of T; 0 and !ok when the bytes run out.
  template <typename T>
  T value() {
    // Written as a subtraction so it cannot overflow; `pos` never passes `bytes.size()`.
    if (bytes.size() - pos < sizeof(T)) {
      ok = false;
      return 0;
    }
    T v;
    std::memcpy(&v, bytes.data() + pos, sizeof(T));
    pos += sizeof(T);
    return v;
  }
  uint32_t u32() { return value<uint32_t>(); }
  int16_t i16() { return value<int16_t>(); }
  std::string text() {
    const uint32_t n = u32();
    // `ok` is checked first because a failed `u32` returns 0 and would otherwise read as an empty
    // string.
    if (!ok || bytes.size() - pos < n) {
      ok = false;
      return {};
    }
    std::string s = bytes.substr(pos, n);
    pos += n;
    return s;
  }
};

}  // namespace

DocLog::~DocLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool DocLog::open(const std::string& path, const std::function<void(uint32_t, StoredDoc&&, uint64_t)>& visit) {
  std::string bytes;
  if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0) bytes.append(buffer, n);
    std::fclose(in);
  }
  // This only moves forward after a record has fully parsed and been visited, so it ends at the
  // end of the last good record.
  size_t whole = 0;  // bytes of whole, readable records
  while (bytes.size() - whole >= 4) {
    uint32_t length;
    std::memcpy(&length, bytes.data() + whole, 4);
    // A length that runs past the file ends replay. For example, with a length of 10 and 8 bytes
    // left, the record is torn.
    if (bytes.size() - whole - 4 < length) break;
    const std::string payload = bytes.substr(whole + 4, length);
    Reader r{payload};
    const uint32_t slot = r.u32();
    StoredDoc doc;
    doc.key = r.text();
    const uint32_t count = r.u32();
    for (uint32_t i = 0; r.ok && i < count; ++i) {
      StoredField f;
      f.name = r.text();
      f.type_code = r.i16();
      f.value = r.text();
      doc.fields.push_back(std::move(f));
    }
    // A short payload, or one with bytes left over, is treated like a torn record, and everything
    // after it is dropped too.
    if (!r.ok || r.pos != payload.size()) break;
    visit(slot, std::move(doc), whole);
    whole += 4 + length;
  }
  // Cuts the unreadable tail so that new appends follow directly after the last whole record.
  if (whole < bytes.size()) ::truncate(path.c_str(), static_cast<off_t>(whole));
  size_ = whole;
  // In append mode every write goes to the end, and the file is created if it is missing, for
  // example when the read above found nothing.
  file_ = std::fopen(path.c_str(), "ab");
  return file_ != nullptr;
}

bool DocLog::append(uint32_t slot, const StoredDoc& doc) {
  std::string payload;
  put_u32(payload, slot);
  put_u32(payload, static_cast<uint32_t>(doc.key.size()));
  payload += doc.key;
  put_u32(payload, static_cast<uint32_t>(doc.fields.size()));
  for (const StoredField& f : doc.fields) {
    put_u32(payload, static_cast<uint32_t>(f.name.size()));
    payload += f.name;
    payload.append(reinterpret_cast<const char*>(&f.type_code), 2);
    put_u32(payload, static_cast<uint32_t>(f.value.size()));
    payload += f.value;
  }
  std::string record;
  put_u32(record, static_cast<uint32_t>(payload.size()));
  record += payload;
  // `size_` grows only after the whole record has been handed over, so it never counts a partly
  // written record.
  if (std::fwrite(record.data(), 1, record.size(), file_) != record.size()) return false;
  size_ += record.size();
  // Into the kernel at once: a stop of the process loses nothing stored.
  return std::fflush(file_) == 0;
}
