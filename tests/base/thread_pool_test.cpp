/*
 * Checks what the tests expect of AgentThreadPool. With one worker, tasks run in the order they
 * were enqueued and each future carries its task's return value. Destroying the pool still runs
 * every queued task, even when the futures were dropped. A thrown exception reaches its future and
 * leaves the worker able to take more tasks, and four workers overlap in time.
 */
#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace {

TEST(AgentThreadPool, RunsTasksInQueueOrderAndReturnsResults) {
  // A single worker lets `order` be pushed to without a lock, and it makes run order equal queue
  // order.
  AgentThreadPool pool(1);
  std::vector<int> order;
  std::vector<std::future<int>> results;
  for (int i = 0; i < 50; ++i) {
    results.push_back(pool.enqueue([&order, i](int factor) {
      order.push_back(i);
      return i * factor;
    }, 3));
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(results[i].get(), i * 3);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(AgentThreadPool, DestructionRunsEveryQueuedTask) {
  std::atomic<int> done{0};
  {
    AgentThreadPool pool(2);
    for (int i = 0; i < 100; ++i) {
      pool.enqueue([&done] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        done.fetch_add(1);
      });  // futures dropped on purpose
    }
  }
  EXPECT_EQ(done.load(), 100);
}

TEST(AgentThreadPool, ExceptionsReachTheFuture) {
  AgentThreadPool pool(2);
  auto f = pool.enqueue([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(f.get(), std::runtime_error);
  EXPECT_EQ(pool.enqueue([] { return 5; }).get(), 5);  // the worker survived
}

TEST(AgentThreadPool, WorkersRunConcurrently) {
  AgentThreadPool pool(4);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::vector<std::future<void>> fs;
  for (int i = 0; i < 4; ++i) {
    fs.push_back(pool.enqueue([&] {
      int now = ++running;
      int seen = peak.load();
      // Raises `peak` to `now` by compare-and-swap. A failed exchange reloads `seen`, so the loop
      // stops once `peak` is at least `now`.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      --running;
    }));
  }
  for (auto& f : fs) f.get();
  // The 50 ms sleep keeps each task running long enough to overlap others. Only two tasks need to
  // overlap, not all four.
  EXPECT_GE(peak.load(), 2);
}

}  // namespace
