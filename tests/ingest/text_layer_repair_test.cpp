// Repair of broken ligatures and stray control characters in page text.
#include <gtest/gtest.h>

#include <string>

#include "ingest/text_layer_repair.h"
#include "text_search/text_processor.h"

namespace {

TEST(TextLayerRepair, PageTextTable) {
  struct Case {
    std::string page;
    std::string repaired;
  };
  const Case cases[] = {
      {"Coe\x1e" "cients of the \x1c" "rst model", "Coefficients of the first model"},
      {"turn it o\x1b, then \x1d" "ow", "turn it off, then flow"},
      {"a\x1f" "uent and e\x1e" "cient", "affluent and efficient"},
      {"\x1c" "\x1d" "\x1b" "\x1e" "\x1f", "fiflffffiffl"},
      // U+FB00..U+FB06 as UTF-8.
      {"\xEF\xAC\x80 \xEF\xAC\x81nal \xEF\xAC\x82oor \xEF\xAC\x83x \xEF\xAC\x84y \xEF\xAC\x85 \xEF\xAC\x86",
       "ff final floor ffix ffly st st"},
      // Tab, line feed and form feed stay; other control characters become blanks.
      {"a\tb\nc\fd", "a\tb\nc\fd"},
      {std::string("x\0y", 3) + "\x01z\x0bw\r", "x y z w "},
      // The font encoding's punctuation: family\u2013based, \u201Cquoted\u201D, a \u2014 b.
      {"family\x15" "based \x10quoted\x11 a \x16 b \x19\x1a re\x17use", "family\xE2\x80\x93" "based "
       "\xE2\x80\x9Cquoted\xE2\x80\x9D a \xE2\x80\x94 b ij reuse"},
      // Other text, including non-ASCII and broken UTF-8, passes unchanged.
      {"Caf\xC3\xA9 \xEF\xAC\x87 \xFF ok", "Caf\xC3\xA9 \xEF\xAC\x87 \xFF ok"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repair_text_layer_utf8(c.page), c.repaired) << c.page;
    EXPECT_EQ(needs_text_layer_repair(c.page), c.page != c.repaired) << c.page;
    // The UTF-16 path agrees wherever the input is well-formed.
    if (c.page.find('\xFF') == std::string::npos) {
      std::u16string units;
      for (size_t i = 0; i < c.page.size();) {
        unsigned char lead = static_cast<unsigned char>(c.page[i]);
        size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
        char32_t cp = n == 1 ? lead : n == 2 ? (lead & 0x1F) : (lead & 0x0F);
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(c.page[i + k]) & 0x3F);
        units.push_back(static_cast<char16_t>(cp));
        i += n;
      }
      std::u16string repaired = repair_text_layer(units);
      std::string back;
      for (char16_t u : repaired) {
        if (u < 0x80) {
          back.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
          back.push_back(static_cast<char>(0xC0 | (u >> 6)));
          back.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
          back.push_back(static_cast<char>(0xE0 | (u >> 12)));
          back.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
          back.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
      }
      EXPECT_EQ(back, c.repaired) << c.page;
    }
  }
}

// The repaired words are what the index and the queries share.
TEST(TextLayerRepair, RepairedWordsTokenizeLikeTypedQueries) {
  const auto terms = TextProcessor::process(repair_text_layer_utf8("Coe\x1e" "cients \x1c" "rst"));
  EXPECT_EQ(terms, TextProcessor::process("Coefficients first"));
}

}  // namespace
