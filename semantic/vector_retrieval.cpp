#include "semantic/vector_retrieval.h"

#include "base/settings.h"
#include "semantic/embedding_service.h"
#include "semantic/embedding_state.h"
#include "semantic/vector_engine.h"

Retrieval retrieve_pages(const std::string& table_name, const std::string& query, int top_n, float min_score) {
  Retrieval retrieval;
  void* engine = find_vdb_engine(table_name);
  if (engine == nullptr) {
    retrieval.status = RetrievalStatus::kNoTable;
    return retrieval;
  }
  if (!is_embedding_server_ok) {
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
  tig_gamma::Response response;
  if (vdb_search(engine, *vector, top_n, 0.0, 1.0, "InnerProduct", "_id", response) != 0) {
    retrieval.status = RetrievalStatus::kSearchFailed;
    return retrieval;
  }
  for (const auto& result : response.results) {
    for (const auto& item : result.items) {
      if (item.score < min_score) continue;
      for (size_t i = 0; i < item.field_names.size(); ++i) {
        if (item.field_names[i] != "_id") continue;
        if (auto id = parse_decimal_int(item.field_values[i])) retrieval.ids.push_back(*id);
      }
    }
  }
  return retrieval;
}

std::vector<int32_t> retrieve_page_ids(const std::string& table_name, const std::string& query, int top_n,
                                       float min_score) {
  return retrieve_pages(table_name, query, top_n, min_score).ids;
}
