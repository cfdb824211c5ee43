// The built-in catalogue of downloadable GGUF models. Each model is one row
// of the table `kBuiltInModels` in local_model_catalogue.cpp: key, size
// class, repository, file, expected bytes and the local LLM server's flags
// for it; adding a model is adding a row there. From the rows, three maps
// (large, middle, small) from short key to `LocalModelDetail`, filled once
// at start-up and never changed in size. Lookups try small, then middle,
// then large. An entry is downloaded when its model file and the
// ".download.success" marker beside it both exist.
//
// Thread safety: every function may be called from any thread; the entries
// are guarded by one mutex (in `LocalModelCatalogue`, which ModelsState
// owns), and readers get copies, so no caller ever sees a half-written
// entry. File-system checks run outside the lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.h"

struct LocalModelDetail {
  std::string repo_id;    // Hugging Face repository
  std::string file_name;  // GGUF file in it
  bool downloaded = false;
  bool downloading = false;
  uint64_t file_size = 0;  // bytes: expected until downloaded, then real
};

enum class ModelSizeClass { kLarge, kMiddle, kSmall };

// (Re)fills the three maps with the built-in entries, every entry not
// downloaded and not downloading, `file_size` 0. Start-up calls it once
// before any request can arrive.
void fill_local_model_catalogue();

// A copy of the entry, or nullopt for a key that is not in the catalogue.
std::optional<LocalModelDetail> find_local_model(const std::string& key);
bool is_local_model(const std::string& key);
// The keys of one map in key order.
std::vector<std::string> local_model_keys(ModelSizeClass size_class);
// Prints "Local model <key> not exist!" on `stream` and logs it.
void report_unknown_local_model(const std::string& key, ConsoleStream stream);
// The expected bytes of the key's file; 0 for an unknown key.
uint64_t expected_local_model_bytes(const std::string& key);

// How the local LLM server runs a model: the options that follow the model
// file (context size "-c", tokens to predict "-n"), and whether the model's
// layers go to the largest GPU pool when it holds them. A model with neither
// runs with the server's own defaults.
struct LlmServerFlags {
  std::vector<std::string> options;
  bool gpu_offload = true;
};
// The key's server flags from its catalogue row; nullopt for an unknown key.
std::optional<LlmServerFlags> local_model_server_flags(const std::string& key);

// Refreshes one entry: downloaded with the real size when both the model
// file and its marker exist; otherwise `file_size` becomes the expected
// bytes when it was 0. An unknown key prints "Local model <key> not exist!".
void confirmLocalModelsDownloaded(const std::string& key);
// confirmLocalModelsDownloaded for every key: small, middle, then large.
void checkAllLocalModels();

// Marks the entry downloading; false when it already was (or the key is
// unknown), so that only one download of a model runs at a time.
bool begin_local_model_download(const std::string& key);
// Clears the downloading mark, so that a download that ended without a
// complete model can be started again (it resumes from its partial data).
void end_local_model_download(const std::string& key);

// The three maps and the mutex that guards them and every entry in them. The
// one instance is a member of ModelsState; code reaches it through the
// functions above.
class LocalModelCatalogue {
 public:
  // Refills the maps from the built-in rows; `mistral_repo` stands in for
  // the rows without a repository.
  void fill(const std::string& mistral_repo);
  std::optional<LocalModelDetail> find(const std::string& key);
  std::vector<std::string> keys(ModelSizeClass size_class);
  // What a look at the key's files found: `complete` with the file's `size`
  // marks it downloaded; otherwise a `file_size` of 0 becomes the expected
  // bytes.
  void record_files(const std::string& key, bool complete, uint64_t size);
  bool begin_download(const std::string& key);
  void end_download(const std::string& key);

 private:
  using ModelMap = std::map<std::string, LocalModelDetail>;
  ModelMap& map_of(ModelSizeClass size_class);
  // Small, then middle, then large; caller holds mutex_.
  LocalModelDetail* entry_locked(const std::string& key);

  std::mutex mutex_;
  ModelMap built_in_local_large_models;
  ModelMap built_in_local_middle_models;
  ModelMap built_in_local_small_models;
};
