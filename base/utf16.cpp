#include "base/utf16.h"

#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace {

// Units converted per ICU call: ICU takes int32_t lengths, and three bytes
// per unit must fit the output length too.
constexpr size_t kChunkUnits = size_t{1} << 28;

// The UTF-8 length of well-formed UTF-16 (each half of a pair counts 2), so
// that the text is written into a string of its own size: pages are kept
// in memory while a job runs.
size_t utf8_length(const char16_t* units, size_t count) {
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const char16_t unit = units[i];
    bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : U16_IS_SURROGATE(unit) ? 2 : 3;
  }
  return bytes;
}

// The message of an ill-formed sequence: which half of a pair is unpaired
// first.
[[noreturn]] void throw_unpaired(const char16_t* units, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (U16_IS_LEAD(units[i])) {
      if (i + 1 >= count || !U16_IS_TRAIL(units[i + 1])) {
        throw std::range_error("Utf16leToUtf8: unpaired high surrogate");
      }
      ++i;
    } else if (U16_IS_TRAIL(units[i])) {
      throw std::range_error("Utf16leToUtf8: unpaired low surrogate");
    }
  }
  throw std::range_error("Utf16leToUtf8: ill-formed UTF-16");
}

}  // namespace

std::string Utf16leToUtf8(const std::u16string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t count = std::min(kChunkUnits, text.size() - start);
    // A pair is never split between two calls.
    if (start + count < text.size() && U16_IS_LEAD(text[start + count - 1])) --count;
    const size_t written = out.size();
    const size_t capacity = utf8_length(text.data() + start, count);
    out.resize(written + capacity);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // Without a substitution character ICU refuses unpaired surrogates
    // (U_INVALID_CHAR_FOUND); ill-formed input is also the only way the
    // text can need more room than counted (U_BUFFER_OVERFLOW_ERROR).
    u_strToUTF8(out.data() + written, static_cast<int32_t>(capacity), &length, text.data() + start,
                static_cast<int32_t>(count), &status);
    if (U_FAILURE(status)) throw_unpaired(text.data() + start, count);
    out.resize(written + static_cast<size_t>(length));
    start += count;
  }
  return out;
}
