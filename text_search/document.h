// The records the full-text index stores: `Document` (one indexed page or
// text unit), `DocumentMeta` (the bibliographic record of the page's source)
// and `Document::OffloadedRecord` (where a record stays on disk until first
// use).
//
// Records are plain values and not internally locked. Once an index has
// published a record it is only read, except for the lazy load of an
// offloaded metadata record, which its `loadOnce` flag serialises; every
// reader then sees the same loaded value. Copies share the `offloaded`
// pointer.
//
// An offloaded page text is read from its file at every use and not kept:
// kept, every text that searches, passages and tasks ever read would stay in
// memory, decompressed, which is more than the resident form holds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct Document {
  struct OffloadedRecord {
    std::string path;     // forward_index or doc_meta file of a segment
    int64_t offset = 0;   // text: first stored text byte; meta: record start
    uint32_t length = 0;  // stored bytes
    uint8_t codec = 0;    // text records only; 0 for metadata
    uint32_t rawLength = 0;
    std::once_flag loadOnce;  // the lazy load of a metadata record
  };

  int32_t docId = -5;
  int32_t pageNo = 0;
  std::string text;
  std::string compressedText;  // TextCodec::compress output
  uint8_t codec = 0;           // 0 raw, 1 zstd
  uint32_t rawLength = 0;
  std::shared_ptr<OffloadedRecord> offloaded;
};

struct DocumentMeta {
  int32_t docId = -6;
  std::string fileHash;
  std::string key;
  std::string fileName;
  int32_t totalPages = 0;
  std::string title;
  std::vector<std::string> creators;
  std::vector<std::string> keywords;
  std::vector<std::string> tags;
  std::vector<std::string> notes;
  std::string annotation;
  std::vector<std::string> collections;
  std::string publisher;
  std::string publishTime;
  std::string abstract;
  std::string references;
  std::shared_ptr<Document::OffloadedRecord> offloaded;
};

// The plain text of a stored page (null gives ""): the text an offloaded
// record locates (read now; empty when the file cannot be read), else the
// decompressed stored text, else `text`.
std::string getDocText(const Document* doc);

// The stored (compressed) bytes of a page: `compressedText`, or read from the
// file an offloaded record locates.
std::string storedTextOf(const Document& doc);
