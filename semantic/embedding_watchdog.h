// Keeps the embedding server running: starts the server program, and when
// it exits (crash, kill, out of memory) starts it again after a pause that
// doubles with each quick failure (1 s up to 60 s; back to 1 s once a run
// lasted a minute). A server found listening on the port that the service
// did not start (left over from an earlier run) is used as it is and
// watched; when it stops listening the service starts its own.
//
// `is_embedding_server_ok` follows the server: false while it is down,
// true once it listens again; then the "/add" batches that waited for it
// are stored.
//
// Thread safety: start once (later calls do nothing); the watch runs on a
// thread of its own and ends at shutdown, stopping the server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

void start_embedding_watchdog();

// Pause before the next start after `failures` quick exits in a row.
std::chrono::seconds embedding_restart_pause(int failures);

// The watch itself, owned by the semantic state. Thread safety: `start` may
// be called from any thread (once matters); the watch runs on its own
// thread; `stop` runs from the shutdown hook.
class EmbeddingWatchdog {
 public:
  void start();

 private:
  void watch();
  // Starts the server program unless stopping; its pid.
  std::optional<pid_t> start_server();
  int watch_server(pid_t pid);
  // Sleeps for `pause` unless the service stops first; false when stopping.
  bool pause_unless_stopping(std::chrono::milliseconds pause);
  bool is_stopping();
  void stop();

  std::once_flag started_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_:
  bool stopping_ = false;
  pid_t running_pid_ = -1;
};
