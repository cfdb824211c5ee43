// Little-endian primitives of every index file: fixed-size integers,
// length-prefixed strings (uint32 byte length, then the bytes, no
// terminator) and counted string lists (uint32 count, then the strings).
//
// Stateless and thread-safe; the caller owns the stream. Readers return
// false when the stream ends or fails before the value is complete (the
// stream's fail bit is then set); what they wrote to the target is
// unspecified in that case. A corrupt length never allocates far beyond the
// bytes the stream actually holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

class BinaryIO {
 public:
  template <typename T>
  static void writeInt(std::ostream& out, T value) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U v = static_cast<U>(value);
    char bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>(v >> (8 * i) & 0xFF);
    out.write(bytes, sizeof(T));
  }

  template <typename T>
  static bool readInt(std::istream& in, T& value) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    unsigned char bytes[sizeof(T)];
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof(T))) return false;
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(static_cast<U>(bytes[i]) << (8 * i));
    value = static_cast<T>(v);
    return true;
  }

  static void writeString(std::ostream& out, const std::string& s);
  static bool readString(std::istream& in, std::string& s);

  static void writeVector(std::ostream& out, const std::vector<std::string>& list);
  static bool readVector(std::istream& in, std::vector<std::string>& list);

  // Appends the little-endian bytes of `value` to an in-memory buffer.
  template <typename T>
  static void appendInt(std::string& buf, T value) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U v = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) buf.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  }
};
