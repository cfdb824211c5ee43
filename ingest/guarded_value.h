// A value that several threads read and replace, with the mutex that guards
// it: hooks that start-up connects while ingestion may already report, and
// records kept between jobs.
//
// Thread safety: every member may be called from any thread. `get` hands
// out a copy, so a caller never runs code (a hook) with the lock held.
#pragma once

#include <mutex>
#include <utility>

template <class T>
class GuardedValue {
 public:
  void set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }
  T get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};
