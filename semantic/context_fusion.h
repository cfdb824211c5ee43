// How "/searchContext" joins the full-text ranking with the vector side.
//
// Each candidate page carries its BM25 score (when the full-text search
// found it among its best pages) and its vector score (the inner product of
// the question with the page's best passage, when its vectors are of the
// model in use and reach the model's floor). Scores are rescaled within the
// candidates: BM25 by the best BM25 score, the vector side between the
// lowest and the highest vector score of its own best pages, so both run
// from 0 to 1. Methods:
// - kFullText: the BM25 order alone (also what a question the model cannot
//   read gets: the full-text ranking stands).
// - kWeightedSum: pages by (1 - weight) * bm25 + weight * vector.
// - kReciprocalRank: pages by (1 - weight) / (k + bm25 rank) + weight /
//   (k + vector rank) (ranks from 1; weight 0.5 is plain RRF).
// - kPaperFirst: papers by the weighted sum of their best page, then, within
//   each paper, its pages by (1 - page_weight) * bm25 + page_weight *
//   vector; every chosen paper shows its best page before any paper shows a
//   second one, except that the first `second_pages` papers also show the
//   page the vector side prefers (when it is another page): the encoder
//   finds the right page of a paper more often than the words do, the
//   words the right paper.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class FusionMethod { kFullText, kWeightedSum, kReciprocalRank, kPaperFirst };

struct FusionSettings {
  FusionMethod method = FusionMethod::kPaperFirst;
  double weight = 0.5;       // share of the vector side in a page's (paper's) score
  double page_weight = 0.7;  // share of the vector side when choosing the page of a paper
  int second_pages = 2;      // papers first: leading papers that also show their best vector page
  int rrf_k = 60;
  // Pages the vector search contributes (nearest mean passage vectors).
  int vector_depth = 100;
  // Benchmarks: the answer also lists every candidate with its scores.
  bool explain = false;
};

// The settings the service uses (chosen by cross-validation on the
// paraphrase benchmark, bench/semantic/paraphrase_bench.py).
FusionSettings default_fusion_settings();

// Reads "full_text", "sum", "rrf" or "paper"; nullopt for anything else.
std::optional<FusionMethod> fusion_method_named(const std::string& name);

struct FusionCandidate {
  int32_t page = 0;   // index document id
  int32_t paper = 0;  // its source document
  std::optional<double> bm25;
  std::optional<double> vector;
  // Found by the vector search itself (not only scored because the
  // full-text search found it): its score sets the low end of the vector
  // side's scale.
  bool vector_hit = false;
  // No vector of the model in use yet (the page is still waiting for the
  // embedding worker, or for the pass after a change of model): the vector
  // side has no opinion on it, so its full-text score stands for both sides
  // instead of the vector side's worst.
  bool unscored = false;
};

// The pages to show, best first, at most `topn`.
std::vector<int32_t> fuse_pages(const std::vector<FusionCandidate>& candidates, const FusionSettings& settings,
                                size_t topn);

// Whether the English sentence encoder can read `question`: false for text
// in a script other than Latin (Chinese, Japanese, Korean, Cyrillic, ...)
// and for Latin-script text that reads as another language (accented
// letters or another language's function words, without English ones).
bool encoder_reads(const std::string& question);
