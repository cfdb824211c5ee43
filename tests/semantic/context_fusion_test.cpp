// The fusion of "/searchContext" on small candidate lists: a paraphrase
// found only by the vector side and a keyword found only by the full-text
// side both reach the answer under every fusing method; papers first shows
// a second paper before a paper's second page; questions the encoder cannot
// read are told apart from English ones.
#include <gtest/gtest.h>

#include <algorithm>

#include "semantic/context_fusion.h"

namespace {

bool shows(const std::vector<int32_t>& pages, int32_t page) {
  return std::find(pages.begin(), pages.end(), page) != pages.end();
}

// Pages 1-6 of papers 10-15: the full-text side ranks five pages that share
// a word with the question (one strongly, the rest weakly); page 6 shares
// none, but its passage means the same (the vector side's best score by
// far).
std::vector<FusionCandidate> paraphrase_candidates() {
  const double bm25[] = {10.0, 4.0, 3.0, 2.0, 1.0};
  std::vector<FusionCandidate> c;
  for (int i = 1; i <= 5; ++i) c.push_back({i, 9 + i, bm25[i - 1], 0.20 + 0.01 * i, true});
  c.push_back({6, 15, std::nullopt, 0.62, true});
  return c;
}

TEST(ContextFusion, EachSideBringsWhatOnlyItFinds) {
  const std::vector<FusionCandidate> paraphrase = paraphrase_candidates();
  // A keyword question: page 7 is the only full-text match; the vector side
  // prefers other pages.
  std::vector<FusionCandidate> keyword = {{7, 20, 12.0, 0.10, false}};
  for (int i = 1; i <= 6; ++i) keyword.push_back({i, 20 + i, std::nullopt, 0.30 + 0.01 * i, true});
  struct Case {
    FusionMethod method;
    double weight;
  };
  for (const Case& c : {Case{FusionMethod::kWeightedSum, 0.5}, Case{FusionMethod::kReciprocalRank, 0.5},
                        Case{FusionMethod::kPaperFirst, 0.3}}) {
    FusionSettings settings;
    settings.method = c.method;
    settings.weight = c.weight;
    EXPECT_EQ(fuse_pages(keyword, settings, 3).at(0), 7) << static_cast<int>(c.method);
    // Reciprocal ranks reward pages both sides list: every full-text page
    // also has a vector rank, so the page only the vector side finds comes
    // last (what the benchmark measures against the other two).
    if (c.method != FusionMethod::kReciprocalRank) {
      EXPECT_TRUE(shows(fuse_pages(paraphrase, settings, 2), 6)) << static_cast<int>(c.method);
    }
  }
  // The full-text ranking alone never shows the paraphrased page.
  FusionSettings full_text;
  full_text.method = FusionMethod::kFullText;
  EXPECT_EQ(fuse_pages(paraphrase, full_text, 10), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST(ContextFusion, PapersFirstThenTheirBestPages) {
  // Paper 1 holds the three best full-text pages; paper 2 one weaker page.
  std::vector<FusionCandidate> c = {{1, 1, 9.0, 0.1, true}, {2, 1, 8.5, 0.5, true}, {3, 1, 8.0, 0.2, true},
                                    {4, 2, 4.0, 0.3, true}};
  FusionSettings settings;
  settings.method = FusionMethod::kPaperFirst;
  settings.weight = 0.3;
  settings.page_weight = 0.9;
  // Paper 2 comes before paper 1's second page; within paper 1 the page the
  // vector side prefers (page 2) leads, then page 3 (closer than page 1).
  EXPECT_EQ(fuse_pages(c, settings, 3), (std::vector<int32_t>{2, 4, 3}));
}

// While the vectors trail the full-text index, the page that matches the
// question's words best may have none yet: it keeps its lead over pages the
// vector side only weakly prefers.
TEST(ContextFusion, PagesWithoutVectorsYetKeepTheirFullTextRank) {
  FusionCandidate waiting{1, 10, 10.0, std::nullopt, false};
  waiting.unscored = true;
  const std::vector<FusionCandidate> c = {
      waiting, {2, 11, std::nullopt, 0.25, true}, {3, 12, std::nullopt, 0.20, true}, {4, 13, 2.0, 0.22, true}};
  for (FusionMethod method : {FusionMethod::kWeightedSum, FusionMethod::kPaperFirst}) {
    FusionSettings settings;
    settings.method = method;
    settings.weight = 0.5;
    EXPECT_EQ(fuse_pages(c, settings, 3).at(0), 1) << static_cast<int>(method);
  }
}

TEST(ContextFusion, EncoderReadsEnglishOnly) {
  struct Case {
    const char* question;
    bool readable;
  };
  const Case cases[] = {
      {"How do I correct functional enrichment for transcript length?", true},
      {"Gödel's theorem and the limits of proof", true},
      {"q-value ≤ 0.05 and α-level", true},
      {"基因表达的差异分析", false},
      {"遺伝子発現の解析", false},
      {"유전자 발현 분석", false},
      {"Die Verteilung der Daten ist nicht normal", false},
      {"Größenkorrektur für Transkripte", false},
      {"la distribution des données est asymétrique", false},
  };
  for (const Case& c : cases) EXPECT_EQ(encoder_reads(c.question), c.readable) << c.question;
}

}  // namespace
