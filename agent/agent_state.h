// The agent layer's process-wide objects, gathered in one object that the
// service's start-up builds and owns (app/service_runtime.h); the layer's
// code reaches it through `agent_state()`.
//
// Thread safety: each member states its own.
#pragma once

#include "base/process_object.h"

class AgentState {
 public:
};

inline AgentState& agent_state() { return ProcessObject<AgentState>::get(); }
