#include "ingest/job_progress.h"

#include <chrono>
#include <mutex>

#include "base/logging.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLogInterval = std::chrono::seconds(5);

std::mutex g_progress_mutex;
JobProgress g_progress;
Clock::time_point g_started;
Clock::time_point g_last_logged;

// Called with g_progress_mutex held.
void log_progress(const char* what, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - g_started).count();
  const double rate = seconds > 0 ? static_cast<double>(g_progress.pages) / seconds : 0.0;
  log_info("documents job {}: {}/{} files, {} pages, {:.1f} pages/s", what, g_progress.done, g_progress.total,
           g_progress.pages, rate);
  g_last_logged = now;
}

}  // namespace

void begin_job_progress(size_t total) {
  std::lock_guard<std::mutex> lock(g_progress_mutex);
  g_progress = JobProgress{true, 0, static_cast<int64_t>(total), 0};
  g_started = Clock::now();
  g_last_logged = g_started;
}

void note_files_done(size_t files, int64_t pages) {
  std::lock_guard<std::mutex> lock(g_progress_mutex);
  g_progress.done += static_cast<int64_t>(files);
  g_progress.pages += pages;
  const Clock::time_point now = Clock::now();
  if (g_progress.running && now - g_last_logged >= kLogInterval) log_progress("progress", now);
}

void end_job_progress() {
  std::lock_guard<std::mutex> lock(g_progress_mutex);
  if (!g_progress.running) return;
  log_progress("done", Clock::now());
  g_progress.running = false;
}

JobProgress job_progress() {
  std::lock_guard<std::mutex> lock(g_progress_mutex);
  return g_progress;
}
