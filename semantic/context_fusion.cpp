#include "semantic/context_fusion.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

namespace {

struct Scored {
  size_t index;  // into the candidates
  double score;
};

// Indexes of the candidates in descending `score`, equal scores in input
// order.
template <typename Score>
std::vector<Scored> ranked(size_t count, Score score) {
  std::vector<Scored> order;
  for (size_t i = 0; i < count; ++i)
    if (std::optional<double> s = score(i)) order.push_back({i, *s});
  std::stable_sort(order.begin(), order.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  return order;
}

// Rescaled scores: BM25 by its best, the vector side between its lowest
// vector hit and its highest score; absent scores give 0.
struct Rescaled {
  std::vector<double> bm25;
  std::vector<double> vector;
};

Rescaled rescale(const std::vector<FusionCandidate>& candidates) {
  double best_bm25 = 0.0;
  double high = -1e300, low = 1e300;
  bool any_hit = false;
  for (const FusionCandidate& c : candidates) {
    if (c.bm25) best_bm25 = std::max(best_bm25, *c.bm25);
    if (c.vector) {
      high = std::max(high, *c.vector);
      if (c.vector_hit) {
        low = std::min(low, *c.vector);
        any_hit = true;
      }
    }
  }
  if (!any_hit) {
    for (const FusionCandidate& c : candidates)
      if (c.vector) low = std::min(low, *c.vector);
  }
  Rescaled out;
  out.bm25.resize(candidates.size(), 0.0);
  out.vector.resize(candidates.size(), 0.0);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const FusionCandidate& c = candidates[i];
    if (c.bm25 && best_bm25 > 0.0) out.bm25[i] = *c.bm25 / best_bm25;
    if (c.vector) out.vector[i] = high > low ? std::clamp((*c.vector - low) / (high - low), 0.0, 1.0) : 1.0;
  }
  return out;
}

std::vector<int32_t> pages_of(const std::vector<FusionCandidate>& candidates, const std::vector<Scored>& order,
                              size_t topn) {
  std::vector<int32_t> pages;
  for (const Scored& s : order) {
    if (pages.size() >= topn) break;
    pages.push_back(candidates[s.index].page);
  }
  return pages;
}

std::vector<int32_t> paper_first(const std::vector<FusionCandidate>& candidates, const Rescaled& r,
                                 const FusionSettings& settings, size_t topn) {
  const double w = settings.weight, u = settings.page_weight;
  // Papers in order of their best page's fused score; pages of each paper in
  // order of the page score.
  std::vector<Scored> by_page = ranked(candidates.size(), [&](size_t i) -> std::optional<double> {
    return (1.0 - u) * r.bm25[i] + u * r.vector[i];
  });
  std::unordered_map<int32_t, size_t> paper_slot;
  struct Paper {
    double score = -1.0;
    size_t first_seen = 0;
    std::vector<size_t> pages;  // best first
  };
  std::vector<Paper> papers;
  for (const Scored& s : by_page) {
    const FusionCandidate& c = candidates[s.index];
    auto [it, added] = paper_slot.emplace(c.paper, papers.size());
    if (added) papers.push_back({-1.0, papers.size(), {}});
    Paper& paper = papers[it->second];
    paper.pages.push_back(s.index);
    paper.score = std::max(paper.score, (1.0 - w) * r.bm25[s.index] + w * r.vector[s.index]);
  }
  std::stable_sort(papers.begin(), papers.end(), [](const Paper& a, const Paper& b) { return a.score > b.score; });
  // Slots for the leading papers' vector pages, taken from the last papers.
  const size_t second = std::min<size_t>(static_cast<size_t>(std::max(0, settings.second_pages)), topn / 2);
  const size_t shown_papers = std::min(papers.size(), topn - second);
  std::vector<int32_t> pages;
  std::vector<bool> taken(candidates.size(), false);
  auto show = [&](size_t index) {
    pages.push_back(candidates[index].page);
    taken[index] = true;
  };
  for (size_t p = 0; p < shown_papers; ++p) show(papers[p].pages[0]);
  for (size_t p = 0; p < std::min(second, shown_papers); ++p) {
    // The page the vector side prefers; when that is the page shown, the
    // next one by the vector side.
    const std::vector<size_t>& own = papers[p].pages;
    size_t best = own.size();
    for (size_t rank = 1; rank < own.size(); ++rank)
      if (best == own.size() || r.vector[own[rank]] > r.vector[own[best]]) best = rank;
    if (best < own.size()) show(own[best]);
  }
  // Slots left (a paper with one page, or fewer papers than slots): the
  // next papers' best pages, then further pages round by round.
  for (size_t p = shown_papers; p < papers.size() && pages.size() < topn; ++p) show(papers[p].pages[0]);
  for (size_t round = 1; pages.size() < topn; ++round) {
    bool any = false;
    for (size_t p = 0; p < papers.size() && pages.size() < topn; ++p) {
      if (round >= papers[p].pages.size()) continue;
      any = true;
      if (!taken[papers[p].pages[round]]) show(papers[p].pages[round]);
    }
    if (!any) break;
  }
  return pages;
}

}  // namespace

FusionSettings default_fusion_settings() { return FusionSettings{}; }

std::optional<FusionMethod> fusion_method_named(const std::string& name) {
  if (name == "full_text") return FusionMethod::kFullText;
  if (name == "sum") return FusionMethod::kWeightedSum;
  if (name == "rrf") return FusionMethod::kReciprocalRank;
  if (name == "paper") return FusionMethod::kPaperFirst;
  return std::nullopt;
}

std::vector<int32_t> fuse_pages(const std::vector<FusionCandidate>& all, const FusionSettings& settings,
                                size_t topn) {
  if (settings.method == FusionMethod::kFullText) {
    return pages_of(all, ranked(all.size(), [&](size_t i) { return all[i].bm25; }), topn);
  }
  // A page only the vector side names, scoring no higher than the lowest of
  // its hits, has no evidence of its own: with a model that declares no
  // floor every page is some hit.
  const Rescaled all_rescaled = rescale(all);
  std::vector<FusionCandidate> candidates;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].bm25 || all_rescaled.vector[i] > 0.0) candidates.push_back(all[i]);
  const size_t n = candidates.size();
  Rescaled r = rescale(candidates);
  for (size_t i = 0; i < n; ++i)
    if (candidates[i].unscored) r.vector[i] = r.bm25[i];
  const double w = settings.weight;
  switch (settings.method) {
    case FusionMethod::kWeightedSum:
      return pages_of(candidates,
                      ranked(n, [&](size_t i) -> std::optional<double> {
                        return (1.0 - w) * r.bm25[i] + w * r.vector[i];
                      }),
                      topn);
    case FusionMethod::kReciprocalRank: {
      std::vector<double> fused(n, 0.0);
      const double k = settings.rrf_k;
      const std::vector<Scored> bm25 = ranked(n, [&](size_t i) { return candidates[i].bm25; });
      const std::vector<Scored> vector = ranked(n, [&](size_t i) { return candidates[i].vector; });
      for (size_t rank = 0; rank < bm25.size(); ++rank) fused[bm25[rank].index] += (1.0 - w) / (k + rank + 1.0);
      for (size_t rank = 0; rank < vector.size(); ++rank) fused[vector[rank].index] += w / (k + rank + 1.0);
      return pages_of(candidates, ranked(n, [&](size_t i) -> std::optional<double> { return fused[i]; }), topn);
    }
    default:
      return paper_first(candidates, r, settings, topn);
  }
}

bool encoder_reads(const std::string& question) {
  // Function words of English and of the other languages a library often
  // holds (German, French, Spanish, Italian, Portuguese, Dutch).
  static const std::array<const char*, 24> english = {
      "the", "of", "and", "to", "in", "is", "for", "on", "with", "by", "that", "how", "what", "which",
      "are", "from", "as", "does", "do", "why", "when", "can", "a", "an"};
  static const std::array<const char*, 40> other = {
      "der", "die", "das", "und", "ist", "nicht", "mit", "von", "zu", "den", "des", "ein", "eine", "wie",
      "auf", "le", "la", "les", "et", "est", "une", "du", "dans", "pour", "el", "los", "las", "y",
      "es", "que", "en", "del", "il", "di", "che", "per", "het", "een", "van", "um"};
  int english_words = 0, other_words = 0, accented = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(question.data());
  const size_t n = question.size();
  std::string word;
  bool word_accented = false;
  auto end_word = [&] {
    if (word.empty()) return;
    for (const char* w : english)
      if (word == w) ++english_words;
    for (const char* w : other)
      if (word == w) ++other_words;
    if (word_accented) ++accented;
    word.clear();
    word_accented = false;
  };
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        word.push_back(static_cast<char>(c | 0x20));
      } else {
        end_word();
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence (a broken one counts as a separator).
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (i + len > n) len = 1;
    uint32_t cp = len == 1 ? 0 : (c & (0x7F >> len));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += len;
    if (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) {
      word_accented = true;  // a Latin letter with a diacritic (or ß)
      word.push_back('#');
      continue;
    }
    // Punctuation, symbols, arrows and mathematical operators are
    // separators; letters of any other script the encoder never learned.
    if ((cp >= 0x2000 && cp <= 0x2BFF) || cp < 0xC0 || (cp >= 0x370 && cp <= 0x3FF)) {
      end_word();
      continue;
    }
    return false;
  }
  end_word();
  if (other_words > english_words) return false;
  if (accented > 0 && english_words == 0) return false;
  return true;
}
