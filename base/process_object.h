// One process-wide object of type T: built and owned by the service's
// start-up (app/service_runtime.h), which installs it before any thread that
// uses it starts, and reached by the code of its layer through `get()`.
//
// Programs without the service's start-up (unit tests, benches, tools) get
// an instance built on first use instead, so a layer's functions work the
// same there.
//
// Thread safety: `get()` may be called from any thread; installing and
// removing happen on the main thread while no other thread uses T.
// Lifetime: the installed object outlives every use (the service leaves
// the process without destroying it).
#pragma once

#include <atomic>

template <class T>
class ProcessObject {
 public:
  static T& get() {
    if (T* object = installed_.load(std::memory_order_acquire)) return *object;
    static T built_on_first_use;
    return built_on_first_use;
  }

  // Installs `object` as the process's T for its own lifetime.
  class Installation {
   public:
    explicit Installation(T& object) { installed_.store(&object, std::memory_order_release); }
    ~Installation() { installed_.store(nullptr, std::memory_order_release); }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;
  };

 private:
  static inline std::atomic<T*> installed_{nullptr};
};
