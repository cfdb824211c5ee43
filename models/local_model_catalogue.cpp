/*
 * Holds a fixed table of downloadable models and builds from it the three keyed maps that
 * LocalModelCatalogue guards with one mutex. The free functions all reach the single instance in
 * models_state(), take the lock once per call and hand back copies. A model's state changes in
 * three ways: fill resets every entry, confirmLocalModelsDownloaded looks at the disk without the
 * lock and then records the result, and begin/end_download toggle the downloading flag. Server
 * flags and expected sizes are read straight from the constant table, so they work even before
 * fill has run.
 */
#include "models/local_model_catalogue.h"

#include <filesystem>
#include <sstream>

#include "models/model_paths.h"
#include "models/model_settings.h"
#include "models/models_state.h"

namespace fs = std::filesystem;

namespace {

// One row per downloadable model: adding a model is adding a row (and its
// row in the command-line test).
struct BuiltInModel {
  const char* key;
  ModelSizeClass size_class;
  const char* repo_id;  // nullptr: the Mistral repository setting
  const char* file_name;
  uint64_t expected_bytes;
  // The local LLM server's options after the model file, blank-separated.
  const char* server_options;
  bool gpu_offload;
};

constexpr ModelSizeClass kLarge = ModelSizeClass::kLarge;
constexpr ModelSizeClass kMiddle = ModelSizeClass::kMiddle;
constexpr ModelSizeClass kSmall = ModelSizeClass::kSmall;

// A key is looked up in two ways: built_in_model returns the first row with it, and entry_locked
// returns the first map with it. The two stay in step only while each key appears in one row.
const BuiltInModel kBuiltInModels[] = {
    // key, map, repository, file, expected bytes, server options, GPU offload
    {"gemma-4-26b", kLarge, "unsloth/gemma-4-26B-A4B-it-qat-GGUF", "gemma-4-26B-A4B-it-qat-UD-Q4_K_XL.gguf",
     14249045120ull, "-c 0", true},
    {"qwen-3.5-9b", kLarge, "unsloth/Qwen3.5-9B-GGUF", "Qwen3.5-9B-Q8_0.gguf", 9527502048ull, "-c 0", true},
    {"gpt-oss-20b", kLarge, "unsloth/gpt-oss-20b-GGUF", "gpt-oss-20b-Q4_K_M.gguf", 11624759488ull,
     "-c 50000 -n 20000", true},
    {"mistral-7b", kLarge, nullptr, "Mistral-7B-Instruct-v0.3.Q8_0.gguf", 7702565024ull, "-c 4096 -n 8192", true},
    {"llama-3.1-8b", kLarge, "inkwellhouse/llama3.1-8b-gguf", "ggml-model-Q8_0.gguf", 8540770560ull, "-c 4096",
     true},
    // The 12B Gemma runs with the server's own defaults.
    {"gemma-4-12b", kMiddle, "unsloth/gemma-4-12B-it-qat-GGUF", "gemma-4-12B-it-qat-UD-Q4_K_XL.gguf", 6716355328ull,
     "", false},
    {"gemma-4-e4b", kMiddle, "unsloth/gemma-4-E4B-it-GGUF", "gemma-4-E4B-it-Q4_K_M.gguf", 4977171584ull, "-c 0",
     true},
    {"gemma-4-e2b", kMiddle, "unsloth/gemma-4-E2B-it-GGUF", "gemma-4-E2B-it-Q8_0.gguf", 5048352864ull, "-c 0", true},
    {"qwen-3.5-4b", kMiddle, "unsloth/Qwen3.5-4B-GGUF", "Qwen3.5-4B-Q8_0.gguf", 4482403488ull, "-c 0", true},
    {"mistral-7b-small", kMiddle, nullptr, "Mistral-7B-Instruct-v0.3.Q4_K_M.gguf", 4372811936ull,
     "-c 4096 -n 8192", true},
    {"llama-3.1-8b-small", kMiddle, "inkwellhouse/llama3.1-8b-gguf", "ggml-model-Q4_K_M.gguf", 4920733952ull,
     "-c 4096", true},
    {"qwen-3.5-2b", kSmall, "unsloth/Qwen3.5-2B-GGUF", "Qwen3.5-2B-Q8_0.gguf", 2012012800ull, "-c 0", true},
    {"gemma-3-1b", kSmall, "unsloth/gemma-3-1b-it-GGUF", "gemma-3-1b-it-Q8_0.gguf", 1069306400ull, "-c 0", true},
};

// Scans the constant rows rather than the maps, so it needs no lock and no filled catalogue; an
// unknown key gives nullptr, which callers turn into 0 or nullopt.
const BuiltInModel* built_in_model(const std::string& key) {
  for (const BuiltInModel& model : kBuiltInModels) {
    if (key == model.key) return &model;
  }
  return nullptr;
}

}  // namespace

// Each detail is freshly built, so a refill drops any downloaded, downloading and file_size state
// that was recorded before; the lock covers both the clear and the refill, so no reader sees
// half-filled maps.
void LocalModelCatalogue::fill(const std::string& mistral_repo) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (ModelMap* map : {&built_in_local_small_models, &built_in_local_middle_models, &built_in_local_large_models})
    map->clear();
  for (const BuiltInModel& model : kBuiltInModels) {
    LocalModelDetail detail;
    // Rows with a null repository (mistral-7b and mistral-7b-small) share the repository setting
    // passed in.
    detail.repo_id = model.repo_id != nullptr ? model.repo_id : mistral_repo;
    detail.file_name = model.file_name;
    map_of(model.size_class)[model.key] = detail;
  }
}

std::optional<LocalModelDetail> LocalModelCatalogue::find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies the entry out while the lock is held; the pointer from entry_locked is never let out of
  // the lock.
  if (const LocalModelDetail* entry = entry_locked(key)) return *entry;
  return std::nullopt;
}

std::vector<std::string> LocalModelCatalogue::keys(ModelSizeClass size_class) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, detail] : map_of(size_class)) keys.push_back(key);
  return keys;
}

// A look that finds the files incomplete never clears downloaded. For example, qwen-3.5-2b found
// incomplete with file_size 0 gets 2012012800. expected_local_model_bytes only reads the constant
// table, so calling it under the lock is fine.
void LocalModelCatalogue::record_files(const std::string& key, bool complete, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  LocalModelDetail* detail = entry_locked(key);
  if (detail == nullptr) return;
  if (complete) {
    detail->downloaded = true;
    detail->file_size = size;
  } else if (detail->file_size == 0) {
    detail->file_size = expected_local_model_bytes(key);
  }
}

// The test and the set happen under one lock, so of two concurrent callers only one gets true.
bool LocalModelCatalogue::begin_download(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  LocalModelDetail* detail = entry_locked(key);
  if (detail == nullptr || detail->downloading) return false;
  detail->downloading = true;
  return true;
}

void LocalModelCatalogue::end_download(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (LocalModelDetail* detail = entry_locked(key)) detail->downloading = false;
}

// kSmall, and any value not listed, maps to the small map.
LocalModelCatalogue::ModelMap& LocalModelCatalogue::map_of(ModelSizeClass size_class) {
  switch (size_class) {
    case ModelSizeClass::kLarge: return built_in_local_large_models;
    case ModelSizeClass::kMiddle: return built_in_local_middle_models;
    case ModelSizeClass::kSmall: break;
  }
  return built_in_local_small_models;
}

// The order of this search fixes which map wins for a key found in more than one.
LocalModelDetail* LocalModelCatalogue::entry_locked(const std::string& key) {
  for (ModelMap* map : {&built_in_local_small_models, &built_in_local_middle_models, &built_in_local_large_models}) {
    auto it = map->find(key);
    if (it != map->end()) return &it->second;
  }
  return nullptr;
}

void fill_local_model_catalogue() { models_state().catalogue.fill(mistral_repository()); }

std::optional<LocalModelDetail> find_local_model(const std::string& key) { return models_state().catalogue.find(key); }

bool is_local_model(const std::string& key) { return find_local_model(key).has_value(); }

std::vector<std::string> local_model_keys(ModelSizeClass size_class) {
  return models_state().catalogue.keys(size_class);
}

void report_unknown_local_model(const std::string& key, ConsoleStream stream) {
  print_console_line(stream, "Local model " + key + " not exist!");
}

uint64_t expected_local_model_bytes(const std::string& key) {
  const BuiltInModel* model = built_in_model(key);
  return model != nullptr ? model->expected_bytes : 0;
}

// Splits on whitespace, so "-c 50000 -n 20000" becomes four arguments and the empty options of
// gemma-4-12b become an empty list.
std::optional<LlmServerFlags> local_model_server_flags(const std::string& key) {
  const BuiltInModel* model = built_in_model(key);
  if (model == nullptr) return std::nullopt;
  LlmServerFlags flags;
  std::istringstream options(model->server_options);
  for (std::string option; options >> option;) flags.options.push_back(option);
  flags.gpu_offload = model->gpu_offload;
  return flags;
}

void confirmLocalModelsDownloaded(const std::string& key) {
  auto entry = find_local_model(key);
  if (!entry) {
    report_unknown_local_model(key, ConsoleStream::kOutput);
    return;
  }
  const std::string path = local_model_file_path(entry->repo_id, entry->file_name);
  std::error_code error;
  // The marker counts only next to a regular model file; a missing file or marker gives complete
  // false with error clear.
  bool complete = fs::is_regular_file(path, error) &&
                  fs::exists(local_model_marker_path(entry->repo_id, entry->file_name), error);
  uint64_t size = complete ? fs::file_size(path, error) : 0;
  // When file_size fails it sets error and returns a failure value; clearing complete keeps that
  // value from being recorded as the size.
  if (error) complete = false;
  models_state().catalogue.record_files(key, complete, size);
}

// Each key is checked on its own, so the lock is taken per record and never held during disk
// access.
void checkAllLocalModels() {
  for (ModelSizeClass size_class : {ModelSizeClass::kSmall, ModelSizeClass::kMiddle, ModelSizeClass::kLarge}) {
    for (const std::string& key : local_model_keys(size_class)) confirmLocalModelsDownloaded(key);
  }
}

bool begin_local_model_download(const std::string& key) { return models_state().catalogue.begin_download(key); }

void end_local_model_download(const std::string& key) { models_state().catalogue.end_download(key); }
