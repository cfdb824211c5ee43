// The models layer's process-wide objects, gathered in one object that the
// service's start-up builds and owns (app/service_runtime.h); the layer's
// code reaches it through `models_state()`, and everything else through the
// functions of the layer's headers.
//
// Thread safety: each member guards itself (a `Guarded` value, an atomic, or
// a class with its own mutex). No code holds two of their locks at once.
// Lifetime: the members live as long as the process; detached threads (the
// download watchers, the server's waiting worker) may use them until exit.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "base/process_object.h"
#include "base/guarded.h"
#include "models/llm_server.h"
#include "models/llm_server_process.h"
#include "models/local_model_catalogue.h"

class ModelsState {
 public:
  // The three catalogue maps and their mutex (models/local_model_catalogue.h).
  LocalModelCatalogue catalogue;
  // The detected GPU memory pools, largest first (models/llm_server.h).
  Guarded<std::vector<GpuInfo>> gpus_of_this_device;
  // `cur_publisher` and `cur_model`, last set by "/selectModel".
  Guarded<ModelSelection> selection;
  // The local LLM server process the service started.
  LlmServerProcess llm_server;
  // The download network (models/network_setting.h); its lock also
  // serialises the change of HF_ENDPOINT.
  Guarded<std::string> kNetwork{"global"};
  // Started download programs whose watcher has not yet finished.
  std::atomic<int> running_downloads{0};
  // The package refusals already printed (each is printed once).
  Guarded<std::set<std::string>> reported_package_refusals;
};

inline ModelsState& models_state() { return ProcessObject<ModelsState>::get(); }
