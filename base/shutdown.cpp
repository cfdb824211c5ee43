/*
 * Keeps named shutdown hooks in a mutex-guarded list and runs them once, in order. A stop signal
 * only posts a semaphore, and a detached watcher thread then calls the given callback.
 */
#include "base/shutdown.h"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logging.h"

namespace {

struct Hook {
  std::string name;
  std::function<void()> run;
};

std::mutex hooks_mutex;
std::vector<Hook> hooks;  // guarded by hooks_mutex
bool hooks_ran = false;   // guarded by hooks_mutex

// The signal handler may only do async-signal-safe work: it posts this
// semaphore, and the watcher thread does the rest.
sem_t signal_semaphore;

void on_stop_signal(int) { sem_post(&signal_semaphore); }

}  // namespace

void add_shutdown_hook(std::string name, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  hooks.push_back({std::move(name), std::move(hook)});
}

void run_shutdown_hooks() {
  std::vector<Hook> to_run;
  {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    // The flag makes every later call return at once. The hooks run on a copy, outside the lock,
    // so a hook can call add_shutdown_hook without deadlock, though hooks added then never run.
    if (hooks_ran) return;
    hooks_ran = true;
    to_run = hooks;
  }
  for (const auto& hook : to_run) {
    try {
      hook.run();
    } catch (const std::exception& e) {
      log_error("shutdown step {} failed: {}", hook.name, e.what());
    }
  }
}

void install_shutdown_signals(std::function<void()> on_signal) {
  ::signal(SIGPIPE, SIG_IGN);
  sem_init(&signal_semaphore, 0, 0);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::thread([on_signal = std::move(on_signal)] {
    // Waits again only when a signal interrupts the wait; the thread then calls on_signal a single
    // time and ends, so later signals just raise the semaphore count.
    while (sem_wait(&signal_semaphore) != 0 && errno == EINTR) {
    }
    on_signal();
  }).detach();
}
