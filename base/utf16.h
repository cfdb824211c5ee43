// UTF-16 to UTF-8 conversion (ICU), for the text the PDF layer hands out as
// UTF-16 code units.
//
// Thread safety: may be called from any thread; each call converts on its
// own, with no shared state.
#pragma once

#include <string>

// UTF-16 (native order, i.e. little-endian here) to UTF-8, surrogate pairs
// combined; U+0000 units are kept. An ill-formed sequence (an unpaired
// surrogate) raises std::range_error; nothing is replaced.
std::string Utf16leToUtf8(const std::u16string& text);
