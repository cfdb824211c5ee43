// Tokenizers, stop words and suffix stripping.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "text_search/text_processor.h"

namespace {

using Terms = std::vector<std::string>;

// Same filter and stemming as `process`, applied to the legacy tokens.
Terms legacyTerms(const std::string& text) {
  // Keeps each legacy token that is not a stop word and lemmatizes it, so the comparison differs
  // from process only in the tokenizer used.
  Terms out;
  for (const std::string& token : TextProcessor::tokenize_legacy(text))
    if (!TextProcessor::STOP_WORDS.count(token)) out.push_back(TextProcessor::lemmatize(token));
  return out;
}

}  // namespace

TEST(TextProcessor, TermsOfBothTokenizers) {
  struct Case {
    std::string text;
    Terms icu;     // process (ICU path)
    Terms legacy;  // legacy tokens through the same filter and stemming
  };
  // The ICU path keeps numbers with separators, dotted abbreviations and underscores whole, where
  // the legacy tokenizer splits them. The legacy tokenizer also does not split at U+2019.
  const std::vector<Case> cases = {
      {"Café NAÏVE résumé", {"cafe", "naive", "resume"}, {"cafe", "naive", "resume"}},
      {"Straße", {"strasse"}, {"strasse"}},
      {"Œuvre", {"oeuvre"}, {"oeuvre"}},
      {"Ægir", {"aegir"}, {"aegir"}},
      {"It's the papers' classes", {"s", "paper", "class"}, {"s", "paper", "class"}},
      {"3.14 and 1,000 items", {"3.14", "1,000", "item"}, {"3", "14", "1", "000", "item"}},
      {"Don't", {"don", "t"}, {"don", "t"}},
      {"Don\u2019t", {"don", "t"}, {"don\u2019t"}},
      {"", {}, {}},
      {"The, of -- and; it!", {}, {}},
      {"U.S.A. e.g. foo_bar x:y", {"u.s.a", "e.g", "foo_bar", "x", "y"},
       {"u", "s", "e", "g", "foo", "bar", "x", "y"}},
      {"Þór ðe", {"tor", "de"}, {"\u00DEor", "de"}},  // U+00DE has no legacy fold
      {"\uFB01nal", {"final"}, {"\uFB01nal"}},  // ligature: folded, or kept
  };
  // Both tokenizers must agree on folding accents, ß, Œ and Æ to ASCII, and on removing stop
  // words.
  for (const Case& c : cases) {
    EXPECT_EQ(TextProcessor::process(c.text), c.icu) << c.text;
    EXPECT_EQ(legacyTerms(c.text), c.legacy) << c.text;
  }
}

TEST(TextProcessor, LegacyTokenizer) {
  struct Case {
    std::string text;
    Terms tokens;
  };
  // These are three CJK characters, used to show the overlapping bigram output.
  const std::string c1 = "\u4E2D", c2 = "\u6587", c3 = "\u5B57";
  // For CJK text the legacy tokenizer emits each single character at the edges plus each adjacent
  // pair; a lone character therefore appears twice.
  const std::vector<Case> cases = {
      {"\uFF21\uFF22\uFF23", {"abc"}},                  // full-width ASCII
      {c1 + c2 + c3, {c1, c1 + c2, c2 + c3, c3}},        // overlapping bigrams
      {c1, {c1, c1}},                                    // a lone character twice
      {"ab" + c1 + "cd", {"ab", c1, c1, "cd"}},
      {"one\xFFtwo", {"one", "two"}},                    // invalid byte separates
      {"x\xE4\xB8", {"x"}},                              // cut-off sequence dropped
      {"Ÿ\u00D7\u00C5ngstr\u00F6m", {"y\u00D7angstrom"}},  // U+00D7 kept as is
      {"\u03A9mega", {"\u03A9mega"}},                    // no fold: bytes kept
  };
  for (const Case& c : cases) EXPECT_EQ(TextProcessor::tokenize_legacy(c.text), c.tokens) << c.text;
}

TEST(TextProcessor, InvalidUtf8FallsBackToLegacy) {
  // Each text holds malformed UTF-8, including a UTF-16 surrogate encoded as three bytes. tokenize
  // must then return exactly the legacy tokens.
  for (std::string text : {"caf\xC3 word", "\xFF", "Good words \xED\xA0\x80 here"})
    EXPECT_EQ(TextProcessor::tokenize(text), TextProcessor::tokenize_legacy(text)) << text;
}

TEST(TextProcessor, StemAndHelpers) {
  // The pairs fix the edge cases. as, s, es and class stay unchanged, ies becomes i, uses loses
  // es, and bus loses its s.
  const std::vector<std::pair<std::string, std::string>> stems = {
      {"studies", "study"}, {"ies", "i"},  {"boxes", "box"}, {"uses", "us"},
      {"papers", "paper"},  {"class", "class"}, {"as", "as"}, {"s", "s"},
      {"es", "es"},         {"", ""},           {"bus", "bu"}};
  for (const auto& [word, stem] : stems) EXPECT_EQ(TextProcessor::stem(word), stem) << word;
  EXPECT_EQ(TextProcessor::lemmatize("studies"), "study");

  // Only ASCII letters are lowered; the two bytes of É pass through unchanged.
  EXPECT_EQ(TextProcessor::toLower("AbC-\xC3\x89z"), "abc-\xC3\x89z");
  // Folds keep the case shown in the expected value (Å gives "a", Œ gives "OE"). Ð and ÷ have no
  // fold and give an empty string.
  EXPECT_EQ(TextProcessor::foldLatin(0xC5), "a");
  EXPECT_EQ(TextProcessor::foldLatin(0x152), "OE");
  EXPECT_EQ(TextProcessor::foldLatin(0xDF), "ss");
  EXPECT_EQ(TextProcessor::foldLatin(0xD0), "");
  EXPECT_EQ(TextProcessor::foldLatin(0xF7), "");
  std::string utf8;
  // Adds one code point of each UTF-8 width, from one to four bytes.
  for (uint32_t cp : {0x41u, 0xE9u, 0x4E2Du, 0x1F600u}) TextProcessor::utf8Append(cp, utf8);
  EXPECT_EQ(utf8, "A\u00E9\u4E2D\U0001F600");

  EXPECT_EQ(TextProcessor::STOP_WORDS.size(), 174u);
  for (const char* word : {"very", "can't", "ought", "yay", "really"})
    EXPECT_TRUE(TextProcessor::STOP_WORDS.count(word)) << word;
}

// The ASCII shortcut must cut text exactly where the ICU iterator does.
TEST(TextProcessor, AsciiShortcutAgreesWithIcu) {
  std::vector<std::string> ascii = {"word", "Mixed", "42", "3.5", "e.g.", "don't", "a@b.c", "\r\n"};
  // Every single byte 0..127 is also a piece, so all control and punctuation bytes get mixed in.
  for (int c = 0; c < 128; ++c) ascii.emplace_back(1, static_cast<char>(c));
  const std::vector<std::string> other = {
      "\u00E9", "\u0301", "\u2019", "\u4E2D\u6587", "\u00DF", "\U0001F600", "\u200D", "\u00A0",
      "\uFB01", "\u30C6\u30AD", "\u05D0", "\u0E01\u0E32", "\u00C6", "\u2024", "\u00AD", "\u3000"};
  // A fixed seed makes each failing text reproducible.
  std::mt19937 rng(99);
  const auto piece = [&](bool asciiOnly) -> const std::string& {
    // Even rounds use ASCII only. Odd rounds take a non-ASCII piece when rng()%3 is zero, about
    // one pick in three.
    if (asciiOnly || rng() % 3) return ascii[rng() % ascii.size()];
    return other[rng() % other.size()];
  };
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const size_t count = 1 + rng() % 30;
    for (size_t i = 0; i < count; ++i) text += piece(round % 2 == 0);
    ASSERT_EQ(TextProcessor::tokenize(text), TextProcessor::tokenize_icu(text)) << "[" << text << "]";
  }
  // Long text: nearby non-ASCII stretches are joined into one ICU run.
  std::string page;
  // Spaces, and sometimes "x " joins, keep non-ASCII pieces close together across a long page.
  for (int i = 0; i < 400; ++i) page += piece(false) + (i % 3 ? " " : "x ");
  EXPECT_EQ(TextProcessor::tokenize(page), TextProcessor::tokenize_icu(page));
}

TEST(TextProcessor, ThreadsGetTheSameTerms) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "Résumé of 3.14 studies, naïve papers' Straße 中文 ";
  const Terms expected = TextProcessor::process(text);
  std::vector<Terms> results(4);
  std::vector<std::thread> threads;
  // Four threads each call process 20 times at once on the same text. Every result must equal the
  // single-threaded one.
  for (auto& result : results)
    threads.emplace_back([&text, &result] {
      for (int i = 0; i < 20; ++i) result = TextProcessor::process(text);
    });
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}
