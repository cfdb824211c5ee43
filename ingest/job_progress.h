// How far the running documents job is: files found, files finished
// (indexed, skipped as indexed before, or failed), pages added and scanned
// pages recognised and left, and a
// progress line in the service log at most every 5 seconds.
//
// One documents job runs at a time, so there is one record
// (JobProgressRecord, held by the layer's state object). Thread safety:
// every function may be called from any thread (the record's mutex).
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <mutex>

struct JobProgress {
  bool running = false;  // between begin_job_progress and end_job_progress
  int64_t done = 0;      // files finished
  int64_t total = 0;     // files found by the job's scan
  int64_t pages = 0;     // pages added
  int64_t ocr_done = 0;  // scanned pages recognised (or failed) so far
  int64_t ocr_left = 0;  // scanned pages found and not yet recognised
};

// The counts of the documents job and when it started and last logged.
// Thread safety: every member may be called from any thread.
class JobProgressRecord {
 public:
  void begin(size_t total);
  void files_done(size_t files, int64_t pages);
  void ocr_pages_found(int64_t pages);
  void ocr_page_done();
  void forget_ocr_pages(int64_t pages);
  void end();
  JobProgress snapshot() const;

 private:
  using Clock = std::chrono::steady_clock;
  // Called with mutex_ held.
  void log_progress(const char* what, Clock::time_point now);

  mutable std::mutex mutex_;
  JobProgress progress_;           // guarded by mutex_
  Clock::time_point started_;      // guarded by mutex_
  Clock::time_point last_logged_;  // guarded by mutex_
};

// A job over `total` files starts: the counts restart from 0.
void begin_job_progress(size_t total);
// `files` more files are finished, having added `pages` pages; logs a
// progress line when the last one is 5 seconds old or more.
void note_files_done(size_t files, int64_t pages);
// Scanned pages: `pages` more found to recognise; one recognised (or
// failed); `pages` found that will not be recognised after all (their
// worker ended).
void note_ocr_pages_found(int64_t pages);
void note_ocr_page_done();
void forget_ocr_pages(int64_t pages);
// The job has ended: logs the final line; the counts stay readable.
void end_job_progress();
// The counts of the running job, or of the last one when none runs.
JobProgress job_progress();
