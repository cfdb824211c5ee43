// A bounds-checked cursor over bytes read from an index file. Every read
// either consumes a whole value and returns true, or returns false and
// leaves the cursor where it was, so loaders can keep the complete records
// of a file and drop a torn tail.
//
// Not thread-safe; the caller owns the bytes, which must outlive the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

class ByteReader {
 public:
  ByteReader(const char* data, size_t size) : data_(data), size_(size) {}
  explicit ByteReader(const std::string& bytes) : ByteReader(bytes.data(), bytes.size()) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool atEnd() const { return pos_ >= size_; }
  void seek(size_t pos) { pos_ = pos < size_ ? pos : size_; }
  const char* data() const { return data_; }

  template <typename T>
  bool readInt(T& value) {
    static_assert(std::is_integral_v<T>);
    if (remaining() < sizeof(T)) return false;
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<U>(static_cast<U>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i));
    value = static_cast<T>(v);
    pos_ += sizeof(T);
    return true;
  }

  // A uint32 byte length followed by that many bytes.
  bool readString(std::string& out) {
    const size_t start = pos_;
    uint32_t len = 0;
    if (!readInt(len)) return false;
    if (remaining() < len) {
      pos_ = start;
      return false;
    }
    out.assign(data_ + pos_, len);
    pos_ += len;
    return true;
  }

  // Points at the next `len` bytes and skips them.
  bool readBytes(size_t len, const char*& bytes) {
    if (remaining() < len) return false;
    bytes = data_ + pos_;
    pos_ += len;
    return true;
  }

  bool skip(size_t len) {
    if (remaining() < len) return false;
    pos_ += len;
    return true;
  }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};
