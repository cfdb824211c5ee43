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
  if (g_progress.ocr_done > 0 || g_progress.ocr_left > 0) {
    log_info("documents job {}: {}/{} files, {} pages, {:.1f} pages/s, {} scanned pages recognised, {} left", what,
             g_progress.done, g_progress.total, g_progress.pages, rate, g_progress.ocr_done, g_progress.ocr_left);
  } else {
    log_info("documents job {}: {}/{} files, {} pages, {:.1f} pages/s", what, g_progress.done, g_progress.total,
             g_progress.pages, rate);
  }
  g_last_logged = now;
}

}  // namespace

void begin_job_progress(size_t total) {
  std::lock_guard<std::mutex> lock(g_progress_mutex);
  g_progress = JobProgress{};
  g_progress.running = true;
  g_progress.total = static_cast<int64_t>(total);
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

void note_ocr_pages_found(int64_t pages) {
  std::lock_guard<std::mutex> lock(g_progress_mutex);
  g_progress.ocr_left += pages;
}

void note_ocr_page_done() {
  std::lock_guard<std::mutex> lock(g_progress_mutex);
  ++g_progress.ocr_done;
  if (g_progress.ocr_left > 0) --g_progress.ocr_left;
}

void forget_ocr_pages(int64_t pages) {
  std::lock_guard<std::mutex> lock(g_progress_mutex);
  g_progress.ocr_left = pages >= g_progress.ocr_left ? 0 : g_progress.ocr_left - pages;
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
