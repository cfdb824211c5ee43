// The one local LLM server process the service runs: the process id of the
// server it started, and the processes of our server program left from an
// earlier run (found by their executable path, never by name).
//
// Thread safety: any thread may call any member; one mutex serialises starts
// and stops and guards the process id. ModelsState owns the one instance;
// code outside the server's module goes through models/llm_server.h.
// Lifetime: after its first start the instance is named by a shutdown hook
// (base/shutdown.h), so it must outlive the hooks, as ModelsState's does.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

class LlmServerProcess {
 public:
  // Ends every running server, then starts `argv` detached with its output
  // appended to `output_file`. The new server's pid, or nullopt when it
  // cannot be started. The caller reaps the process and then calls `exited`.
  // The first start also makes an orderly shutdown of the service stop the
  // server.
  std::optional<pid_t> restart(const std::vector<std::string>& argv, const std::string& output_file);
  // The started server `pid` has been reaped: forget it unless a newer one
  // has taken its place.
  void exited(pid_t pid);
  // Ends the server we started and any process of our server program.
  void stop();
  // Whether a server of ours (started now or left from before) runs.
  bool running() const;

 private:
  void stop_locked();

  mutable std::mutex mutex_;  // guards pid_; held for a whole start or stop
  pid_t pid_ = -1;            // the server we started; -1 when none runs
  std::once_flag shutdown_hook_added_;
};
