// File-level helpers shared by the segment and index writers and loaders:
// the format version text, whole-file reads, crash-safe replacement of a
// file, and the `doc_meta` record codec. Byte layouts: docs/index-format.md.
//
// Stateless and thread-safe; callers serialise writes to one directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text_search/byte_reader.h"
#include "text_search/document.h"

inline constexpr std::string_view kIndexVersion = "LUMENFOLD_TEXT_INDEX_V4";  // 23 bytes

// The directory of segment `number` inside the index directory `indexDir`.
inline std::string segment_directory(const std::string& indexDir, int32_t number) {
  return indexDir + "/" + std::to_string(number);
}

// Reads the whole file; false when it cannot be opened or read.
bool read_whole_file(const std::string& path, std::string& out);

// At most `length` bytes of the file from `offset` (fewer where the file
// ends sooner; empty when it cannot be read).
std::string read_file_range(const std::string& path, int64_t offset, uint32_t length);

// Replaces `path` with `bytes`: writes a temporary file in the same
// directory, syncs it and renames it over `path`, so readers and a crash
// leave either the old or the new content. False (and no change) on error.
bool write_file_atomically(const std::string& path, std::string_view bytes);

// Creates `dir` and its parents; true when it exists afterwards.
bool ensure_directory(const std::string& dir);

// Sum of the sizes of the regular files directly inside `dir` (0 when it
// does not exist).
uint64_t directory_file_bytes(const std::string& dir);

// One `doc_meta` record: docId, fileHash, key, fileName, totalPages, then the
// eleven strings; lists are stored joined with single spaces.
void append_doc_meta_record(std::string& out, const DocumentMeta& meta);
// Parses one whole record at the reader; false (reader unmoved) when the
// bytes end before the record does.
bool read_doc_meta_record(ByteReader& in, DocumentMeta& meta);

// Lists as stored: joined with single spaces; a non-empty string splits at
// every space, a trailing space giving no element.
std::string join_list(const std::vector<std::string>& list);
std::vector<std::string> split_list(const std::string& joined);
