/*
 * Keeps a table's raw vectors in a shared memory mapping of its file. `open` maps only the whole
 * rows already in the file, and `reserve` grows the file and maps it again. The release calls drop
 * resident pages while the file keeps its contents. Each remap unmaps first, so row pointers taken
 * before `reserve` are stale.
 */
#include "vexdb/vector_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

VectorFile::~VectorFile() {
  unmap();
  if (fd_ >= 0) ::close(fd_);
}

void VectorFile::unmap() {
  // The length is rebuilt from `capacity_` and `dim_`, so both must still describe the current
  // mapping.
  if (data_ != nullptr) ::munmap(data_, capacity_ * dim_ * sizeof(float));
  data_ = nullptr;
  capacity_ = 0;
}

void VectorFile::release_pages() const {
  if (data_ != nullptr) ::madvise(data_, capacity_ * dim_ * sizeof(float), MADV_DONTNEED);
}

void VectorFile::release_rows(size_t from, size_t to) const {
  if (data_ == nullptr || from >= to) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(row(from));
  const uintptr_t end = reinterpret_cast<uintptr_t>(row(std::min(to, capacity_)));
  // Rounds `begin` up and `end` down to page bounds, so only whole pages are dropped. With
  // 4096-byte pages, begin 1000 and end 9000 release the single page at 4096.
  const uintptr_t first = (begin + page - 1) / page * page;
  const uintptr_t last = end / page * page;
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

bool VectorFile::map(size_t rows) {
  unmap();
  if (rows == 0) return true;
  void* p = ::mmap(nullptr, rows * dim_ * sizeof(float), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<float*>(p);
  capacity_ = rows;
  return true;
}

bool VectorFile::open(const std::string& path, size_t dim, std::string& error) {
  dim_ = dim;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    error = "cannot stat " + path;
    return false;
  }
  // Trailing bytes that do not fill a whole row are left out of the mapping.
  const size_t rows = static_cast<size_t>(st.st_size) / (dim_ * sizeof(float));
  if (!map(rows)) {
    error = "cannot map " + path;
    return false;
  }
  return true;
}

bool VectorFile::reserve(size_t rows) {
  if (rows <= capacity_) return true;
  // For example, an empty file asked for 3000 rows grows 1024, 2048, 4096.
  size_t grown = capacity_ < 1024 ? 1024 : capacity_;
  while (grown < rows) grown *= 2;
  if (::ftruncate(fd_, static_cast<off_t>(grown * dim_ * sizeof(float))) != 0) return false;
  const size_t old = capacity_;
  if (map(grown)) return true;
  // If the remap fails, the old row count is mapped again, but the file keeps its grown length.
  map(old);
  return false;
}
