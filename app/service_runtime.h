// The owner of the service's process-wide state: every layer's state object,
// built in layer order (lower layers first) and installed for the layer's
// code before any background thread starts. Created once by the start-up's
// "layer states" step (app/service_startup.h), after the settings are applied
// and the log is open; never destroyed (the process leaves with _exit).
#pragma once

#include "agent/agent_state.h"
#include "ingest/ingest_state.h"
#include "models/models_state.h"
#include "rpc/rpc_state.h"
#include "semantic/semantic_state.h"

class ServiceRuntime {
 public:
  ServiceRuntime() = default;
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;

 private:
  IngestState ingest_;
  ProcessObject<IngestState>::Installation ingest_installed_{ingest_};
  SemanticState semantic_;
  ProcessObject<SemanticState>::Installation semantic_installed_{semantic_};
  AgentState agent_;
  ProcessObject<AgentState>::Installation agent_installed_{agent_};
  ModelsState models_;
  ProcessObject<ModelsState>::Installation models_installed_{models_};
  RpcState rpc_;
  ProcessObject<RpcState>::Installation rpc_installed_{rpc_};
};
