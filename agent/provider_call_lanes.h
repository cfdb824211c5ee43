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
// Lifetime: lanes and their workers are created on first use and live until
// the process exits (they are detached: a call in flight at exit is simply
// dropped with the process).
//
// Thread safety: `submit_provider_call` may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Queues `call` in the lane of `provider`, in the turn of task `task_key`.
// `concurrency` (at least 1) is the lane's number of workers, fixed when the
// lane is created by its first call.
void submit_provider_call(const std::string& provider, int64_t task_key, std::function<void()> call, int concurrency);
