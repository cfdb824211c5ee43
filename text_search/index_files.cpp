/*
 * Low-level file helpers for the index: reading a whole file or a bounded byte range with POSIX
 * calls, replacing a file through a synced temporary and a rename, creating directories, summing
 * file sizes, and encoding the doc_meta record. The record codec writes each string as a uint32
 * length followed by its bytes. List fields are flattened by join_list before writing and rebuilt
 * by split_list after reading, so the writer and the reader must keep the same field order.
 */
#include "text_search/index_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "text_search/binary_io.h"

namespace fs = std::filesystem;

namespace {

// Loops because write may accept fewer bytes than asked. EINTR retries the same span; any other
// error returns false after an unknown prefix has already been written.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

void append_string(std::string& out, std::string_view s) {
  BinaryIO::appendInt<uint32_t>(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

}  // namespace

// On a read error `out` keeps the bytes read so far and false is returned; an empty file gives
// true and an empty string. The fstat size only presizes the buffer, and the loop still reads
// until EOF.
bool read_whole_file(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return ok;
}

// Example: a 100-byte file with offset 90 and length 50 gives 10 bytes. Offset 100 or -1 gives an
// empty string, as does a file that cannot be opened. A read error or an early EOF shortens the
// result to the bytes actually read.
std::string read_file_range(const std::string& path, int64_t offset, uint32_t length) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  // Never size the buffer past the file's end: the length comes from the
  // file itself and may be damaged.
  if (::fstat(fd, &st) == 0 && offset >= 0 && offset < st.st_size) {
    out.resize(static_cast<size_t>(std::min<int64_t>(st.st_size - offset, length)));
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    out.resize(done);
  }
  ::close(fd);
  return out;
}

bool write_file_atomically(const std::string& path, std::string_view bytes) {
  // The temporary sits next to the target, so the rename stays within one directory.
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The temporary is synced before the rename, so the new name never points at content that is not
  // yet on disk. A short write, a sync failure or a close failure removes the temporary and leaves
  // `path` as it was.
  const bool ok = write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  const std::string dir = fs::path(path).parent_path().string();
  // A failure to open or sync the directory is ignored: the rename has already happened, so true
  // is still returned.
  const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

bool ensure_directory(const std::string& dir) {
  std::error_code ec;
  // Errors here are ignored; the result comes only from whether `dir` is a directory afterwards.
  fs::create_directories(dir, ec);
  return fs::is_directory(dir, ec);
}

// Counts only the top level, not subdirectories. An entry whose type or size cannot be read is
// skipped, and an iteration error ends the loop with the sum so far.
uint64_t directory_file_bytes(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryEc;
    if (it->is_regular_file(entryEc)) {
      const auto size = it->file_size(entryEc);
      if (!entryEc) total += size;
    }
  }
  return total;
}

std::string join_list(const std::vector<std::string>& list) {
  std::string joined;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += list[i];
  }
  return joined;
}

// Empty input gives an empty list. "a b " gives {a, b} and "a  b" gives {a, "", b}, so a list
// reads back unchanged only when no element is empty or holds a space.
std::vector<std::string> split_list(const std::string& joined) {
  std::vector<std::string> list;
  size_t start = 0;
  while (start < joined.size()) {
    const size_t space = joined.find(' ', start);
    if (space == std::string::npos) {
      list.push_back(joined.substr(start));
      break;
    }
    list.push_back(joined.substr(start, space - start));
    start = space + 1;
  }
  return list;
}

void append_doc_meta_record(std::string& out, const DocumentMeta& meta) {
  BinaryIO::appendInt<int32_t>(out, meta.docId);
  append_string(out, meta.fileHash);
  append_string(out, meta.key);
  append_string(out, meta.fileName);
  BinaryIO::appendInt<int32_t>(out, meta.totalPages);
  append_string(out, meta.title);
  append_string(out, join_list(meta.creators));
  append_string(out, join_list(meta.keywords));
  append_string(out, join_list(meta.tags));
  append_string(out, join_list(meta.notes));
  append_string(out, meta.annotation);
  append_string(out, join_list(meta.collections));
  append_string(out, meta.publisher);
  append_string(out, meta.publishTime);
  append_string(out, meta.abstract);
  append_string(out, meta.references);
}

// Parses into a local copy, so a record that is cut short leaves `meta` unchanged and rewinds the
// reader to where the record began.
bool read_doc_meta_record(ByteReader& in, DocumentMeta& meta) {
  const size_t start = in.pos();
  DocumentMeta parsed;
  std::string creators, keywords, tags, notes, collections;
  const bool ok = in.readInt(parsed.docId) && in.readString(parsed.fileHash) && in.readString(parsed.key) &&
                  in.readString(parsed.fileName) && in.readInt(parsed.totalPages) &&
                  in.readString(parsed.title) && in.readString(creators) && in.readString(keywords) &&
                  in.readString(tags) && in.readString(notes) && in.readString(parsed.annotation) &&
                  in.readString(collections) && in.readString(parsed.publisher) &&
                  in.readString(parsed.publishTime) && in.readString(parsed.abstract) &&
                  in.readString(parsed.references);
  if (!ok) {
    in.seek(start);
    return false;
  }
  parsed.creators = split_list(creators);
  parsed.keywords = split_list(keywords);
  parsed.tags = split_list(tags);
  parsed.notes = split_list(notes);
  parsed.collections = split_list(collections);
  meta = std::move(parsed);
  return true;
}
