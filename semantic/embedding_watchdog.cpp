/*
 * Keeps the embedding server alive from one detached thread. `watch` loops: a server already
 * listening on the port is used as it is; otherwise `start_server` launches the program and
 * `watch_server` polls it until it exits, after which the loop pauses for
 * `embedding_restart_pause` and tries again. `mark_up` raises the semantic state's flag and
 * releases waiting add batches, and the flag is lowered after every run. `stop`, run by the
 * shutdown hook, sets `stopping_` under `mutex_`, sends SIGTERM to the recorded pid and wakes any
 * pause, so no new launch follows it.
 */
#include "semantic/embedding_watchdog.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "base/platform.h"
#include "base/settings.h"
#include "base/shutdown.h"
#include "semantic/add_batches.h"
#include "semantic/embedding_service.h"
#include "semantic/semantic_state.h"

namespace {

// Poll interval while a started server is not yet listening; once it listens the loop sleeps four
// times this (200 ms).
constexpr auto kPoll = std::chrono::milliseconds(50);
// How often a server the service did not start is checked again while it keeps listening.
constexpr auto kForeignServerPoll = std::chrono::seconds(1);
// A run at least this long counts as healthy: the pause starts again at 1 s.
constexpr auto kHealthyRun = std::chrono::seconds(60);
// A started server that does not listen within this time is stopped and
// started again.
constexpr auto kListenDeadline = std::chrono::seconds(30);
// Cap on the restart pause: at six failures `1 << 6` is 64 s, which this cuts to 60 s.
constexpr int kMaxPauseSeconds = 60;

// Called on every listening check, so while a foreign server lasts it runs once per
// `kForeignServerPoll`, not just once.
void mark_up() {
  semantic_state().is_embedding_server_ok = true;
  resume_waiting_add_batches();
}

}  // namespace

// The program gets the model file, the tokenizer file and the port as three separate arguments.
// The check of `stopping_` and the recording of the pid share `mutex_` with `stop`, so a stop
// either prevents the launch or finds the pid to signal.
std::optional<pid_t> EmbeddingWatchdog::start_server() {
  const std::string dir = embedding_dir();
  const std::vector<std::string> argv = {dir + "/" + kEmbeddingServerProgram, dir + "/" + kEmbeddingModelFile,
                                         dir + "/" + kEmbeddingTokenizerFile,
                                         std::to_string(embedding_server_port)};
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return std::nullopt;
  std::optional<ChildProcess> child = start_child_process(argv, false, false);
  if (!child) return std::nullopt;
  running_pid_ = child->pid;
  return child->pid;
}

// Waits for the server to exit, marking it up once it listens; its exit
// status. A server that never listens is stopped.
int EmbeddingWatchdog::watch_server(pid_t pid) {
  const auto started = std::chrono::steady_clock::now();
  bool up = false;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A normal exit gives its exit code; a signal gives 128 plus its number, e.g. 137 after the
    // SIGKILL below.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A failing waitpid ends the watch of this run with -1.
    if (done < 0) return -1;
    if (!up && tcp_port_listening(embedding_server_port) == 0) {
      up = true;
      log_info("embedding server listening (pid {}, port {})", pid, embedding_server_port);
      mark_up();
    }
    // After the deadline the kill is repeated on every poll until waitpid reaps the process.
    if (!up && std::chrono::steady_clock::now() - started > kListenDeadline) {
      log_warn("embedding server (pid {}) does not listen on port {}: stopping it", pid, embedding_server_port);
      ::kill(pid, SIGKILL);
    }
    // Once up, only an exit matters: look less often.
    std::this_thread::sleep_for(up ? kPoll * 4 : kPoll);
  }
}

// `quick_failures` counts consecutive runs shorter than `kHealthyRun` and picks the next pause.
void EmbeddingWatchdog::watch() {
  name_current_thread("lf-embed-watch");
  int quick_failures = 0;
  while (!is_stopping()) {
    if (tcp_port_listening(embedding_server_port) == 0) {
      // Someone else's server (an earlier run's): use it while it lasts.
      mark_up();
      if (!pause_unless_stopping(kForeignServerPoll)) break;
      continue;
    }
    // The timer also covers a launch that fails at once, which counts as a quick failure.
    const auto started = std::chrono::steady_clock::now();
    std::optional<pid_t> pid = start_server();
    int status = -1;
    if (pid) {
      log_info("embedding server started (pid {}, port {})", *pid, embedding_server_port);
      status = watch_server(*pid);
      // Cleared under the lock after the child is reaped, so a later `stop` does not signal a pid
      // that is no longer this server's.
      std::lock_guard<std::mutex> lock(mutex_);
      running_pid_ = -1;
    } else if (!is_stopping()) {
      log_info("start llm failed");
    }
    // Lowered after every run, and after a failed launch as well, until the next run listens
    // again.
    semantic_state().is_embedding_server_ok = false;
    if (is_stopping()) break;
    // A run of, say, 90 s resets the count, so the next pause is 1 s.
    if (std::chrono::steady_clock::now() - started >= kHealthyRun) quick_failures = 0;
    // The post-increment gives pauses of 1, 2, 4, 8, 16, 32, then 60 s for every later quick
    // failure.
    const std::chrono::seconds pause = embedding_restart_pause(quick_failures++);
    log_warn("embedding server ended (status {}): starting it again in {} s", status, pause.count());
    if (!pause_unless_stopping(pause)) break;
  }
}

bool EmbeddingWatchdog::pause_unless_stopping(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate guards against spurious wakeups; `wait_for` returns true only when `stopping_`
  // is set, which this turns into false.
  return !wake_.wait_for(lock, pause, [this] { return stopping_; });
}

bool EmbeddingWatchdog::is_stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void EmbeddingWatchdog::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  // SIGTERM ends the watched server; `watch_server` then reaps it, and `watch` leaves its loop at
  // the next `is_stopping` check.
  if (running_pid_ > 0) ::kill(running_pid_, SIGTERM);
  wake_.notify_all();
}

void EmbeddingWatchdog::start() {
  // Later calls do nothing. The detached thread and the hook both capture `this`, so the watchdog
  // must stay alive as long as the process runs.
  std::call_once(started_, [this] {
    add_shutdown_hook("embedding server", [this] { stop(); });
    std::thread([this] { watch(); }).detach();
  });
}

// Example: 0 failures gives 1 s, 3 gives 8 s, 6 or more gives 60 s, and a negative count is
// clamped to 1 s.
std::chrono::seconds embedding_restart_pause(int failures) {
  const int shift = std::clamp(failures, 0, 6);
  return std::chrono::seconds(std::min(kMaxPauseSeconds, 1 << shift));
}

void start_embedding_watchdog() { semantic_state().embedding_watchdog().start(); }
