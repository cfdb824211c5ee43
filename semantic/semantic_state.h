// The semantic layer's process-wide objects, gathered in one object that the
// service's start-up builds and owns (app/service_runtime.h); the layer's
// code reaches it through `semantic_state()`.
//
// Thread safety: each member states its own.
#pragma once

#include "base/process_object.h"
#include "semantic/vector_engine.h"

class SemanticState {
 public:
  // The vector engine library, its tables and `vdb_engines`.
  VectorEngine& vector_engine() { return vector_engine_; }

 private:
  VectorEngine vector_engine_;
};

inline SemanticState& semantic_state() { return ProcessObject<SemanticState>::get(); }
