#include "models/llm_server_process.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/logging.h"
#include "base/platform.h"
#include "base/shutdown.h"
#include "models/model_paths.h"

namespace {

// How long a stopped server may take to exit before the next one starts.
constexpr std::chrono::milliseconds kExitWait{5000};

// The server program's path as the kernel reports a running program's
// executable: absolute, with symbolic links resolved.
std::string server_program_real_path() {
  std::error_code error;
  std::filesystem::path real = std::filesystem::weakly_canonical(llm_server_executable(), error);
  return error ? llm_server_executable() : real.string();
}

}  // namespace

std::optional<pid_t> LlmServerProcess::restart(const std::vector<std::string>& argv, const std::string& output_file) {
  // The server is ours: it does not outlive an orderly shutdown.
  std::call_once(shutdown_hook_added_, [this] { add_shutdown_hook("local LLM server", [this] { stop(); }); });
  std::lock_guard<std::mutex> lock(mutex_);
  stop_locked();
  std::optional<pid_t> started = start_detached_process(argv, output_file);
  pid_ = started ? *started : -1;
  return started;
}

void LlmServerProcess::exited(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ == pid) pid_ = -1;
}

void LlmServerProcess::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_locked();
}

bool LlmServerProcess::running() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ > 0) return true;
  }
  return !processes_with_executable(server_program_real_path()).empty();
}

void LlmServerProcess::stop_locked() {
  if (pid_ > 0) {
    log_info("stopping local LLM server pid {}", pid_);
    kill_and_wait_for_exit(pid_, kExitWait);
    pid_ = -1;
  }
  for (pid_t pid : processes_with_executable(server_program_real_path())) {
    log_info("stopping local LLM server pid {} (not started by this service run)", pid);
    kill_and_wait_for_exit(pid, kExitWait);
  }
}
