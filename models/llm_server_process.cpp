#include "models/llm_server_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/logging.h"
#include "base/platform.h"
#include "base/shutdown.h"
#include "models/model_paths.h"

namespace {

constexpr int kExitWaitMilliseconds = 5000;

// Waits until the process behind `pidfd` has exited (the descriptor becomes
// readable then), at most `milliseconds`.
void wait_readable(int pidfd, int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  pollfd watched{pidfd, POLLIN, 0};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || ::poll(&watched, 1, static_cast<int>(left)) >= 0 || errno != EINTR) return;
  }
}

// Sends SIGKILL and waits (at most 5 s) until the process has exited, so
// that its port is free for the next server. The wait is on the process's
// pidfd, opened before the signal so that it names this very process; on a
// kernel without pidfds it looks every 20 ms. Our own child is reaped by the
// worker that waits for it in start_llm_server.
void kill_and_wait(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (::kill(pid, SIGKILL) == 0) {
    if (pidfd >= 0) {
      wait_readable(pidfd, kExitWaitMilliseconds);
    } else {
      for (int i = 0; i < kExitWaitMilliseconds / 20 && process_running(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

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
    kill_and_wait(pid_);
    pid_ = -1;
  }
  for (pid_t pid : processes_with_executable(server_program_real_path())) {
    log_info("stopping local LLM server pid {} (not started by this service run)", pid);
    kill_and_wait(pid);
  }
}
