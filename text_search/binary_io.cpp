#include "text_search/binary_io.h"

#include <algorithm>
#include <utility>

namespace {

// A length read from a damaged file may be anything up to 4 GiB; reading in
// pieces of this size lets the string grow only with bytes actually present.
constexpr size_t kReadPiece = size_t{1} << 20;

}  // namespace

void BinaryIO::writeString(std::ostream& out, const std::string& s) {
  writeInt<uint32_t>(out, static_cast<uint32_t>(s.size()));
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

bool BinaryIO::readString(std::istream& in, std::string& s) {
  uint32_t length = 0;
  if (!readInt(in, length)) return false;
  if (length <= kReadPiece) {
    s.resize(length);
    return length == 0 || static_cast<bool>(in.read(s.data(), length));
  }
  s.clear();
  size_t remaining = length;
  while (remaining > 0) {
    size_t piece = std::min(remaining, kReadPiece);
    size_t at = s.size();
    s.resize(at + piece);
    if (!in.read(s.data() + at, static_cast<std::streamsize>(piece))) {
      s.resize(at + static_cast<size_t>(in.gcount()));
      return false;
    }
    remaining -= piece;
  }
  return true;
}

void BinaryIO::writeVector(std::ostream& out, const std::vector<std::string>& list) {
  writeInt<uint32_t>(out, static_cast<uint32_t>(list.size()));
  for (const std::string& s : list) writeString(out, s);
}

bool BinaryIO::readVector(std::istream& in, std::vector<std::string>& list) {
  uint32_t count = 0;
  if (!readInt(in, count)) return false;
  list.clear();
  // Elements are appended as they are read rather than reserved from the
  // count, which a damaged file may set to anything.
  for (uint32_t i = 0; i < count; ++i) {
    std::string s;
    if (!readString(in, s)) return false;
    list.push_back(std::move(s));
  }
  return true;
}
