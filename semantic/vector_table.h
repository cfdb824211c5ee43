// One vector table as the service uses it: typed records in, typed hits
// out, each operation with a status. The engine's handle, its function
// table and the decimal text it returns integers in stay inside this
// wrapper (vexdb_library.h).
//
// Records carry their own layout, whatever the table: a `PageRecord` is
// stored as "_id" (8 bytes, also the key), "page_no", "page_content",
// "source"; a `DocumentRecord` as "_id" (4 bytes, also the key). Both carry
// the "embedding" vector. A record whose key is stored replaces it.
//
// Thread safety: every member may be called from any thread at once (the
// engine takes a reader/writer lock per table). Lifetime: tables are owned
// by the vector engine (vector_engine.h) and live until the process ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "semantic/vector_schemas.h"

class VexdbLibrary;

// A page sent through "/add".
struct PageRecord {
  int64_t id = 0;
  int32_t page_no = 0;
  std::string page_content;
  std::string source;
  std::vector<float> vector;
};

// A page of a full-text index in its local-documents table, by index
// document id.
struct DocumentRecord {
  int32_t id = 0;
  std::vector<float> vector;
};

enum class VectorMetric {
  kL2,            // squared Euclidean distance: smaller is closer
  kInnerProduct,  // larger is closer
};

// Hits scoring outside [floor, ceiling] are dropped after the best `k` are
// chosen.
struct ScoreWindow {
  double floor = 0.0;
  double ceiling = 0.0;
};

// The fields a search reads from each hit (a mask of these).
enum VectorField : unsigned {
  kIdField = 1u << 0,
  kPageNoField = 1u << 1,
  kPageContentField = 1u << 2,
  kSourceField = 1u << 3,
};

// One hit; a field is absent when it was not asked for or the stored
// document lacks it.
struct VectorHit {
  double score = 0.0;
  std::optional<int64_t> id;  // "_id"
  std::optional<int32_t> page_no;
  std::optional<std::string> page_content;
  std::optional<std::string> source;

  // "_id" as a local-documents id; none when absent or beyond 32 bits.
  std::optional<int32_t> document_id() const;
};

struct VectorHits {
  // Documents the table held; none when the engine gave no result for the
  // query.
  std::optional<int32_t> total;
  std::vector<VectorHit> hits;  // best first
};

class VectorTable {
 public:
  VectorTable(const VectorTable&) = delete;
  VectorTable& operator=(const VectorTable&) = delete;

  const std::string& name() const { return name_; }

  // Failure "Add doc error!" when the engine refuses the document.
  Status upsert(const PageRecord& record) const;
  Status upsert(const DocumentRecord& record) const;
  // Stores every record; the failure says how many were not stored.
  Status upsert(const std::vector<DocumentRecord>& records) const;

  // The `k` documents nearest to `vector` (768 numbers) by `metric`, within
  // `window`, with the `fields` asked for. Failure when the engine refuses
  // the search.
  StatusOr<VectorHits> search(const std::vector<float>& vector, int32_t k, VectorMetric metric, ScoreWindow window,
                              unsigned fields) const;

  // Documents stored. Asked of the engine's count operation; a library
  // without it answers through the `total` of a search for no hit.
  StatusOr<int64_t> count() const;

  // Drops the approximate index and trains a new one in the background
  // (vectors of another embedding model): the engine's result (0 started,
  // 1 a build runs, negative on error), or a failure when the library
  // offers no retraining.
  StatusOr<int> retrain_index() const;

 private:
  friend class VectorEngine;
  VectorTable(const VexdbLibrary& library, std::string name, void* engine)
      : library_(library), name_(std::move(name)), engine_(engine) {}

  Status add(tig_gamma::Doc& doc) const;

  const VexdbLibrary& library_;
  const std::string name_;
  void* const engine_;  // the engine's handle, never closed
};
