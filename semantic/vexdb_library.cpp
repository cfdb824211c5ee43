/*
 * Loads libvexdb at run time and fills the function table the typed tables call through. load
 * opens the library, resolves the six required symbols in a fixed order, and then the optional
 * ones, which may stay null. The table and handle are stored only after every required symbol has
 * been found. search wraps one embedding query in a request, runs DoSearchV2, and packs the chosen
 * fields only when the search succeeds. The free functions at the end reach the single library
 * held by the semantic state's vector engine.
 */
#include "semantic/vexdb_library.h"

#include <dlfcn.h>

#include <cstdlib>

#include "semantic/semantic_state.h"

namespace {

constexpr const char* kLibraryName = "libvexdb.so";

// The symbol `name` of `library`, or null with `error` holding the loader's
// text.
void* resolve(void* library, const char* name, std::string& error) {
  ::dlerror();
  void* symbol = ::dlsym(library, name);
  const char* text = ::dlerror();
  if (text != nullptr || symbol == nullptr) {
    // When the loader reports no text but the symbol is null, the message falls back to "<name>
    // not found".
    error = text != nullptr ? text : std::string(name) + " not found";
    return nullptr;
  }
  return symbol;
}

template <typename Fn>
Fn optional_symbol(void* library, const char* name) {
  // The error text is discarded: a missing optional export just leaves a null pointer.
  std::string ignored;
  return reinterpret_cast<Fn>(resolve(library, name, ignored));
}

}  // namespace

bool VexdbLibrary::load(const std::string& root_dir, std::string& error) {
  // Between the parallel steps of an index training, FAISS's idle OpenMP
  // threads would spin on a barrier by default, taking a core from indexing
  // for as long as the training lasts. The OpenMP runtime reads this once,
  // when it comes in with the library; a value set by the user stays.
  ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
  // The bare name goes through the loader's usual search path; the copy under root_dir is tried
  // only when that fails.
  void* library = ::dlopen(kLibraryName, RTLD_LAZY);
  if (library == nullptr) library = ::dlopen((root_dir + "/" + kLibraryName).c_str(), RTLD_LAZY);
  if (library == nullptr) {
    // The error text comes from the last attempt, the one under root_dir.
    const char* text = ::dlerror();
    error = text != nullptr ? text : "cannot open libvexdb";
    return false;
  }
  const char* names[] = {"InitV2", "CreateTableV2", "AddDocV2", "DoSearchV2", "LoadFromLocalV2", "PackResultsV2"};
  void* symbols[6];
  // names[i] and symbols[i] share indices with the casts below. On the first missing symbol the
  // library is closed and the object keeps its earlier, unloaded state.
  for (int i = 0; i < 6; ++i) {
    symbols[i] = resolve(library, names[i], error);
    if (symbols[i] == nullptr) {
      ::dlclose(library);
      return false;
    }
  }
  VexdbFunctions functions;
  functions.InitV2Func = reinterpret_cast<InitV2Fn>(symbols[0]);
  functions.CreateTableV2Func = reinterpret_cast<CreateTableV2Fn>(symbols[1]);
  functions.AddDocV2Func = reinterpret_cast<AddDocV2Fn>(symbols[2]);
  functions.DoSearchV2Func = reinterpret_cast<DoSearchV2Fn>(symbols[3]);
  functions.LoadFromLocalV2Func = reinterpret_cast<LoadFromLocalV2Fn>(symbols[4]);
  functions.PackResultsV2Func = reinterpret_cast<PackResultsV2Fn>(symbols[5]);
  // A library built before these were exported still loads.
  functions.DocCountV2Func = optional_symbol<DocCountV2Fn>(library, "DocCountV2");
  functions.RetrainIndexV2Func = optional_symbol<RetrainIndexV2Fn>(library, "RetrainIndexV2");
  functions.WaitIndexReadyV2Func = optional_symbol<WaitIndexReadyV2Fn>(library, "WaitIndexReadyV2");
  functions.CloseV2Func = optional_symbol<CloseV2Fn>(library, "CloseV2");
  // The table and handle are set together at the end, so loaded() stays false after any failed
  // load.
  functions_ = functions;
  vexdb_handler = library;
  return true;
}

int VexdbLibrary::search(void* engine, const std::vector<float>& vector, int32_t top_n, double score_floor,
                         double score_ceiling, const std::string& metric, const char* fields,
                         tig_gamma::Response& response) const {
  tig_gamma::Request request;
  request.query_count = 1;
  request.top_n = top_n;
  request.search_mode = 1;
  tig_gamma::VectorQuery query;
  query.name = "embedding";
  // The query value is the raw float bytes in host order, 3072 bytes for 768 numbers.
  query.value.assign(reinterpret_cast<const char*>(vector.data()), vector.size() * sizeof(float));
  query.score_floor = score_floor;
  query.score_ceiling = score_ceiling;
  query.weight = 1.0;
  query.use_weight = 1;
  request.queries.push_back(std::move(query));
  // The metric is sent as JSON text, for example {"metric_type":"L2"}.
  request.search_options = "{\"metric_type\":\"" + metric + "\"}";
  request.reserved_flag_a = true;
  request.reserved_int_a = 0;
  request.reserved_int_b = 0;
  request.reserved_flag_b = true;
  const int rc = functions_.DoSearchV2Func(engine, &request, &response);
  // The response is packed only when the search succeeds, and PackResultsV2's outcome is not
  // checked.
  if (rc == 0) functions_.PackResultsV2Func(&response, fields);
  return rc;
}

tig_gamma::Field make_field(const std::string& name, int16_t type_code, const void* bytes, size_t size) {
  tig_gamma::Field field;
  field.name = name;
  field.type_code = type_code;
  // The value is copied with an explicit length, so zero bytes inside integers or floats are kept.
  field.value.assign(static_cast<const char*>(bytes), size);
  return field;
}

// Both helpers reach the library owned by the vector engine of the process-wide semantic state.
const VexdbLibrary& vector_engine_library() { return semantic_state().vector_engine().library(); }

bool load_vector_engine_library(const std::string& root_dir, std::string& error) {
  return semantic_state().vector_engine().load_library(root_dir, error);
}
