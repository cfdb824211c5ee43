#include "text_search/text_processor.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <cstring>

// Built from a list of 175 entries in which "very" appears twice.
const std::unordered_set<std::string> TextProcessor::STOP_WORDS = {
    "a", "about", "above", "after", "again", "against", "all", "am", "an", "and", "any", "are",
    "as", "at", "be", "because", "been", "before", "being", "below", "between", "both", "but",
    "by", "can", "could", "did", "do", "does", "doing", "down", "during", "each", "few", "for",
    "from", "further", "had", "has", "have", "having", "he", "her", "here", "hers", "herself",
    "him", "himself", "his", "how", "i", "if", "in", "into", "is", "it", "its", "itself", "just",
    "me", "more", "most", "my", "myself", "no", "nor", "not", "now", "of", "off", "on", "once",
    "only", "or", "other", "our", "ours", "ourselves", "out", "over", "own", "same", "she",
    "should", "so", "some", "such", "than", "that", "the", "their", "theirs", "them",
    "themselves", "then", "there", "these", "they", "this", "those", "through", "to", "too",
    "under", "until", "up", "very", "was", "we", "were", "what", "when", "where", "which",
    "while", "who", "whom", "why", "will", "with", "would", "you", "your", "yours", "yourself",
    "yourselves", "shall", "may", "might", "must", "ought", "can't", "cannot", "couldn't",
    "hasn't", "haven't", "isn't", "aren't", "wasn't", "weren't", "won't", "wouldn't", "don't",
    "doesn't", "didn't", "oh", "ah", "wow", "oops", "hey", "hi", "hello", "alas", "bravo",
    "hurray", "ouch", "phew", "shh", "ugh", "yuck", "aha", "gee", "hmm", "yay", "actually",
    "basically", "literally", "simply", "possibly", "probably", "maybe", "quite", "rather",
    "really", "very"};

namespace {

// Rule statuses of the word break rules: below 100 is not a word (spaces,
// punctuation); 100-199 numbers, 200+ letters, kana, ideographs.
constexpr int32_t kFirstWordStatus = 100;

// Grows a buffer to at least `size` units; never shrinks it.
void ensureSize(std::vector<UChar>& buf, size_t size) {
  if (buf.size() < size) buf.resize(size);
}

using TokenViews = TextProcessor::TokenViews;

void emit(std::string& token, TokenViews& out) {
  if (!token.empty()) {
    out.addOwned(token);
    token.clear();
  }
}

// Pure-ASCII segments need neither folding nor normalisation: lowering A-Z
// is their whole case folding, and they carry no marks.
void emitAscii(const UChar* seg, int32_t length, TokenViews& out) {
  std::string token;
  token.reserve(static_cast<size_t>(length));
  for (int32_t i = 0; i < length; ++i) {
    char c = static_cast<char>(seg[i]);
    if (c == '\'') {
      emit(token, out);
      continue;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    token.push_back(c);
  }
  emit(token, out);
}

// Runs an ICU UTF-16 transform into `dst`, growing it once more when ICU
// reports the exact size it needs. Returns the output length, or -1.
template <typename Transform>
int32_t runGrowing(std::vector<UChar>& dst, size_t firstSize, Transform transform) {
  ensureSize(dst, firstSize);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = transform(dst.data(), static_cast<int32_t>(dst.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    ensureSize(dst, static_cast<size_t>(length) + 16);
    status = U_ZERO_ERROR;
    length = transform(dst.data(), static_cast<int32_t>(dst.size()), &status);
  }
  if (U_FAILURE(status)) return -1;
  return length;
}

// Folds, decomposes, strips combining marks, recomposes and emits the tokens
// of one non-ASCII word segment; apostrophes split it like ASCII words.
void icuEmitFolded(const UChar* seg, int32_t length, TextProcessor::IcuState& state, TokenViews& out) {
  int32_t folded = runGrowing(state.foldBuf, 3 * static_cast<size_t>(length) + 16,
                              [&](UChar* dst, int32_t cap, UErrorCode* status) {
                                return u_strFoldCase(dst, cap, seg, length, U_FOLD_CASE_DEFAULT,
                                                     status);
                              });
  if (folded <= 0) return;

  int32_t decomposed = runGrowing(state.normBuf, 3 * static_cast<size_t>(folded) + 16,
                                  [&](UChar* dst, int32_t cap, UErrorCode* status) {
                                    return unorm2_normalize(state.nfkd, state.foldBuf.data(),
                                                            folded, dst, cap, status);
                                  });
  if (decomposed < 0) return;

  // Mark removal writes back into foldBuf and never lengthens the text.
  ensureSize(state.foldBuf, static_cast<size_t>(decomposed) + 16);
  int32_t kept = 0;
  for (int32_t i = 0; i < decomposed;) {
    UChar32 c;
    U16_NEXT(state.normBuf.data(), i, decomposed, c);
    int8_t type = u_charType(c);
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK) continue;
    U16_APPEND_UNSAFE(state.foldBuf.data(), kept, c);
  }

  int32_t composed = runGrowing(state.normBuf, static_cast<size_t>(kept) + 16,
                                [&](UChar* dst, int32_t cap, UErrorCode* status) {
                                  return unorm2_normalize(state.nfc, state.foldBuf.data(), kept,
                                                          dst, cap, status);
                                });
  if (composed < 0) return;

  std::string token;
  const UChar* text = state.normBuf.data();
  for (int32_t i = 0; i < composed;) {
    UChar32 c;
    U16_NEXT(text, i, composed, c);
    switch (c) {
      case 0x27:
      case 0x2019:
        emit(token, out);
        break;
      case 0xC6:
      case 0xE6:
        token += "ae";
        break;
      case 0x152:
      case 0x153:
        token += "oe";
        break;
      case 0xF0:
        token += 'd';
        break;
      case 0xFE:
        token += 't';
        break;
      default:
        TextProcessor::utf8Append(static_cast<uint32_t>(c), token);
    }
  }
  emit(token, out);
}

// ---- ASCII word boundaries without ICU ----
//
// Most page text is plain ASCII, where ICU's word break rules reduce to a
// few character classes. For ASCII stretches the tokenizer finds the same
// word segments itself, which is several times faster than the rule-based
// iterator; stretches with other characters still go through ICU. The two
// agree exactly on ASCII input, and tests compare them on random text.
//
// Classes, as the root word break rules see ASCII: letters (and "@"), digits
// and the connector "_" join each other; "." and "'" join two letters or two
// digits; "," and ";" join two digits. Everything else (spaces, line ends,
// other punctuation; ":" included, which these rules do not treat as a
// letter joiner) never belongs to a word. A lone "_" is not a word either.
enum AsciiClass : uint8_t { kOther, kLetter, kDigit, kConnector, kMidNumLet, kMidNum };

constexpr std::array<uint8_t, 128> makeAsciiClasses() {
  std::array<uint8_t, 128> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLetter;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kLetter;
  t['@'] = kLetter;  // the rules count it as a letter (e-mail addresses)
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t['_'] = kConnector;
  t['.'] = kMidNumLet;
  t['\''] = kMidNumLet;
  t[','] = kMidNum;
  t[';'] = kMidNum;
  return t;
}
constexpr std::array<uint8_t, 128> kAsciiClasses = makeAsciiClasses();

inline uint8_t asciiClass(const char* s, size_t i, size_t n) {
  return i < n ? kAsciiClasses[static_cast<unsigned char>(s[i]) & 0x7F] : uint8_t{kOther};
}

// Emits one word segment: A-Z lowered, apostrophes end tokens. A token
// without capitals is the text itself.
void emitAsciiWord(const char* s, size_t length, TokenViews& out) {
  size_t from = 0;
  bool upper = false;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && s[i] != '\'') {
      upper |= s[i] >= 'A' && s[i] <= 'Z';
      continue;
    }
    if (i > from) {
      if (upper)
        out.addLowered(s + from, i - from);
      else
        out.addView(s + from, i - from);
    }
    from = i + 1;
    upper = false;
  }
}

inline bool isWordClass(uint8_t c) { return c == kLetter || c == kDigit || c == kConnector; }
inline bool isUpperAscii(char c) { return static_cast<unsigned char>(c - 'A') < 26; }

// Per ASCII byte: 1 for a word character (letter, digit, connector), 3 for
// a capital.
constexpr std::array<uint8_t, 128> makeWordFlags() {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const uint8_t cls = kAsciiClasses[c];
    if (cls == kLetter || cls == kDigit || cls == kConnector) t[c] = 1;
  }
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 3;
  return t;
}
constexpr std::array<uint8_t, 128> kWordFlags = makeWordFlags();

// Tokens of a pure-ASCII stretch that starts on a word boundary. A word
// without capitals or apostrophes (most of them) is handed out as a view of
// the text, found in one pass.
void tokenizeAscii(const char* s, size_t n, TokenViews& out) {
  size_t i = 0;
  while (i < n) {
    const uint8_t first = kAsciiClasses[static_cast<unsigned char>(s[i]) & 0x7F];
    if (!isWordClass(first)) {
      ++i;  // spaces, line ends and punctuation are never words
      continue;
    }
    uint8_t flags = kWordFlags[static_cast<unsigned char>(s[i]) & 0x7F];
    bool apostrophe = false;
    size_t j = i + 1;
    for (;;) {
      uint8_t f;
      while (j < n && ((f = kWordFlags[static_cast<unsigned char>(s[j]) & 0x7F]) & 1)) {
        flags |= f;
        ++j;
      }
      if (j >= n) break;
      const uint8_t prev = kAsciiClasses[static_cast<unsigned char>(s[j - 1]) & 0x7F];
      const uint8_t c = kAsciiClasses[static_cast<unsigned char>(s[j]) & 0x7F];
      const uint8_t next = asciiClass(s, j + 1, n);
      // A joiner is followed by a word character; the scan goes on there.
      const bool joins = (c == kMidNumLet && (prev == kLetter || prev == kDigit) && next == prev) ||
                         (c == kMidNum && prev == kDigit && next == kDigit);
      if (!joins) break;
      apostrophe |= s[j] == '\'';
      j += 1;
    }
    const bool upper = (flags & 2) != 0;
    // A lone connector is the one letter-digit-connector run that the rules
    // do not count as a word.
    if (j - i > 1 || first != kConnector) {
      if (apostrophe)
        emitAsciiWord(s + i, j - i, out);
      else if (upper)
        out.addLowered(s + i, j - i);
      else
        out.addView(s + i, j - i);
    }
    i = j;
  }
}

// Whether every word break iterator must place a boundary at `p` whatever
// precedes it: after a line feed, or between a space and another ASCII
// character (nothing joins a space to what follows but combining marks,
// which are never ASCII). Segmentation after such a boundary does not
// depend on the text before it.
inline bool isHardBoundary(std::string_view text, size_t p) {
  if (p == 0 || p >= text.size()) return true;
  const unsigned char before = static_cast<unsigned char>(text[p - 1]);
  const unsigned char at = static_cast<unsigned char>(text[p]);
  if (at >= 0x80) return false;
  return before == '\n' || (before == ' ' && at != ' ');
}

bool isCjk(uint32_t cp) {
  return (cp >= 0x1100 && cp <= 0x11FF) || (cp >= 0x2E80 && cp <= 0x9FFF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0x20000 && cp <= 0x2FA1F);
}

// Decodes one well-formed UTF-8 sequence at `i`; returns its length, or 0
// when the byte at `i` does not start a complete, well-formed sequence.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  size_t length;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return length;
}

}  // namespace

TextProcessor::IcuState::IcuState() {
  UErrorCode breakStatus = U_ZERO_ERROR;
  breakIter = ubrk_open(UBRK_WORD, "", nullptr, 0, &breakStatus);
  UErrorCode nfkdStatus = U_ZERO_ERROR;
  nfkd = unorm2_getNFKDInstance(&nfkdStatus);
  UErrorCode nfcStatus = U_ZERO_ERROR;
  nfc = unorm2_getNFCInstance(&nfcStatus);
  ready = breakIter != nullptr && U_SUCCESS(breakStatus) && U_SUCCESS(nfkdStatus) &&
          U_SUCCESS(nfcStatus) && nfkd != nullptr && nfc != nullptr;
}

TextProcessor::IcuState::~IcuState() {
  if (breakIter) ubrk_close(breakIter);
}

TextProcessor::IcuState& TextProcessor::icuState() {
  thread_local IcuState state;
  return state;
}

namespace {

// Word segments of `text` by the ICU iterator, appended to `out`. False when
// ICU rejects the text (invalid UTF-8); `out` then holds partial output.
bool tokenizeWithIcu(std::string_view text, TextProcessor::IcuState& state, TokenViews& out) {
  // ICU takes int32 lengths.
  if (text.size() > static_cast<size_t>(INT32_MAX - 16)) return false;
  ensureSize(state.utf16Buf, text.size() + 16);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(state.utf16Buf.data(), static_cast<int32_t>(state.utf16Buf.size()), &length,
                text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return false;
  ubrk_setText(state.breakIter, state.utf16Buf.data(), length, &status);
  if (U_FAILURE(status)) return false;

  const UChar* units = state.utf16Buf.data();
  int32_t start = ubrk_first(state.breakIter);
  for (int32_t end = ubrk_next(state.breakIter); end != UBRK_DONE;
       start = end, end = ubrk_next(state.breakIter)) {
    if (ubrk_getRuleStatus(state.breakIter) < kFirstWordStatus) continue;
    const UChar* seg = units + start;
    const int32_t segLength = end - start;
    bool ascii = true;
    for (int32_t i = 0; i < segLength; ++i) {
      if (seg[i] > 0x7F) {
        ascii = false;
        break;
      }
    }
    if (ascii)
      emitAscii(seg, segLength, out);
    else
      icuEmitFolded(seg, segLength, state, out);
  }
  // Drop the iterator's pointer into the buffer, which later calls reuse.
  UErrorCode clearStatus = U_ZERO_ERROR;
  ubrk_setText(state.breakIter, nullptr, 0, &clearStatus);
  return true;
}

size_t findNonAscii(std::string_view text, size_t from) {
  const size_t n = text.size();
  size_t i = from;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return i;
  return n;
}

// Non-ASCII characters closer than this to the end of the previous ICU
// stretch join it, so that text full of them is not cut into many small
// iterator runs.
constexpr size_t kJoinDistance = 64;

}  // namespace

namespace {

std::vector<std::string> copy_tokens(const TokenViews& views) {
  std::vector<std::string> out;
  out.reserve(views.tokens().size());
  for (std::string_view token : views.tokens()) out.emplace_back(token);
  return out;
}

// The legacy tokens of `text` in place of whatever `out` holds.
void useLegacy(std::string_view text, TokenViews& out) {
  out.clear();
  for (const std::string& token : TextProcessor::tokenize_legacy(text)) out.addOwned(token);
  out.finish();
}

}  // namespace

void TextProcessor::TokenViews::clear() {
  spans_.clear();
  owned_.clear();
  views_.clear();
}

void TextProcessor::TokenViews::addOwned(std::string_view bytes) {
  spans_.push_back({nullptr, owned_.size(), bytes.size()});
  owned_.append(bytes);
}

void TextProcessor::TokenViews::finish() {
  // Owned bytes may have moved while they grew: views are taken at the end.
  views_.clear();
  views_.reserve(spans_.size());
  for (const Span& span : spans_)
    views_.emplace_back(span.text ? span.text : owned_.data() + span.offset, span.length);
}

std::vector<std::string> TextProcessor::tokenize_icu(std::string_view text) {
  IcuState& state = icuState();
  if (!state.ready) return tokenize_legacy(text);
  if (text.empty()) return {};
  thread_local TokenViews views;
  views.clear();
  if (!tokenizeWithIcu(text, state, views)) return tokenize_legacy(text);
  views.finish();
  return copy_tokens(views);
}

std::vector<std::string> TextProcessor::tokenize(std::string_view text) {
  thread_local TokenViews views;
  tokenizeInto(text, views);
  return copy_tokens(views);
}

void TextProcessor::tokenizeInto(std::string_view text, TokenViews& out) {
  out.clear();
  IcuState& state = icuState();
  if (!state.ready) return useLegacy(text, out);
  if (text.empty()) return out.finish();

  // The text is cut only at hard boundaries: ASCII stretches between them
  // are segmented here, stretches holding other characters by ICU.
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    size_t k = findNonAscii(text, pos);
    if (k == n) {
      tokenizeAscii(text.data() + pos, n - pos, out);
      break;
    }
    size_t icuStart = k;
    while (icuStart > pos && !isHardBoundary(text, icuStart)) --icuStart;
    tokenizeAscii(text.data() + pos, icuStart - pos, out);

    size_t icuEnd = k + 1;
    for (;;) {
      while (icuEnd < n && !isHardBoundary(text, icuEnd)) ++icuEnd;
      if (icuEnd == n) break;
      const size_t next = findNonAscii(text, icuEnd);
      if (next == n || next - icuEnd > kJoinDistance) break;
      icuEnd = next + 1;
    }
    if (!tokenizeWithIcu(text.substr(icuStart, icuEnd - icuStart), state, out)) return useLegacy(text, out);
    pos = icuEnd;
  }
  out.finish();
}

std::vector<std::string> TextProcessor::tokenize_legacy(std::string_view text) {
  std::vector<std::string> out;
  out.reserve(text.size() / 4 + 1);
  std::string current;
  std::string pending;
  bool hasPending = false;

  const auto flush = [&] {
    if (current.empty()) return;
    std::string lowered = toLower(current);
    if (!lowered.empty()) out.push_back(std::move(lowered));
    current.clear();
  };
  const auto release = [&] {
    if (!hasPending) return;
    out.push_back(pending);
    hasPending = false;
  };

  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t length = decodeUtf8(text, i, cp);
    if (length == 0) {
      flush();
      release();
      ++i;
      continue;
    }
    const size_t at = i;
    i += length;
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFF01 - 0x21;

    if (isCjk(cp)) {
      flush();
      std::string ch;
      utf8Append(cp, ch);
      out.push_back(hasPending ? pending + ch : ch);
      pending = std::move(ch);
      hasPending = true;
    } else if (cp > 0x7F) {
      release();
      std::string folded = foldLatin(cp);
      if (!folded.empty())
        current += folded;
      else
        current.append(text.data() + at, length);
    } else if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) {
      release();
      current.push_back(static_cast<char>(cp));
    } else {
      flush();
      release();
    }
  }
  flush();
  release();
  return out;
}

std::string TextProcessor::toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

std::string TextProcessor::foldLatin(uint32_t cp) {
  if ((cp >= 0xC0 && cp <= 0xC5) || (cp >= 0xE0 && cp <= 0xE5)) return "a";
  if (cp == 0xC6 || cp == 0xE6) return "ae";
  if (cp == 0xC7 || cp == 0xE7) return "c";
  if ((cp >= 0xC8 && cp <= 0xCB) || (cp >= 0xE8 && cp <= 0xEB)) return "e";
  if ((cp >= 0xCC && cp <= 0xCF) || (cp >= 0xEC && cp <= 0xEF)) return "i";
  if (cp == 0xD1 || cp == 0xF1) return "n";
  if ((cp >= 0xD2 && cp <= 0xD6) || cp == 0xD8 || (cp >= 0xF2 && cp <= 0xF6) || cp == 0xF8)
    return "o";
  if ((cp >= 0xD9 && cp <= 0xDC) || (cp >= 0xF9 && cp <= 0xFC)) return "u";
  if (cp == 0xDD || cp == 0xFD || cp == 0xFF) return "y";
  if (cp == 0xDF) return "ss";
  if (cp == 0xF0) return "d";
  if (cp == 0xFE) return "t";
  if (cp == 0x152) return "OE";
  if (cp == 0x153) return "oe";
  if (cp == 0x178) return "Y";
  return {};
}

void TextProcessor::utf8Append(uint32_t cp, std::string& out) { append_utf8(out, cp); }

std::string TextProcessor::stem(std::string word) {
  const size_t n = word.size();
  const auto endsWith = [&](std::string_view suffix) {
    return n >= suffix.size() && std::string_view(word).substr(n - suffix.size()) == suffix;
  };
  if (n >= 4 && endsWith("ies")) {
    word.resize(n - 3);
    word.push_back('y');
  } else if (n >= 3 && endsWith("es")) {
    word.resize(n - 2);
  } else if (n >= 3 && word[n - 1] == 's' && word[n - 2] != 's') {
    word.resize(n - 1);
  }
  return word;
}

std::string TextProcessor::lemmatize(const std::string& word) { return stem(word); }

bool TextProcessor::isStopWord(std::string_view token) {
  // The longest stop word has 10 bytes.
  return token.size() <= 10 && STOP_WORDS.count(std::string(token)) > 0;
}

std::vector<std::string> TextProcessor::process(std::string_view text) {
  std::vector<std::string> tokens = tokenize(text);
  // Filter and stem in place: tokens are moved forward over dropped ones.
  size_t kept = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (STOP_WORDS.count(tokens[i])) continue;
    tokens[kept++] = stem(std::move(tokens[i]));
  }
  tokens.resize(kept);
  return tokens;
}
