/*
 * Builds the JSON provider objects for the LLM catalogue from the provider registry. Rows listed
 * always become cloud providers carrying their own model names. Rows listed only when the local
 * runtime is ready receive a model list from the caller. Each object's API_URL comes from its
 * entry's configured endpoint, either as is or rebuilt from that endpoint's origin for the Gemini
 * key-query form, and API_KEY is always empty. Local model keys are picked against 90% of the
 * first GPU's usable memory, falling back to a fixed trio, and runtime readiness needs four paths
 * on disk plus two permissions.
 */
#include "models/provider_catalogue.h"

#include <filesystem>

#include "agent/agent_state.h"
#include "agent/provider_registry.h"
#include "models/local_model_catalogue.h"
#include "models/model_paths.h"
#include "models/package_files.h"

namespace {

// Fallback list, offered when there is no GPU or when no catalogue model fits the memory budget.
const std::vector<std::string> kDefaultLocalKeys = {"qwen-3.5-4b", "qwen-3.5-2b", "gemma-3-1b"};

// scheme://host[:port] of a URL.
std::string origin_of(const std::string& url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  size_t path = url.find('/', scheme_end + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

std::string catalogue_url(const ProviderEntry& entry) {
  switch (entry.catalogue_url) {
    case CatalogueUrl::kEndpoint:
      return agent_state().provider_endpoints.url_of(entry);
    case CatalogueUrl::kGeminiKeyQuery:
      return origin_of(agent_state().provider_endpoints.url_of(entry)) +
             "/v1beta/models/gemini-pro:generateContent?key=";
    case CatalogueUrl::kNone:
      break;
  }
  return "";
}

nlohmann::json provider_object(const ProviderEntry& entry, nlohmann::json models) {
  return {{"Publisher", entry.catalogue_publisher},
          {"Models", std::move(models)},
          {"API_KEY", ""},
          {"API_URL", catalogue_url(entry)},
          {"IsOpenSource", entry.open_source}};
}

// The error_code overload keeps a permission or I/O failure from throwing, and such a failure
// counts as the path not existing.
bool exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

nlohmann::json cloud_provider_objects() {
  nlohmann::json providers = nlohmann::json::array();
  for (const ProviderEntry& entry : provider_registry()) {
    if (entry.listing != CatalogueListing::kAlways) continue;
    nlohmann::json models;  // null when the row lists none
    for (const char* model : entry.models) models.push_back(model);
    providers.push_back(provider_object(entry, std::move(models)));
  }
  return providers;
}

std::vector<nlohmann::json> local_runtime_provider_objects(const nlohmann::json& local_models) {
  std::vector<nlohmann::json> providers;
  for (const ProviderEntry& entry : provider_registry()) {
    if (entry.listing == CatalogueListing::kWhenLocalRuntimeReady) providers.push_back(provider_object(entry, local_models));
  }
  return providers;
}

std::vector<std::string> offered_local_model_keys(const std::vector<GpuInfo>& gpus) {
  if (gpus.empty()) return kDefaultLocalKeys;
  // Only the first GPU entry counts. For example, 8,000,000,000 usable bytes gives a budget of
  // 7,200,000,000, and a model file must be strictly smaller than that to be offered.
  const double budget = 0.9 * static_cast<double>(gpus.front().usable_bytes);
  std::vector<std::string> keys;
  for (ModelSizeClass size_class : {ModelSizeClass::kLarge, ModelSizeClass::kMiddle, ModelSizeClass::kSmall}) {
    for (const std::string& key : local_model_keys(size_class)) {
      auto entry = find_local_model(key);
      if (!entry) continue;
      // Before the start-up refresh an entry's size is still 0: judge it by
      // the size it will have.
      uint64_t size = entry->file_size != 0 ? entry->file_size : expected_local_model_bytes(key);
      if (static_cast<double>(size) < budget) keys.push_back(key);
    }
  }
  return keys.empty() ? kDefaultLocalKeys : keys;
}

bool local_llm_runtime_ready() {
  return exists(download_release_dir()) && exists(download_program_path()) && exists(llm_package_dir()) &&
         exists(llm_server_executable()) && download_runtime_allowed() && llm_server_runtime_allowed();
}
