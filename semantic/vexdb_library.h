// libvexdb as the service loads it at start-up: the library handle and its
// function table (`vexdb_handler`, `InitV2Func`, `CreateTableV2Func`,
// `AddDocV2Func`, `DoSearchV2Func`, `LoadFromLocalV2Func`,
// `PackResultsV2Func`, and the optional exports when the library has them),
// the field records the engine takes and the standard search request.
//
// Only the vector engine and its typed tables (vector_engine.h,
// vector_table.h) and the engine's own tests and benchmarks work at this
// level; the rest of the service sees tables, records and hits, never a
// handle, a function pointer or a number written as text.
//
// Thread safety: `load` runs once on the main thread before any other
// thread uses the object; afterwards it is read-only and every operation
// may be called from any thread (the engine accepts concurrent calls on one
// handle). Lifetime: a loaded library stays loaded until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vexdb/vexdb_api.h"

// The engine's operations. The six the service cannot run without are set
// by a successful load; the optional ones stay null when the library lacks
// them.
struct VexdbFunctions {
  InitV2Fn InitV2Func = nullptr;
  CreateTableV2Fn CreateTableV2Func = nullptr;
  AddDocV2Fn AddDocV2Func = nullptr;
  DoSearchV2Fn DoSearchV2Func = nullptr;
  LoadFromLocalV2Fn LoadFromLocalV2Func = nullptr;
  PackResultsV2Fn PackResultsV2Func = nullptr;
  // Optional.
  DocCountV2Fn DocCountV2Func = nullptr;
  RetrainIndexV2Fn RetrainIndexV2Func = nullptr;
  WaitIndexReadyV2Fn WaitIndexReadyV2Func = nullptr;
  CloseV2Fn CloseV2Func = nullptr;
};

class VexdbLibrary {
 public:
  VexdbLibrary() = default;
  VexdbLibrary(const VexdbLibrary&) = delete;
  VexdbLibrary& operator=(const VexdbLibrary&) = delete;

  // Opens libvexdb by bare name, else from <root>, and resolves the six
  // operations, then the optional ones; before loading it sets
  // OMP_WAIT_POLICY to PASSIVE unless the environment has a value (idle
  // OpenMP threads sleep instead of spinning). Call it before other threads
  // read the environment. False (with `error` holding the loader's text)
  // when the library or one of the six is missing; the library is then
  // closed.
  bool load(const std::string& root_dir, std::string& error);
  bool loaded() const { return vexdb_handler != nullptr; }
  const VexdbFunctions& functions() const { return functions_; }

  // The standard search: one query named "embedding", `top_n` hits within
  // the score window, metric "L2" or "InnerProduct". Returns DoSearchV2's
  // result; on 0 the response has been packed with `fields` (names joined
  // by ':').
  int search(void* engine, const std::vector<float>& vector, int32_t top_n, double score_floor,
             double score_ceiling, const std::string& metric, const char* fields,
             tig_gamma::Response& response) const;

 private:
  void* vexdb_handler = nullptr;
  VexdbFunctions functions_;
};

// Builds a field of the given type code over raw bytes.
tig_gamma::Field make_field(const std::string& name, int16_t type_code, const void* bytes, size_t size);

// The process's library (owned by the vector engine of the semantic state),
// and its loading at start-up (`VexdbLibrary::load`).
const VexdbLibrary& vector_engine_library();
bool load_vector_engine_library(const std::string& root_dir, std::string& error);
