#include "semantic/vector_retrieval.h"

#include <algorithm>

#include "base/settings.h"
#include "semantic/embedding_service.h"
#include "semantic/semantic_state.h"
#include "text_search/inverted_index.h"
#include "text_search/vector_table_names.h"

namespace {

// The full-text index whose pages the local-documents table `table_name`
// holds, or null for any other table.
InvertedIndex* pages_index_of(const std::string& table_name) {
  if (table_name == kMyDocsVecDB) return &mydocs_text_index();
  if (table_name == kMyDocsPrivateVecDB) return &mydocs_private_text_index();
  return nullptr;
}

}  // namespace

Retrieval retrieve_pages(const std::string& table_name, const std::string& query, int top_n, float min_score) {
  Retrieval retrieval;
  const VectorTable* table = semantic_state().vector_engine().find(table_name);
  if (table == nullptr) {
    retrieval.status = RetrievalStatus::kNoTable;
    return retrieval;
  }
  if (!semantic_state().is_embedding_server_ok) {
    retrieval.status = RetrievalStatus::kServerNotReady;
    return retrieval;
  }
  std::optional<std::vector<float>> vector = embed_query(query);
  retrieval.embedded_at = std::chrono::steady_clock::now();
  if (!vector) {
    retrieval.status = RetrievalStatus::kEmbeddingFailed;
    return retrieval;
  }
  normalizeFast(vector->data(), vector->size());
  // Vectors of deleted pages stay in the table; their hits are dropped here
  // and the search asks for as many more hits as there are deleted pages
  // (up to ten times `top_n`), so they take no place of a live page.
  InvertedIndex* pages = pages_index_of(table_name);
  const InvertedIndex::IndexView view = pages ? pages->getView() : InvertedIndex::IndexView{};
  const size_t deleted = view.deleted ? view.deleted->size() : 0;
  const int wanted = top_n + static_cast<int>(std::min<size_t>(deleted, 10 * static_cast<size_t>(std::max(top_n, 0))));
  const StatusOr<VectorHits> found =
      table->search(*vector, wanted, VectorMetric::kInnerProduct, ScoreWindow{0.0, 1.0}, kIdField);
  if (!found.ok()) {
    retrieval.status = RetrievalStatus::kSearchFailed;
    return retrieval;
  }
  int kept = 0;
  for (const VectorHit& hit : found.value().hits) {
    if (kept >= top_n) break;
    if (hit.score < min_score) continue;
    const std::optional<int32_t> id = hit.document_id();
    if (id && view.isDeleted(*id)) continue;
    if (id) retrieval.ids.push_back(*id);
    ++kept;
  }
  return retrieval;
}

std::vector<int32_t> retrieve_page_ids(const std::string& table_name, const std::string& query, int top_n,
                                       float min_score) {
  return retrieve_pages(table_name, query, top_n, min_score).ids;
}
