/*
 * Builds the engine's table descriptions. Every table gets one indexed float vector field
 * "embedding" of `kEmbeddingDim` numbers, with the storage and index settings of
 * `base_table_info`; the two layouts differ only in their scalar fields. `schema_of_table` picks
 * the local-documents layout for the two mydocs names and the page layout for any other name, and
 * `table_info` turns that choice into a description.
 */
#include "semantic/vector_schemas.h"

#include "text_search/vector_table_names.h"

namespace {

tig_gamma::TableInfo base_table_info(const std::string& name) {
  tig_gamma::TableInfo table;
  table.name = name;
  tig_gamma::VectorInfo vector;
  vector.name = "embedding";
  vector.type_code = tig_gamma::kFloat;
  vector.indexed = true;
  vector.dim = kEmbeddingDim;
  vector.embedding_model = "nomic";
  vector.storage_kind = "Mmap";
  vector.storage_options = "{\"cache_size\":2000}";
  vector.keeps_source = false;
  table.vectors.push_back(vector);
  table.indexing_count = 10000;
  table.index_kind = "IVFPQ";
  table.index_options = "{\"ncentroids\":256, \"nsubvector\":16}";
  return table;
}

}  // namespace

VectorSchema schema_of_table(const std::string& name) {
  // Any name other than the two mydocs tables, including an unknown one, gets the page layout.
  return name == kMyDocsVecDB || name == kMyDocsPrivateVecDB ? VectorSchema::kLocalDocuments : VectorSchema::kPages;
}

tig_gamma::TableInfo table_info(VectorSchema schema, const std::string& name) {
  return schema == VectorSchema::kLocalDocuments ? mydocs_table_info(name) : page_table_info(name);
}

tig_gamma::TableInfo page_table_info(const std::string& name) {
  tig_gamma::TableInfo table = base_table_info(name);
  // Page tables store the page text, number and source beside "_id", which "/search" reads back;
  // "_id" is the only scalar with the third value set.
  table.scalars = {{"_id", tig_gamma::kInteger, true},
                   {"page_content", tig_gamma::kText, false},
                   {"page_no", tig_gamma::kInteger, false},
                   {"source", tig_gamma::kText, false}};
  return table;
}

tig_gamma::TableInfo mydocs_table_info(const std::string& name) {
  tig_gamma::TableInfo table = base_table_info(name);
  // Local-documents tables keep only "_id", which retrieval maps back to the full-text index.
  table.scalars = {{"_id", tig_gamma::kInteger, true}};
  return table;
}
