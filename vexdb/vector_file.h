// Raw vectors of one table in a memory-mapped file: slot i holds `dim`
// 32-bit floats at byte offset i * dim * 4. The file grows in steps of
// doubling capacity; writes go straight into the shared mapping, so a stored
// vector is in the file as soon as it is written.
//
// Thread safety: none of its own; the table's reader/writer lock guards it
// (growing remaps, so pointers from `row` are valid only under that lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class VectorFile {
 public:
  VectorFile() = default;
  ~VectorFile();
  VectorFile(const VectorFile&) = delete;
  VectorFile& operator=(const VectorFile&) = delete;

  // Opens or creates `path`; false on failure (`error` says why).
  bool open(const std::string& path, size_t dim, std::string& error);
  // Rows the file can hold without growing.
  size_t capacity() const { return capacity_; }
  // Makes room for `rows` rows; false when the file cannot grow.
  bool reserve(size_t rows);
  float* row(size_t slot) { return data_ + slot * dim_; }
  const float* row(size_t slot) const { return data_ + slot * dim_; }
  const float* data() const { return data_; }
  // Lets the mapped pages go from this process's resident memory; the file
  // (and the page cache, dirty pages included) keeps every row, and the next
  // read maps a page back in.
  void release_pages() const;
  // The same for the pages that lie wholly inside rows [from, to).
  void release_rows(size_t from, size_t to) const;

 private:
  bool map(size_t rows);
  void unmap();

  int fd_ = -1;
  size_t dim_ = 0;
  size_t capacity_ = 0;
  float* data_ = nullptr;
};
