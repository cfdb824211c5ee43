// The record of the library files an index holds, kept beside the index so
// that a re-scan can tell a file that changed from one that did not without
// reading it: for each Zotero item folder (by item key) and each local
// document (by path), the source identity it was indexed under and the
// signature of its files (path, size and modification time).
//
// The record lives in the file `library_files` of the index directory,
// replaced atomically (layout in docs/index-format.md). It only ever saves
// reading: every entry is checked against the identities the index holds,
// so an entry the index does not back (a crash between adding and saving,
// an index rebuilt from scratch) makes the file be indexed again. An index
// without the file (written before this record existed) treats the sources
// it holds as unchanged and records them as it meets them.
//
// Thread safety: none; the documents-job thread loads, changes and saves
// the record of a job's index, one job at a time.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

class InvertedIndex;

struct LibraryFileEntry {
  std::string identity;
  std::string signature;
};

struct LibraryFiles {
  std::map<std::string, LibraryFileEntry> items;      // by Zotero item key
  std::map<std::string, LibraryFileEntry> documents;  // by full path
};

// The records saved in this process, by index (an index without a directory,
// in tests, keeps its record here only); held by the layer's state object.
// Thread safety: every member may be called from any thread.
class KeptLibraryFiles {
 public:
  // The record last kept for `index` while it had the directory `dir`.
  std::optional<LibraryFiles> find(const InvertedIndex& index, const std::string& dir) const;
  void keep(const InvertedIndex& index, const std::string& dir, const LibraryFiles& files);

 private:
  struct Kept {
    std::string dir;
    LibraryFiles files;
  };
  mutable std::mutex mutex_;
  std::map<const InvertedIndex*, Kept> kept_;  // guarded by mutex_
};

// The record of `index`: the last one saved in this process for the index's
// directory, else the one read from that directory (empty when there is
// none or it cannot be read).
LibraryFiles load_library_files(const InvertedIndex& index);
// Keeps `files` as the record of `index` and writes it into the index
// directory (when it has one). False when the write failed.
bool save_library_files(const InvertedIndex& index, const LibraryFiles& files);

// Path, size and modification time of the file, "" when it cannot be
// examined. Reads no file content.
std::string file_signature(const std::string& path);

// The record file's bytes and back (false: damaged; the entries read so far
// are kept).
std::string encode_library_files(const LibraryFiles& files);
bool decode_library_files(const std::string& bytes, LibraryFiles& files);
