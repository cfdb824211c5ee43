// A reader/writer mutex that lets a waiting writer in before readers that
// come after it. glibc's rwlock prefers readers: a steady stream of searches
// would keep an add waiting for as long as the stream lasts.
//
// Thread safety: meets the SharedMutex requirements (use with
// std::unique_lock and std::shared_lock).
#pragma once

#include <mutex>
#include <shared_mutex>

class FairSharedMutex {
 public:
  void lock() {
    // Holding the turnstile while waiting stops new readers; it is let go
    // once the writer is in, and readers then queue on the rwlock.
    std::lock_guard<std::mutex> turn(turnstile_);
    rw_.lock();
  }
  void unlock() { rw_.unlock(); }
  void lock_shared() {
    { std::lock_guard<std::mutex> turn(turnstile_); }
    rw_.lock_shared();
  }
  void unlock_shared() { rw_.unlock_shared(); }

 private:
  std::mutex turnstile_;
  std::shared_mutex rw_;
};
