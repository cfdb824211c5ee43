// The task last accepted under each task number, while anything (the
// queue, the agent thread, a provider call) still holds it: a new task of
// the same number replaces it.
//
// Ownership: one `LiveTasks` belongs to the agent's state
// (`agent_state().live_tasks`); it holds no task alive (weak references).
// Thread safety: any thread. Lock order: the table's mutex, then the earlier
// task's own mutex.
#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "agent/agent_task.h"
#include "agent/task_store.h"
#include "base/logging.h"

class LiveTasks {
 public:
  // Makes `task` (its number 1..1024) the one task of its number: an earlier
  // task of that number still queued or running is marked replaced, so
  // none of its calls that have not started are made and nothing more of it
  // is recorded.
  void take_task_number(const std::shared_ptr<AgentTaskData>& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::weak_ptr<AgentTaskData>& slot = tasks_[*task_slot(task->task_id)];
    if (std::shared_ptr<AgentTaskData> earlier = slot.lock()) {
      std::lock_guard<std::mutex> task_lock(earlier->mutex);
      earlier->replaced = true;
      log_warn("agent task {} is replaced by a new task of the same number", task->task_id);
    }
    slot = task;
  }

 private:
  std::mutex mutex_;
  std::array<std::weak_ptr<AgentTaskData>, kMaxAgentTasks> tasks_;  // guarded by mutex_
};
