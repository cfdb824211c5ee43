#include "ingest/text_layer_repair.h"

#include <algorithm>
#include <cstdint>

namespace {

// The letters a code point stands for, or null when it stays as it is.
// Control characters without letters map to a blank.
const char* replacement_for(uint32_t code_point) {
  switch (code_point) {
    case 0x09: case 0x0A: case 0x0C: return nullptr;
    // The rest of the same font encoding (TeX's T1) below the ligatures:
    // quotation marks, dashes, dotless i and j; the compound-word mark and
    // the per-mille zero print nothing. U+000D is left a blank: a carriage
    // return is likelier than the low quotation mark.
    case 0x0E: return "\u2039";
    case 0x0F: return "\u203A";
    case 0x10: return "\u201C";
    case 0x11: return "\u201D";
    case 0x12: return "\u201E";
    case 0x13: return "\u00AB";
    case 0x14: return "\u00BB";
    case 0x15: return "\u2013";
    case 0x16: return "\u2014";
    case 0x17: case 0x18: return "";
    case 0x19: return "i";
    case 0x1A: return "j";
    case 0x1B: return "ff";
    case 0x1C: return "fi";
    case 0x1D: return "fl";
    case 0x1E: return "ffi";
    case 0x1F: return "ffl";
    case 0xFB00: return "ff";
    case 0xFB01: return "fi";
    case 0xFB02: return "fl";
    case 0xFB03: return "ffi";
    case 0xFB04: return "ffl";
    case 0xFB05: return "st";  // long s with t
    case 0xFB06: return "st";
    default: break;
  }
  return code_point < 0x20 ? " " : nullptr;
}

bool may_need_repair_utf16(char16_t unit) { return unit < 0x20 || (unit >= 0xFB00 && unit <= 0xFB06); }

// Length of the well-formed UTF-8 sequence at `text[at]` and its code point;
// 0 when the bytes there are not one.
size_t decode_utf8(std::string_view text, size_t at, uint32_t* code_point) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  uint32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  *code_point = value;
  return length;
}

}  // namespace

std::u16string repair_text_layer(std::u16string text) {
  // Nearly every page and word needs no repair: it is handed back as it came.
  const auto needs_repair = [](char16_t unit) { return may_need_repair_utf16(unit) && replacement_for(unit) != nullptr; };
  const auto first = std::find_if(text.begin(), text.end(), needs_repair);
  if (first == text.end()) return text;
  std::u16string out;
  out.reserve(text.size() + 8);
  out.append(text.begin(), first);
  for (auto it = first; it != text.end(); ++it) {
    const char16_t unit = *it;
    const char* letters = may_need_repair_utf16(unit) ? replacement_for(unit) : nullptr;
    if (letters == nullptr) {
      out.push_back(unit);
    } else {
      // The replacements are ASCII or one character of the Basic Multilingual Plane.
      std::string_view bytes(letters);
      for (size_t at = 0; at < bytes.size();) {
        uint32_t code_point = 0;
        const size_t length = decode_utf8(bytes, at, &code_point);
        if (length == 0) break;
        out.push_back(static_cast<char16_t>(code_point));
        at += length;
      }
    }
  }
  return out;
}

std::string repair_text_layer_utf8(std::string_view text) {
  if (!needs_text_layer_repair(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t at = 0; at < text.size();) {
    uint32_t code_point = 0;
    size_t length = decode_utf8(text, at, &code_point);
    if (length == 0) {
      out.push_back(text[at++]);
      continue;
    }
    const char* letters = replacement_for(code_point);
    if (letters == nullptr) {
      out.append(text.substr(at, length));
    } else {
      out.append(letters);
    }
    at += length;
  }
  return out;
}

bool needs_text_layer_repair(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\f') return true;
    // U+FB00..U+FB06 is EF AC 80..86.
    if (c == 0xEF && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0xAC &&
        static_cast<unsigned char>(text[at + 2]) >= 0x80 && static_cast<unsigned char>(text[at + 2]) <= 0x86) {
      return true;
    }
  }
  return false;
}
