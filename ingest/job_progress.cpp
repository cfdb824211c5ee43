/*
 * Keeps a documents job's counts under one mutex and logs a progress line at most every
 * kLogInterval. begin resets the counts and the clock, files_done adds and may log, and end logs a
 * final line once; the free functions forward to the record in the ingest state.
 */
#include "ingest/job_progress.h"

#include "base/logging.h"
#include "ingest/ingest_state.h"

namespace {

constexpr auto kLogInterval = std::chrono::seconds(5);

}  // namespace

void JobProgressRecord::log_progress(const char* what, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - started_).count();
  // Pages per second since begin, 0 when no time has passed so there is no division by zero; for
  // example 600 pages after 120 seconds logs 5.0 pages/s.
  const double rate = seconds > 0 ? static_cast<double>(progress_.pages) / seconds : 0.0;
  // The recognition counts are shown only once the job has met scanned pages.
  if (progress_.ocr_done > 0 || progress_.ocr_left > 0) {
    log_info("documents job {}: {}/{} files, {} pages, {:.1f} pages/s, {} scanned pages recognised, {} left", what,
             progress_.done, progress_.total, progress_.pages, rate, progress_.ocr_done, progress_.ocr_left);
  } else {
    log_info("documents job {}: {}/{} files, {} pages, {:.1f} pages/s", what, progress_.done, progress_.total,
             progress_.pages, rate);
  }
  last_logged_ = now;
}

void JobProgressRecord::begin(size_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_ = JobProgress{};
  progress_.running = true;
  progress_.total = static_cast<int64_t>(total);
  started_ = Clock::now();
  last_logged_ = started_;
}

void JobProgressRecord::files_done(size_t files, int64_t pages) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_.done += static_cast<int64_t>(files);
  progress_.pages += pages;
  const Clock::time_point now = Clock::now();
  // Calls after end still add to the counts but log nothing.
  if (progress_.running && now - last_logged_ >= kLogInterval) log_progress("progress", now);
}

void JobProgressRecord::ocr_pages_found(int64_t pages) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_.ocr_left += pages;
}

void JobProgressRecord::ocr_page_done() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++progress_.ocr_done;
  // Clamped, so a page reported done that was never counted as found does not drive the count
  // below zero.
  if (progress_.ocr_left > 0) --progress_.ocr_left;
}

void JobProgressRecord::forget_ocr_pages(int64_t pages) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Subtracts without going below 0: forgetting 7 pages with 5 left leaves 0.
  progress_.ocr_left = pages >= progress_.ocr_left ? 0 : progress_.ocr_left - pages;
}

void JobProgressRecord::end() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second end, or one without begin, logs nothing.
  if (!progress_.running) return;
  log_progress("done", Clock::now());
  progress_.running = false;
}

JobProgress JobProgressRecord::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

void begin_job_progress(size_t total) { ingest_state().job_progress.begin(total); }
void note_files_done(size_t files, int64_t pages) { ingest_state().job_progress.files_done(files, pages); }
void note_ocr_pages_found(int64_t pages) { ingest_state().job_progress.ocr_pages_found(pages); }
void note_ocr_page_done() { ingest_state().job_progress.ocr_page_done(); }
void forget_ocr_pages(int64_t pages) { ingest_state().job_progress.forget_ocr_pages(pages); }
void end_job_progress() { ingest_state().job_progress.end(); }
JobProgress job_progress() { return ingest_state().job_progress.snapshot(); }
