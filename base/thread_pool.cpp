/*
 * Runs the pool's workers and the three process-wide pools, built lazily; the workers share one
 * queue and stop flag under mutex_ and are woken through condition_.
 */
#include "base/thread_pool.h"

AgentThreadPool::AgentThreadPool(size_t threads) {
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
}

AgentThreadPool::~AgentThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  condition_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void AgentThreadPool::workerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      condition_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      // Exits only once stop is set and the queue is empty, so queued tasks still run during
      // destruction.
      if (stop_ && tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop();
    }
    // Runs outside the lock so other workers can take tasks meanwhile.
    task();
  }
}

AgentThreadPool& thread_pool() {
  static AgentThreadPool pool(k_threads_pool_size);
  return pool;
}
AgentThreadPool& agent_task_thread_pool() {
  static AgentThreadPool pool(k_agent_task_pool_size);
  return pool;
}
AgentThreadPool& mydocs_embedding_thread_pool() {
  static AgentThreadPool pool(k_mydocs_embedding_pool_size);
  return pool;
}
