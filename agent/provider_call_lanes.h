// Where provider calls run: one lane per provider (publisher name), each
// with its own worker threads, at most `concurrency` of them, apart from
// the agent thread and from every other provider's lane. A provider that
// hangs or rate-limits therefore holds up only its own calls, and a slow
// call ends at its deadline (agent/provider_client.h).
//
// Inside a lane the calls of different tasks take turns: each worker takes
// the next call of the task after the one it served last (round robin over
// the tasks with calls waiting, each task's calls in order), so a second
// task of the same provider gets its first answer after about one call,
// not after every call of a large task before it.
//
// Ownership and lifetime: the lanes belong to a `ProviderLanes`, which
// belongs to the agent's state (`agent_state().provider_lanes`). A lane and
// its workers are created by the lane's first call and live until the
// process exits: the workers are detached (a call in flight at exit is
// simply dropped with the process), so a lane is deliberately never
// destroyed, not even with its owner.
//
// Thread safety: `submit` and `submit_provider_call` may be called from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class ProviderLane;

class ProviderLanes {
 public:
  ProviderLanes();
  ProviderLanes(const ProviderLanes&) = delete;
  ProviderLanes& operator=(const ProviderLanes&) = delete;
  // Leaves the lanes to their detached workers (releases without
  // destroying them).
  ~ProviderLanes();

  void submit(const std::string& provider, int64_t task_key, std::function<void()> call, int concurrency);

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<ProviderLane>> lanes_;  // guarded by mutex_
};

// Queues `call` in the lane of `provider` (of the agent's state), in the
// turn of task `task_key`. `concurrency` (at least 1) is the lane's number
// of workers, fixed when the lane is created by its first call.
void submit_provider_call(const std::string& provider, int64_t task_key, std::function<void()> call, int concurrency);
