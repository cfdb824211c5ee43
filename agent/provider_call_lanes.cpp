/*
 * Runs provider calls on per-provider pools of detached worker threads. `submit_provider_call`
 * reaches `ProviderLanes::submit`, which finds or creates the provider's lane under the map's
 * mutex and then hands the call to `ProviderLane::submit` outside that lock. Each worker takes the
 * front task turn, runs one call of it without holding the lane's mutex, and puts the turn back at
 * the end while calls remain. Lanes are never freed because their workers keep `this`.
 */
#include "agent/provider_call_lanes.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/agent_state.h"
#include "base/logging.h"

// One provider's lane: its queue of task turns and its workers.
class ProviderLane {
 public:
  explicit ProviderLane(std::string provider, int concurrency) : provider_(std::move(provider)) {
    // A `concurrency` of zero or below still starts one worker. Each worker captures `this`, which
    // is why the lane must outlive its owner.
    for (int i = 0; i < std::max(1, concurrency); ++i) std::thread([this] { work(); }).detach();
  }

  void submit(int64_t task_key, std::function<void()> call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A task that already has calls waiting keeps its place in the rotation. Otherwise it joins
      // at the back. Example: turns [A with three calls], then B is submitted: [A, B]. A worker
      // runs A's first call and the turns become [B, A].
      auto turn = std::find_if(turns_.begin(), turns_.end(), [&](const Turn& t) { return t.first == task_key; });
      if (turn == turns_.end()) {
        turns_.emplace_back(task_key, std::deque<std::function<void()>>());
        turn = std::prev(turns_.end());
      }
      turn->second.push_back(std::move(call));
    }
    ready_.notify_one();
  }

 private:
  using Turn = std::pair<int64_t, std::deque<std::function<void()>>>;

  void work() {
    for (;;) {
      std::function<void()> call;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !turns_.empty(); });
        Turn turn = std::move(turns_.front());
        turns_.pop_front();
        call = std::move(turn.second.front());
        turn.second.pop_front();
        // When a task's last call is taken, its turn is dropped. A later submit for that task
        // starts a new turn at the back.
        if (!turn.second.empty()) turns_.push_back(std::move(turn));
      }
      try {
        call();
      } catch (const std::exception& e) {
        // The worker goes on to the next call afterwards. The call's own outcome reporting is
        // skipped.
        log_error("a {} call ended with an exception: {}", provider_, e.what());
      }
    }
  }

  const std::string provider_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Turn> turns_;  // guarded by mutex_: tasks with calls waiting, next turn first
};

ProviderLanes::ProviderLanes() = default;

ProviderLanes::~ProviderLanes() {
  // The lanes' detached workers use them until the process is gone.
  std::lock_guard<std::mutex> lock(mutex_);
  // Releasing leaks each lane on purpose. The map then destroys only null pointers, and the
  // workers' `this` stays valid.
  for (auto& [provider, lane] : lanes_) static_cast<void>(lane.release());
}

void ProviderLanes::submit(const std::string& provider, int64_t task_key, std::function<void()> call,
                           int concurrency) {
  ProviderLane* lane = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first submit for a provider creates the lane and fixes its worker count. A later call's
    // `concurrency` is ignored.
    std::unique_ptr<ProviderLane>& slot = lanes_[provider];
    if (!slot) {
      slot = std::make_unique<ProviderLane>(provider, concurrency);
      log_info("provider lane \"{}\" with {} workers", provider, std::max(1, concurrency));
    }
    lane = slot.get();
  }
  // The pointer stays valid after unlocking because lanes are never erased or destroyed.
  lane->submit(task_key, std::move(call));
}

void submit_provider_call(const std::string& provider, int64_t task_key, std::function<void()> call,
                          int concurrency) {
  agent_state().provider_lanes.submit(provider, task_key, std::move(call), concurrency);
}
