// The ranking behind "/searchContext": the full-text search and the vector
// side of one local-documents index joined by `fuse_pages`
// (context_fusion.h), grouped by source document as the full-text field
// search answers.
//
// The vector side: the question's vector (unit length) finds the pages
// whose mean passage vector is nearest in the vector table; every candidate
// page (those and the full-text search's best pages) is then scored by its
// best passage (passage_store.h), made by the model in use; a score below
// the model's floor counts as none. A question the encoder cannot read
// (`encoder_reads`) gets the full-text ranking unchanged, without an
// embedding call.
//
// Thread safety: may be called from any thread.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "semantic/context_fusion.h"
#include "semantic/vector_retrieval.h"
#include "text_search/searcher.h"

struct ContextAnswer {
  RetrievalStatus status = RetrievalStatus::kOk;
  nlohmann::json context;  // as `search_all_fields` answers
  // With `FusionSettings::explain`: [{"Key", "PageNo", "Bm25", "Vector"}]
  // per candidate (null scores where a side has none).
  nlohmann::json candidates;
  std::chrono::steady_clock::time_point embedded_at{};
};

ContextAnswer search_context(const std::string& query, bool is_private, int topn, const SearchFilters& filters,
                             const FusionSettings& settings);
