// Repair of a PDF page's text layer before it is tokenized, stored or shown.
//
// Fonts without a text mapping make the PDF layer hand out the ligature
// glyphs ff, fi, fl, ffi, ffl as the control characters U+001B..U+001F
// ("Coefficients" arrives as "Coe\x1ecients"); these characters never stand
// for themselves in a page's text, so they become their letters again. The
// Unicode ligature characters U+FB00..U+FB06 are expanded to their letters
// as well, so that stored text, passages and every tokenizer path see plain
// words. The same fonts (TeX's T1 encoding) give their quotation marks,
// dashes and dotless i and j as U+000E..U+001A: these become the characters
// they print (U+0017 and U+0018 print nothing). Every other control
// character but tab, line feed and form feed (U+0000..U+0008, U+000B, U+000D) becomes
// a blank: it would otherwise glue words or end up in an answer.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

// UTF-16 page text, repaired (taken and handed back unchanged, without a
// copy, when nothing in it needs repair).
std::u16string repair_text_layer(std::u16string text);

// The repaired copy of UTF-8 text (recognised text, stored texts). Bytes that
// are not well-formed UTF-8 are copied unchanged.
std::string repair_text_layer_utf8(std::string_view text);

// Whether `text` (UTF-8) would be changed by repair_text_layer_utf8.
bool needs_text_layer_repair(std::string_view text);
