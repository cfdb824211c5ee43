// Semantic retrieval for "/searchContext" and the layers above: the
// full-text index document ids ("_id") of the pages nearest to a text in one
// local-documents vector table.
//
// Thread safety: may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

enum class RetrievalStatus {
  kOk,
  kNoTable,          // the table is not registered
  kServerNotReady,   // `is_embedding_server_ok` is false
  kEmbeddingFailed,  // call failed, unreadable reply, or not 768 numbers
  kSearchFailed,     // DoSearchV2 returned non-zero
};

struct Retrieval {
  RetrievalStatus status = RetrievalStatus::kOk;
  std::vector<int32_t> ids;  // hit order, duplicates kept
  std::chrono::steady_clock::time_point embedded_at{};  // when the embedding reply was read
};

// Embeds `query`, normalises it, searches `table_name` by inner product for
// `top_n` hits within [0, 1] and keeps the "_id" of every hit scoring at
// least `min_score`. In the two local-documents tables, hits of pages deleted
// from their full-text index are left out (and do not count towards `top_n`).
Retrieval retrieve_pages(const std::string& table_name, const std::string& query, int top_n, float min_score);

// The ids of `retrieve_pages`; empty on any failure.
std::vector<int32_t> retrieve_page_ids(const std::string& table_name, const std::string& query, int top_n,
                                       float min_score);
