/*
 * Encodes the per-index record of library files as length-prefixed binary, stores it in the index
 * directory, and caches the last saved record per index for this process. Loading prefers the
 * cached record while the index keeps the same directory, else decodes the file; saving caches
 * first, then writes atomically.
 */
#include "ingest/library_files.h"

#include <sys/stat.h>

#include <mutex>

#include "base/logging.h"
#include "text_search/binary_io.h"
#include "text_search/byte_reader.h"
#include "text_search/index_files.h"
#include "text_search/inverted_index.h"
#include "ingest/ingest_state.h"

namespace {

const std::string kRecordFile = "library_files";
// Written first; a record that does not start with this exact string decodes as damaged.
const std::string kRecordVersion = "LUMENFOLD_LIBRARY_FILES_V1";

void append_string(std::string& out, const std::string& s) {
  BinaryIO::appendInt<uint32_t>(out, static_cast<uint32_t>(s.size()));
  out += s;
}

void append_entries(std::string& out, const std::map<std::string, LibraryFileEntry>& entries) {
  BinaryIO::appendInt<uint32_t>(out, static_cast<uint32_t>(entries.size()));
  // A std::map is iterated in key order, so the same entries always encode to the same bytes.
  for (const auto& [name, entry] : entries) {
    append_string(out, name);
    append_string(out, entry.identity);
    append_string(out, entry.signature);
  }
}

bool read_entries(ByteReader& in, std::map<std::string, LibraryFileEntry>& entries) {
  uint32_t count = 0;
  if (!in.readInt(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    LibraryFileEntry entry;
    if (!in.readString(name) || !in.readString(entry.identity) || !in.readString(entry.signature)) return false;
    entries[std::move(name)] = std::move(entry);
  }
  return true;
}

}  // namespace

std::string encode_library_files(const LibraryFiles& files) {
  std::string out;
  append_string(out, kRecordVersion);
  append_entries(out, files.items);
  append_entries(out, files.documents);
  return out;
}

bool decode_library_files(const std::string& bytes, LibraryFiles& files) {
  ByteReader in(bytes);
  std::string version;
  if (!in.readString(version) || version != kRecordVersion) return false;
  // Items decode before documents, and trailing bytes also count as damage; entries already read
  // stay in files.
  return read_entries(in, files.items) && read_entries(in, files.documents) && in.atEnd();
}

std::optional<LibraryFiles> KeptLibraryFiles::find(const InvertedIndex& index, const std::string& dir) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = kept_.find(&index);
  // A record cached while the index had another directory is ignored, so the new directory's file
  // is read instead.
  if (found == kept_.end() || found->second.dir != dir) return std::nullopt;
  return found->second.files;
}

void KeptLibraryFiles::keep(const InvertedIndex& index, const std::string& dir, const LibraryFiles& files) {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_[&index] = Kept{dir, files};
}

LibraryFiles load_library_files(const InvertedIndex& index) {
  const std::string dir = index.indexDir();
  if (std::optional<LibraryFiles> kept = ingest_state().library_files.find(index, dir)) return std::move(*kept);
  LibraryFiles files;
  std::string bytes;
  const std::string path = dir + "/" + kRecordFile;
  // No directory or no file gives an empty record without a warning; only a file that exists but
  // fails to decode is reported.
  if (!dir.empty() && read_whole_file(path, bytes) && !decode_library_files(bytes, files)) {
    // What was read still saves work; what is missing is read again.
    log_warn("{}: damaged, kept {} item and {} document entries", path, files.items.size(), files.documents.size());
  }
  return files;
}

bool save_library_files(const InvertedIndex& index, const LibraryFiles& files) {
  const std::string dir = index.indexDir();
  // Cached even when there is no directory or the write fails, so later loads in this process
  // still see it.
  ingest_state().library_files.keep(index, dir, files);
  if (dir.empty()) return true;
  ensure_directory(dir);
  const std::string path = dir + "/" + kRecordFile;
  if (!write_file_atomically(path, encode_library_files(files))) {
    log_error("cannot write {}", path);
    return false;
  }
  return true;
}

std::string file_signature(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return "";
  // Fields are separated by NUL, which no path contains; a 2048-byte file gives its path, "2048",
  // and its mtime as seconds.nanoseconds.
  return path + '\0' + std::to_string(st.st_size) + '\0' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec) + '\0';
}
