// UTF-16 to UTF-8 conversion: the forms the PDF layer hands out, and the
// ill-formed sequences that must raise instead of being replaced.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/utf16.h"

namespace {

TEST(Utf16, ConvertsEveryWellFormedForm) {
  EXPECT_EQ(Utf16leToUtf8(u""), "");
  // U+0000 is text like any other unit: nothing is cut at it.
  EXPECT_EQ(Utf16leToUtf8(std::u16string{u'a', 0, u'b'}), std::string("a\0b", 3));
  EXPECT_EQ(Utf16leToUtf8(u"\u007f\u0080\u07ff\u0800\uffff"), "\x7f\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF");
  EXPECT_EQ(Utf16leToUtf8(std::u16string{0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF");
}

TEST(Utf16, UnpairedSurrogatesRaiseNamingTheHalf) {
  const struct {
    std::u16string text;
    std::string message;
  } cases[] = {
      {{0xD800}, "Utf16leToUtf8: unpaired high surrogate"},
      {{u'x', 0xDC00}, "Utf16leToUtf8: unpaired low surrogate"},
      {{0xD83D, 0xDE00, 0xDE00}, "Utf16leToUtf8: unpaired low surrogate"},
      {{0xD83D, 0xD83D, 0xDE00}, "Utf16leToUtf8: unpaired high surrogate"},
  };
  for (const auto& c : cases) {
    try {
      Utf16leToUtf8(c.text);
      ADD_FAILURE() << c.message;
    } catch (const std::range_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
