// The append-only log of a table's documents: one record per added document
// (its vector slot, key and scalar fields). Replaying the log from the start
// gives the table's documents; a later record for a key replaces the
// earlier one. Layout (little-endian):
//
//   u32 payload length, then the payload:
//     u32 slot | u32 key length | key | u32 field count |
//     per field: u32 name length | name | i16 type code | u32 value length | value
//
// A torn last record (a stop in the middle of a write) is dropped on replay
// and cut off the file.
//
// Thread safety: none; the table's writer lock guards appends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct StoredField {
  std::string name;
  int16_t type_code = 0;
  std::string value;  // raw bytes
};

struct StoredDoc {
  std::string key;
  std::vector<StoredField> fields;
};

class DocLog {
 public:
  ~DocLog();
  // Opens `path` for appending after replaying it into
  // `visit(slot, doc, offset)` (offset: where the record starts in the
  // file); false when the file cannot be opened.
  bool open(const std::string& path, const std::function<void(uint32_t, StoredDoc&&, uint64_t)>& visit);
  bool append(uint32_t slot, const StoredDoc& doc);
  // Bytes of whole records in the file.
  uint64_t size() const { return size_; }

 private:
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
};
