// The C entry points of libvexdb: each one turns a handle back into its
// TableEngine and never lets an exception cross the library boundary.
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "vexdb/table_engine.h"
#include "vexdb/vexdb_api.h"

namespace {

// The handle is the pointer `InitV2` returned. Nothing checks it beyond null.
TableEngine* engine_of(void* handle) { return static_cast<TableEngine*>(handle); }

// OpenBLAS starts its own spinning threads for every matrix product; beside
// FAISS's OpenMP threads they overrun a small machine many times over
// (training took several times longer under load). One BLAS thread leaves
// the parallelism to OpenMP.
void limit_blas_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    using SetThreads = void (*)(int);
    // `RTLD_DEFAULT` searches the objects already loaded. Without OpenBLAS the lookup is null and
    // nothing is changed.
    if (auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(1);
  });
}

// Splits a colon-separated list of names and skips empty ones. For example, "a:b::c" gives
// {"a","b","c"}, and a null pointer gives an empty list.
std::vector<std::string> split_fields(const char* fields) {
  std::vector<std::string> names;
  if (fields == nullptr) return names;
  std::string name;
  std::istringstream in(fields);
  while (std::getline(in, name, ':'))
    if (!name.empty()) names.push_back(name);
  return names;
}

}  // namespace

extern "C" {

// Returns null for null paths, or when the directories cannot be created (`create_directories`
// throws) or the engine cannot be built. BLAS is limited before any engine work starts.
void* InitV2(const char* log_dir, const char* data_dir) {
  if (log_dir == nullptr || data_dir == nullptr) return nullptr;
  limit_blas_threads();
  try {
    std::filesystem::create_directories(log_dir);
    std::filesystem::create_directories(data_dir);
    return new TableEngine(log_dir, data_dir);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The convention shared by the entry points: -1 for a null argument, -100 for any
// `std::exception`, and otherwise the engine's own code.
int CreateTableV2(void* engine, tig_gamma::TableInfo* table) {
  if (engine == nullptr || table == nullptr) return -1;
  try {
    return engine_of(engine)->createTable(*table);
  } catch (const std::exception&) {
    return -100;
  }
}

int AddDocV2(void* engine, tig_gamma::Doc* doc) {
  if (engine == nullptr || doc == nullptr) return -1;
  try {
    return engine_of(engine)->addDoc(*doc);
  } catch (const std::exception&) {
    return -100;
  }
}

int DoSearchV2(void* engine, tig_gamma::Request* request, tig_gamma::Response* response) {
  if (engine == nullptr || request == nullptr || response == nullptr) return -1;
  try {
    return engine_of(engine)->search(*request, *response);
  } catch (const std::exception&) {
    return -100;
  }
}

int LoadFromLocalV2(void* engine) {
  if (engine == nullptr) return -1;
  try {
    return engine_of(engine)->loadFromLocal();
  } catch (const std::exception&) {
    return -100;
  }
}

// Rebuilds `results` from `raw_results` on every call. Each item carries its score and the wanted
// fields in the order of `fields`. A name a hit lacks is skipped, and for duplicate names in a hit
// the first one is taken. An empty or null list gives items with scores only.
void PackResultsV2(tig_gamma::Response* response, const char* fields) {
  if (response == nullptr) return;
  const std::vector<std::string> wanted = split_fields(fields);
  response->results.clear();
  for (const auto& raw : response->raw_results) {
    tig_gamma::SearchResult result;
    result.total = raw.total;
    for (const auto& hit : raw.hits) {
      tig_gamma::ResultItem item;
      item.score = hit.score;
      for (const auto& name : wanted) {
        for (size_t i = 0; i < hit.field_names.size(); ++i) {
          if (hit.field_names[i] != name) continue;
          item.field_names.push_back(name);
          item.field_values.push_back(hit.field_values[i]);
          break;
        }
      }
      result.items.push_back(std::move(item));
    }
    response->results.push_back(std::move(result));
  }
}

// No try block; -1 stands for a null handle, otherwise the document count is returned.
int64_t DocCountV2(void* engine) { return engine == nullptr ? -1 : engine_of(engine)->docCount(); }

int RetrainIndexV2(void* engine) {
  if (engine == nullptr) return -1;
  try {
    return engine_of(engine)->retrain();
  } catch (const std::exception&) {
    return -100;
  }
}

// Blocks until no index build is running, then reports 1 only if an index exists. A null handle
// gives 0 without waiting.
int WaitIndexReadyV2(void* engine) { return engine != nullptr && engine_of(engine)->waitIndexReady() ? 1 : 0; }

// Deleting runs the destructor, which joins the builder and saver threads. Deleting null does
// nothing.
void CloseV2(void* engine) { delete engine_of(engine); }

}  // extern "C"
