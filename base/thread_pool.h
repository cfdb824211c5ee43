// AgentThreadPool: a fixed-size FIFO worker pool, and the three process-wide
// pools of the service.
//
// Thread safety: `enqueue` may be called from any thread. Tasks run on the
// pool's own threads in the order they were queued (one worker takes the
// front task at a time). Destruction sets the stop flag, lets the workers
// drain the queue and joins them, so every queued task runs before the pool
// is gone. Futures may be dropped without waiting.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <type_traits>
#include <vector>

class AgentThreadPool {
 public:
  explicit AgentThreadPool(size_t threads);
  ~AgentThreadPool();

  AgentThreadPool(const AgentThreadPool&) = delete;
  AgentThreadPool& operator=(const AgentThreadPool&) = delete;

  template <class F, class... Args>
  auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<F, Args...>> {
    using Result = std::invoke_result_t<F, Args...>;
    auto task = std::make_shared<std::packaged_task<Result()>>(
        std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::future<Result> result = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.emplace([task] { (*task)(); });
    }
    condition_.notify_one();
    return result;
  }

 private:
  void workerLoop();

  std::vector<std::thread> workers_;  // set at construction
  std::mutex mutex_;
  std::condition_variable condition_;
  std::queue<std::function<void()>> tasks_;  // guarded by mutex_
  bool stop_ = false;                        // guarded by mutex_
};

constexpr size_t k_threads_pool_size = 8;
constexpr size_t k_agent_task_pool_size = 8;
constexpr size_t k_mydocs_embedding_pool_size = 1;

// The process-wide pools. Each is created, and its threads started, on first
// use (never during static construction), and lives until the process exits.
AgentThreadPool& thread_pool();
AgentThreadPool& agent_task_thread_pool();
AgentThreadPool& mydocs_embedding_thread_pool();
