// The LLM providers and models the plug-in may offer ("/getLatestLLMs"),
// read from the provider registry (agent/provider_registry.h): thirteen
// cloud and custom providers, and "Local LLM" when the local runtime
// (download program and LLM server) is ready, with the catalogue models that
// fit the largest GPU memory pool.
//
// Thread safety: reads the provider endpoints and the guarded catalogue; any
// thread may call it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "models/llm_server.h"

// The thirteen provider objects in their fixed order (the registry's rows
// listed always).
nlohmann::json cloud_provider_objects();

// The provider objects listed only when the local runtime is ready ("Local
// LLM"), each with `local_models` as its "Models".
std::vector<nlohmann::json> local_runtime_provider_objects(const nlohmann::json& local_models);

// The local keys to offer: with no GPU, "qwen-3.5-4b", "qwen-3.5-2b",
// "gemma-3-1b"; otherwise every key (large, middle, then small map, each in
// key order) whose file_size is below 0.9 x the first pool's usable bytes,
// or those three when none is.
std::vector<std::string> offered_local_model_keys(const std::vector<GpuInfo>& gpus);

// Whether the download program, the LLM server package and its executable
// are in place.
bool local_llm_runtime_ready();
