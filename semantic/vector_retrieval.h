// Semantic retrieval for the layers above: the full-text index document ids
// ("_id") of the pages nearest to a text in one vector table.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Embeds `query`, searches the table `table_name` (inner product, `top_n`
// hits) and returns the "_id" of every hit scoring at least `min_score`, in
// hit order. Empty when the table is not registered, the embedding server is
// not ready, or a call fails.
std::vector<int32_t> retrieve_page_ids(const std::string& table_name, const std::string& query, int top_n,
                                       float min_score);
