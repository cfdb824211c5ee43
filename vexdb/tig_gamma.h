// The records passed between the service and the vector engine library
// (libvexdb). Declared once here and included by both sides, so the layouts
// always agree; both sides are built by the same compiler in one build.
//
// Field type codes: 0 integer (`value` holds its raw bytes, 4 or 8 bytes,
// host byte order), 2 32-bit float (vector element type), 4 UTF-8 text,
// 5 the vector field of a document (`value` holds the floats' raw bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tig_gamma {

enum FieldTypeCode : int16_t { kInteger = 0, kFloat = 2, kText = 4, kVector = 5 };

struct FieldInfo {
  std::string name;
  int16_t type_code = 0;
  bool indexed = false;
};

struct VectorInfo {
  std::string name;
  int16_t type_code = 0;
  bool indexed = false;
  int32_t dim = 0;
  std::string embedding_model;
  std::string storage_kind;
  std::string storage_options;  // JSON text
  bool keeps_source = false;
};

struct TableInfo {
  std::string name;
  std::vector<FieldInfo> scalars;
  std::vector<VectorInfo> vectors;
  int32_t indexing_count = 0;  // vectors stored before the approximate index is trained
  std::string index_kind;      // "IVFPQ"
  std::string index_options;   // JSON text: {"ncentroids":256, "nsubvector":16}
  int32_t reserved_int = 0;
  std::vector<std::string> reserved_list_a;
  std::vector<std::string> reserved_list_b;
};

struct Field {
  std::string name;
  std::string value;  // raw bytes, see the type codes above
  std::string origin;
  int16_t type_code = 0;
  std::vector<std::string> reserved_list;
};

struct Doc {
  std::string key;  // equal to the "_id" field's value
  std::vector<Field> scalars;
  std::vector<Field> vectors;
};

struct VectorQuery {
  std::string name;
  std::string value;  // the query vector's raw float bytes
  double score_floor = 0.0;
  double score_ceiling = 0.0;
  double weight = 1.0;
  int32_t use_weight = 0;
  std::string index_kind;
};

struct Request {
  int32_t query_count = 0;
  int32_t top_n = 0;
  int32_t search_mode = 0;
  std::vector<VectorQuery> queries;
  std::vector<std::string> reserved_list_a;
  std::vector<std::string> reserved_list_b;
  std::vector<std::string> reserved_list_c;
  std::vector<std::string> reserved_list_d;
  std::string search_options;  // JSON text: {"metric_type":"L2"} or {"metric_type":"InnerProduct"}
  std::string reserved_text;
  bool reserved_flag_a = true;
  int32_t reserved_int_a = 0;
  int32_t reserved_int_b = 0;
  bool reserved_flag_b = true;
};

struct ResultItem {
  double score = 0.0;
  std::vector<std::string> field_names;
  std::vector<std::string> field_values;  // as text, integers in decimal
  std::string extra;
};

struct SearchResult {
  int32_t total = 0;  // documents held by the table when it was searched
  int32_t status = 0;
  std::string message;
  std::vector<ResultItem> items;
};

// One hit as the engine found it: every stored field, as text.
struct RawHit {
  double score = 0.0;
  std::vector<std::string> field_names;
  std::vector<std::string> field_values;
};

struct RawResult {
  int32_t total = 0;
  std::vector<RawHit> hits;
};

struct Response {
  std::vector<SearchResult> results;  // filled by PackResultsV2
  std::string message;
  std::vector<RawResult> raw_results;  // filled by DoSearchV2, one per query
};

}  // namespace tig_gamma
