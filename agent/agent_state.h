// The agent layer's process-wide objects, gathered in one object that the
// service's start-up builds and owns (app/service_runtime.h); the layer's
// code reaches it through `agent_state()`.
//
// Thread safety: each member states its own (in its header).
// Lifetime: as the owner's; the provider lanes' detached workers outlive it
// (agent/provider_call_lanes.h).
#pragma once

#include <atomic>

#include "agent/agent_task_queue.h"
#include "agent/live_tasks.h"
#include "agent/provider_call_lanes.h"
#include "agent/provider_endpoints.h"
#include "agent/provider_settings.h"
#include "agent/task_store.h"
#include "base/process_object.h"

class AgentState {
 public:
  AgentState() = default;
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  // Providers: every endpoint (OPENAI_API_URL ... LOCALLLM_API_URL, by their
  // registry setting names) and the extra CA bundle; how calls are paced;
  // the lanes the calls run in; the milliseconds all calls have spent in
  // back-off waits (benchmarks subtract them).
  ProviderEndpoints provider_endpoints;
  ProviderCallSettings provider_call_settings;
  ProviderLanes provider_lanes;
  std::atomic<long long> provider_backoff_ms_total{0};

  // Tasks: the store (`sqlite_db`, `all_tasks_status`, `max_taskid`), the
  // queue the agent thread serves, and the task of each number.
  TaskStore task_store;
  AgentTaskQueue agent_task_queue;
  LiveTasks live_tasks;
};

inline AgentState& agent_state() { return ProcessObject<AgentState>::get(); }
