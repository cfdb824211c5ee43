// A value and the mutex that guards it, in one object: readers get copies,
// writers replace the value, or change it in place under the lock. The
// service layers' state objects hold their shared settings, selections and
// hooks this way (models_state.h, ingest_state.h).
//
// Thread safety: every member may be called from any thread. The function
// given to `with` runs under the lock: it must be short and must not reach
// the same object again.
#pragma once

#include <mutex>
#include <utility>

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `change(value)` under the lock and returns what it returns (by
  // value: nothing of the guarded value leaves the lock).
  template <class Change>
  auto with(Change&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<Change>(change)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};
