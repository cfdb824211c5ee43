/*
 * Turns the service's typed records into engine documents, and the engine's packed search results
 * back into typed hits. Each upsert builds a tig_gamma::Doc whose key is the raw bytes of the
 * record's id. It adds the id and any page fields as scalars, plus the "embedding" vector, and
 * hands the document to add, which calls AddDocV2 through the loaded library. search turns the
 * field mask into a packing list, runs the library's standard search and parses the items of the
 * first result. count and retrain_index use the optional exports, and count falls back to a search
 * that asks for no hit.
 */
#include "semantic/vector_table.h"

#include <charconv>
#include <limits>

#include "base/settings.h"
#include "semantic/vexdb_library.h"

namespace {

// The bytes of `value` are copied at their own width, so the type picks the stored size: an
// int64_t "_id" becomes 8 bytes and an int32_t becomes 4.
template <typename Int>
tig_gamma::Field int_field(const std::string& name, Int value) {
  return make_field(name, tig_gamma::kInteger, &value, sizeof(value));
}

tig_gamma::Field vector_field(const std::vector<float>& values) {
  // The byte length is the float count times 4, so a 768-number embedding becomes 3072 bytes.
  return make_field("embedding", tig_gamma::kVector, values.data(), values.size() * sizeof(float));
}

template <typename Int>
std::string key_of(Int id) {
  // The key is the id's bytes in host order, so the same number gives an 8-byte key in a
  // PageRecord and a 4-byte key in a DocumentRecord.
  return std::string(reinterpret_cast<const char*>(&id), sizeof(id));
}

// The engine returns integer fields as decimal text.
std::optional<int64_t> parse_int64(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed, so "12x", " 12", "" and values outside int64 all give nullopt
  // rather than a partial number.
  if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
  return value;
}

// Fields of the engine's packing list, in the order named.
struct FieldName {
  VectorField field;
  const char* name;
};
// The array's order fixes the list's order: the mask kSourceField|kIdField gives "_id:source", and
// a mask of 0 gives an empty list.
constexpr FieldName kFieldNames[] = {
    {kIdField, "_id"}, {kPageNoField, "page_no"}, {kPageContentField, "page_content"}, {kSourceField, "source"}};

std::string packing_list(unsigned fields) {
  std::string list;
  for (const FieldName& f : kFieldNames) {
    if ((fields & f.field) == 0) continue;
    if (!list.empty()) list += ':';
    list += f.name;
  }
  return list;
}

VectorHit typed_hit(const tig_gamma::ResultItem& item) {
  VectorHit hit;
  hit.score = item.score;
  // Names and values are paired by position, and pairing stops at the shorter list. Unknown names
  // are skipped, and a repeated name overwrites the earlier value.
  for (size_t i = 0; i < item.field_names.size() && i < item.field_values.size(); ++i) {
    const std::string& name = item.field_names[i];
    const std::string& value = item.field_values[i];
    if (name == "_id") {
      hit.id = parse_int64(value);
    } else if (name == "page_no") {
      hit.page_no = parse_decimal_int(value);
    } else if (name == "page_content") {
      hit.page_content = value;
    } else if (name == "source") {
      hit.source = value;
    }
  }
  return hit;
}

}  // namespace

std::optional<int32_t> VectorHit::document_id() const {
  // An id outside the int32 range, such as 3000000000, gives nullopt instead of a truncated value.
  if (!id || *id < std::numeric_limits<int32_t>::min() || *id > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*id);
}

Status VectorTable::add(tig_gamma::Doc& doc) const {
  if (library_.functions().AddDocV2Func(engine_, &doc) != 0) return Status::failure("Add doc error!");
  return Status::success();
}

Status VectorTable::upsert(const PageRecord& record) const {
  tig_gamma::Doc doc;
  doc.key = key_of(record.id);
  doc.scalars.push_back(int_field("_id", record.id));
  doc.scalars.push_back(int_field("page_no", record.page_no));
  doc.scalars.push_back(
      make_field("page_content", tig_gamma::kText, record.page_content.data(), record.page_content.size()));
  doc.scalars.push_back(make_field("source", tig_gamma::kText, record.source.data(), record.source.size()));
  doc.vectors.push_back(vector_field(record.vector));
  return add(doc);
}

Status VectorTable::upsert(const DocumentRecord& record) const {
  tig_gamma::Doc doc;
  doc.key = key_of(record.id);
  doc.scalars.push_back(int_field("_id", record.id));
  doc.vectors.push_back(vector_field(record.vector));
  return add(doc);
}

Status VectorTable::upsert(const std::vector<DocumentRecord>& records) const {
  size_t refused = 0;
  // A refused record does not stop the loop. With 2 of 5 refused, the failure reads "2 of 5
  // documents not stored in <table>".
  for (const DocumentRecord& record : records)
    if (!upsert(record).ok()) ++refused;
  if (refused == 0) return Status::success();
  return Status::failure("Add doc error! " + std::to_string(refused) + " of " + std::to_string(records.size()) +
                         " documents not stored in " + name_);
}

StatusOr<VectorHits> VectorTable::search(const std::vector<float>& vector, int32_t k, VectorMetric metric,
                                         ScoreWindow window, unsigned fields) const {
  tig_gamma::Response response;
  // Only kL2 maps to "L2"; every other metric is sent as "InnerProduct".
  const int rc = library_.search(engine_, vector, k, window.floor, window.ceiling,
                                 metric == VectorMetric::kL2 ? "L2" : "InnerProduct", packing_list(fields).c_str(),
                                 response);
  if (rc != 0) return Status::failure("DoSearchV2 returned " + std::to_string(rc) + " on " + name_);
  VectorHits hits;
  // A response without results is still a success: `total` stays unset and the hit list is empty.
  if (response.results.empty()) return hits;
  // The request carries a single query, so only the first result is read.
  const tig_gamma::SearchResult& result = response.results[0];
  hits.total = result.total;
  hits.hits.reserve(result.items.size());
  for (const tig_gamma::ResultItem& item : result.items) hits.hits.push_back(typed_hit(item));
  return hits;
}

StatusOr<int64_t> VectorTable::count() const {
  // This export is optional and is null when the library lacks it.
  if (DocCountV2Fn doc_count = library_.functions().DocCountV2Func) {
    const int64_t count = doc_count(engine_);
    if (count < 0) return Status::failure("DocCountV2 returned " + std::to_string(count) + " on " + name_);
    return count;
  }
  // The fallback asks for 0 hits with a zero vector, a window wide enough for any score and an
  // empty packing list. Only the result's `total` is used.
  StatusOr<VectorHits> none = search(std::vector<float>(kEmbeddingDim, 0.0f), 0, VectorMetric::kInnerProduct,
                                     ScoreWindow{-1e30, 1e30}, 0);
  if (!none.ok()) return none.status();
  // A missing total is reported as a failure rather than as zero documents.
  if (!none.value().total) return Status::failure("the engine counted no documents in " + name_);
  return static_cast<int64_t>(*none.value().total);
}

StatusOr<int> VectorTable::retrain_index() const {
  RetrainIndexV2Fn retrain = library_.functions().RetrainIndexV2Func;
  if (retrain == nullptr) return Status::failure("the vector engine library offers no index retraining");
  // The engine's code is returned as a success value, negative codes included.
  return retrain(engine_);
}
