// `agent_task_queue`: the first-in first-out queue of tasks that "/agent"
// fills and the agent thread empties.
//
// Ownership: one queue belongs to the agent's state
// (`agent_state().agent_task_queue`); it holds a reference to each queued
// task.
// Thread safety: any thread may push; `wait_front` blocks on a condition
// variable until a task arrives.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "agent/agent_task.h"

class AgentTaskQueue {
 public:
  void push(std::shared_ptr<AgentTaskData> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  // Takes the oldest task, waiting for one.
  std::shared_ptr<AgentTaskData> wait_front() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !tasks_.empty(); });
    std::shared_ptr<AgentTaskData> task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<AgentTaskData>> tasks_;  // guarded by mutex_
};
