/*
 * Answers a context search by joining the full-text ranking with the vector side. Each failed step
 * falls back to the plain full-text answer with its own status. Otherwise the query is embedded
 * and the vector table searched, then the full-text index is searched. Pages from both are
 * gathered into one candidate list keyed by page id, and each candidate is scored by its best
 * passage of the query's model. Pages neither side scores are dropped, and the rest go to
 * `fuse_pages`, then are grouped by source document.
 */
#include "semantic/context_search.h"

#include <algorithm>
#include <unordered_map>

#include "base/logging.h"
#include "base/settings.h"
#include "semantic/embedding_service.h"
#include "semantic/semantic_state.h"
#include "semantic/passage_embedding.h"
#include "semantic/passage_store.h"
#include "text_search/field_search.h"
#include "text_search/inverted_index.h"
#include "text_search/vector_table_names.h"

using Clock = std::chrono::steady_clock;

namespace {

// Candidate pages each side contributes at most.
constexpr int kFullTextDepth = 100;
// Full-text ranking: what matches at least half of the question's words.
constexpr double kMinShouldMatch = 0.5;

// The fallback answer: the full-text field search alone. `embedded_at` is the time of this call;
// the caller at 151 overwrites it once an embedding was made.
ContextAnswer full_text_only(RetrievalStatus status, const std::string& query, bool is_private, int topn,
                             const SearchFilters& filters) {
  ContextAnswer answer;
  answer.status = status;
  answer.embedded_at = Clock::now();
  answer.context = search_all_fields(query, is_private, topn, {}, kMinShouldMatch, filters);
  return answer;
}

// Whether a page found only by the vector side passes the request's
// filters. Only a "key" filter can be checked here; under any other filter
// the vector side adds no page of its own.
bool passes_filters(const DocumentMeta* meta, const SearchFilters& filters) {
  for (const auto& [field, values] : filters) {
    if (field != "key" || meta == nullptr) return false;
    if (std::find(values.begin(), values.end(), meta->key) == values.end()) return false;
  }
  return true;
}

}  // namespace

ContextAnswer search_context(const std::string& query, bool is_private, int topn, const SearchFilters& filters,
                             const FusionSettings& settings) {
  // The checks run in order: no table gives kNoTable, then a server not ready gives
  // kServerNotReady. The full-text method or an unreadable question still counts as kOk.
  const std::string table_name = is_private ? kMyDocsPrivateVecDB : kMyDocsVecDB;
  const VectorTable* table = semantic_state().vector_engine().find(table_name);
  if (table == nullptr) return full_text_only(RetrievalStatus::kNoTable, query, is_private, topn, filters);
  if (!semantic_state().is_embedding_server_ok) return full_text_only(RetrievalStatus::kServerNotReady, query, is_private, topn, filters);
  if (settings.method == FusionMethod::kFullText || !encoder_reads(query))
    return full_text_only(RetrievalStatus::kOk, query, is_private, topn, filters);

  std::string model_id;
  // `model_id` is the model named in the reply. An unnamed reply gets "unnamed" at 140 so that
  // `note_model_in_use` and `model_hash` always get a non-empty id.
  std::optional<std::vector<float>> vector = embed_query(query, &model_id);
  const Clock::time_point embedded_at = Clock::now();
  if (!vector) return full_text_only(RetrievalStatus::kEmbeddingFailed, query, is_private, topn, filters);
  normalizeFast(vector->data(), vector->size());
  if (model_id.empty()) model_id = "unnamed";
  note_model_in_use(model_id);
  const std::optional<EmbeddingModel> model = embedding_model();
  // Without a floor every vector score counts.
  double floor = -2.0;
  // The floor applies only when the cached model description is of the model that embedded this
  // query; otherwise no score is cut.
  if (model && model->id == model_id && model->score_floor) floor = *model->score_floor;

  // The window of -2 to 2 lets every hit through. The floor is applied per page later, at 198.
  const StatusOr<VectorHits> found =
      table->search(*vector, settings.vector_depth, VectorMetric::kInnerProduct, ScoreWindow{-2.0, 2.0}, kIdField);
  if (!found.ok()) {
    ContextAnswer answer = full_text_only(RetrievalStatus::kSearchFailed, query, is_private, topn, filters);
    // The embedding did happen, so its time is kept even though the answer is full-text only.
    answer.embedded_at = embedded_at;
    return answer;
  }

  InvertedIndex& index = is_private ? mydocs_private_text_index() : mydocs_text_index();
  Searcher searcher(index);
  const std::vector<SearchResult> hits = searcher.searchScored(query, kFullTextDepth, kMinShouldMatch, filters);
  // Taken after the search: it holds every page the search saw and keeps
  // the pages alive while they are read.
  const InvertedIndex::IndexView view = index.getView();

  std::vector<FusionCandidate> candidates;
  std::unordered_map<int32_t, size_t> slot;
  for (const SearchResult& hit : hits) {
    const Document* doc = index.getDocument(hit.docId);
    // `slot` maps a page to its index in `candidates`. A page listed twice keeps its first BM25
    // score, and a page whose document cannot be loaded is skipped.
    if (doc == nullptr || !slot.emplace(hit.docId, candidates.size()).second) continue;
    FusionCandidate c;
    c.page = hit.docId;
    c.paper = doc->docId;
    c.bm25 = hit.score;
    candidates.push_back(c);
  }
  // A page both sides found only gets `vector_hit`. A page found only here joins without a BM25
  // score, but only if it is not deleted, its document loads, and it passes any filters.
  for (const VectorHit& hit : found.value().hits) {
    const std::optional<int32_t> id = hit.document_id();
    if (!id || view.isDeleted(*id)) continue;
    auto known = slot.find(*id);
    if (known != slot.end()) {
      candidates[known->second].vector_hit = true;
      continue;
    }
    const Document* doc = index.getDocument(*id);
    if (doc == nullptr) continue;
    if (!filters.empty() && !passes_filters(index.getDocumentMeta(*id), filters)) continue;
    slot.emplace(*id, candidates.size());
    FusionCandidate c;
    c.page = *id;
    c.paper = doc->docId;
    c.vector_hit = true;
    candidates.push_back(c);
  }

  if (PassageStore* store = passage_store_of(table_name)) {
    std::vector<int32_t> pages;
    pages.reserve(candidates.size());
    for (const FusionCandidate& c : candidates) pages.push_back(c.page);
    // One optional score per page, in the order of `pages`.
    const std::vector<std::optional<float>> scores = store->best_scores(pages, model_hash(model_id), *vector);
    for (size_t i = 0; i < candidates.size(); ++i) {
      // A score below the floor leaves `vector` empty without marking the page unscored: it has a
      // vector of the model, just not a close one. Only a missing score sets `unscored`.
      if (scores[i] && *scores[i] >= floor) candidates[i].vector = *scores[i];
      if (!scores[i]) candidates[i].unscored = true;
    }
  } else {
    for (FusionCandidate& c : candidates) c.unscored = true;
  }
  // A page neither side can score (a vector of another model) is no
  // candidate.
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [](const FusionCandidate& c) { return !c.bm25 && !c.vector; }),
                   candidates.end());

  ContextAnswer answer;
  answer.embedded_at = embedded_at;
  if (settings.explain) {
    answer.candidates = nlohmann::json::array();
    for (const FusionCandidate& c : candidates) {
      const Document* doc = index.getDocument(c.page);
      const DocumentMeta* meta = index.getDocumentMeta(c.page);
      answer.candidates.push_back({{"Key", meta != nullptr ? meta->key : std::string()},
                                   {"PageNo", doc != nullptr ? doc->pageNo : -1},
                                   {"Bm25", c.bm25 ? nlohmann::json(*c.bm25) : nlohmann::json(nullptr)},
                                   {"Vector", c.vector ? nlohmann::json(*c.vector) : nlohmann::json(nullptr)},
                                   {"VectorHit", c.vector_hit}});
    }
  }
  // The view taken at 160 is passed on so grouping reads the same pages the fusion chose.
  answer.context = group_pages_by_source(index, view, fuse_pages(candidates, settings, static_cast<size_t>(topn)));
  return answer;
}
