// TextProcessor turns UTF-8 text into index terms. `process` is the one
// text-to-terms function: indexing applies it to every field value and
// search to every query word and filter value, so both always agree.
//
// Tokens come from ICU word boundaries with case folding, compatibility
// decomposition and removal of combining marks; when ICU cannot be set up
// in a thread or rejects the text (for example invalid UTF-8), the
// self-contained `tokenize_legacy` is used instead. Terms then pass an
// English stop-word filter and a small suffix stripper.
//
// Thread safety: every operation may run on any number of threads at once.
// Each thread owns its `IcuState` (created on first use, destroyed at thread
// exit); `STOP_WORDS` is read-only after static initialisation.
#pragma once

#include <unicode/ubrk.h>
#include <unicode/unorm2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class TextProcessor {
 public:
  // The calling thread's ICU objects and reusable UTF-16 buffers. Buffers
  // only grow, so a thread's steady state allocates nothing per call.
  struct IcuState {
    UBreakIterator* breakIter = nullptr;  // word boundaries, root locale; owned
    const UNormalizer2* nfkd = nullptr;   // ICU singletons, not owned
    const UNormalizer2* nfc = nullptr;
    bool ready = false;  // all three objects were created without error
    std::vector<UChar> utf16Buf;
    std::vector<UChar> foldBuf;
    std::vector<UChar> normBuf;

    IcuState();
    ~IcuState();
    IcuState(const IcuState&) = delete;
    IcuState& operator=(const IcuState&) = delete;
  };

  static IcuState& icuState();

  // The 174 English stop words, lower case, compared byte for byte.
  static const std::unordered_set<std::string> STOP_WORDS;

  // Terms in text order: `tokenize`, then every token not in STOP_WORDS
  // through `lemmatize`.
  static std::vector<std::string> process(std::string_view text);

  // The tokens of one text as views, for a caller that reads them at once
  // (indexing, which caches what each distinct token becomes): a token whose
  // bytes stand in the text unchanged is a view into the text; one that had
  // to change (lowered, folded) is a view into the object's own buffer.
  // Nothing is allocated per token once the buffers have grown.
  // Views stay valid until the next `tokenizeInto` with this object and
  // while the text lives. One object per thread.
  class TokenViews {
   public:
    const std::vector<std::string_view>& tokens() const { return views_; }

    // Used by the tokenizer.
    void clear();
    void addView(const char* bytes, size_t length) { spans_.push_back({bytes, 0, length}); }  // in the text
    void addOwned(std::string_view bytes);  // copied
    // Copied with A-Z lowered.
    void addLowered(const char* bytes, size_t length) {
      spans_.push_back({nullptr, owned_.size(), length});
      const size_t at = owned_.size();
      owned_.resize(at + length);
      for (size_t i = 0; i < length; ++i) {
        const char c = bytes[i];
        owned_[at + i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
      }
    }
    void finish();

   private:
    struct Span {
      const char* text;  // null: at `offset` in `owned_`
      size_t offset;
      size_t length;
    };
    std::vector<Span> spans_;
    std::string owned_;
    std::vector<std::string_view> views_;
  };
  // Tokens in text order, exactly those of `tokenize`.
  static void tokenizeInto(std::string_view text, TokenViews& out);
  // Whether `token` is one of STOP_WORDS.
  static bool isStopWord(std::string_view token);

  // Tokens in text order (ICU path, falling back to `tokenize_legacy`).
  // Pure-ASCII stretches are segmented without the ICU iterator, by the same
  // boundaries it would find.
  static std::vector<std::string> tokenize(std::string_view text);

  // The ICU path over the whole text, without the ASCII shortcut; gives the
  // same tokens as `tokenize` and serves as its reference.
  static std::vector<std::string> tokenize_icu(std::string_view text);

  // Tokens in text order without ICU: ASCII letters and digits form words,
  // Latin-1 letters are folded (`foldLatin`), full-width ASCII is mapped to
  // ASCII and CJK characters become overlapping bigrams.
  static std::vector<std::string> tokenize_legacy(std::string_view text);

  // Copy with only A-Z lowered.
  static std::string toLower(std::string_view s);

  // ASCII replacement of a Latin-1 / Latin Extended letter ("ae" for U+00E6,
  // "ss" for U+00DF, ...), or "" when the code point has none.
  static std::string foldLatin(uint32_t cp);

  // Appends the UTF-8 form of `cp` (1 to 4 bytes); no validation.
  static void utf8Append(uint32_t cp, std::string& out);

  // Strips a plural-like suffix: "ies" -> "y" (length >= 4), "es" -> ""
  // (length >= 3), a final "s" not after "s" (length >= 3).
  static std::string stem(std::string word);
  static std::string lemmatize(const std::string& word);
};
