// The two table schemas the service creates: page tables (one per "/add"
// key: "_id", "page_content", "page_no", "source") and the local-documents
// tables "LumenFoldGeneral" / "LumenFoldPrivate" (only "_id"), both with one
// 768-number "embedding" vector under an IVF-PQ index.
//
// Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "vexdb/tig_gamma.h"

constexpr int32_t kEmbeddingDim = 768;

enum class VectorSchema {
  kPages,           // pages sent through "/add"
  kLocalDocuments,  // pages of a full-text index, by index document id
};

// The schema a table of that name has: the local-documents schema for the
// two local-documents tables, the page schema for every other name.
VectorSchema schema_of_table(const std::string& name);

// The engine's description of a new table of that schema and name.
tig_gamma::TableInfo table_info(VectorSchema schema, const std::string& name);
tig_gamma::TableInfo page_table_info(const std::string& name);
tig_gamma::TableInfo mydocs_table_info(const std::string& name);
