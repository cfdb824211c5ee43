// Where the vector tables live and the names of the two local-documents
// tables, written once for every layer: the semantic layer opens and creates
// the tables, and a full-text index of another format drops the general
// table with it (index_storage.cpp), which is why this sits in the lowest
// layer that needs it.
//
// Constants only.
#pragma once

#include <string>
#include <string_view>

// The local-documents tables of the general and the private full-text index.
inline constexpr char kMyDocsVecDB[] = "LumenFoldGeneral";
inline constexpr char kMyDocsPrivateVecDB[] = "LumenFoldPrivate";

// <root>/vectors, the vector store root (`parsed_pages_vdb_dir`), and under
// it the parent folder of every table.
inline constexpr char kVectorStoreFolder[] = "vectors";
inline constexpr char kVectorTablesFolder[] = "default";

// <vectors_dir>/default: the parent folder of every table.
inline std::string vector_tables_dir(const std::string& vectors_dir) {
  return vectors_dir + "/" + kVectorTablesFolder;
}

// <vectors_dir>/default/<table>: one table's folder.
inline std::string vector_table_dir(const std::string& vectors_dir, std::string_view table) {
  return vector_tables_dir(vectors_dir) + "/" + std::string(table);
}
