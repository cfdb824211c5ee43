/*
 * Starts one PDF worker child process. pdf_worker_environment rebuilds the inherited environment,
 * removing the recognition variables and appending fresh ones from the options; launch_pdf_worker
 * passes that environment to start_child_process and copies the child's pid and pipe ends into a
 * LaunchedWorker.
 */
#include "ingest/pdf_worker_launch.h"

#include "base/platform.h"

namespace {

bool has_name(const std::string& entry, const char* name) {
  // The "=" keeps "LUMENFOLD_OCR" from matching "LUMENFOLD_OCR_LANGUAGES=fra" entries.
  return entry.starts_with(std::string(name) + "=");
}

}  // namespace

std::vector<std::string> pdf_worker_environment(const std::vector<std::string>& current, const WorkerOcrOptions& ocr,
                                                int progress_fd) {
  static const char* const kOwn[] = {"LUMENFOLD_OCR", "LUMENFOLD_OCR_LANGUAGES", "LUMENFOLD_OCR_CACHE",
                                     "LUMENFOLD_OCR_PROGRESS_FD"};
  std::vector<std::string> out;
  bool thread_limit_set = false;
  for (const std::string& entry : current) {
    bool own = false;
    for (const char* name : kOwn) own = own || has_name(entry, name);
    // Inherited recognition variables are dropped, so the values appended below are the only ones
    // the worker sees.
    if (own) continue;
    thread_limit_set = thread_limit_set || has_name(entry, "OMP_THREAD_LIMIT");
    out.push_back(entry);
  }
  out.push_back(std::string("LUMENFOLD_OCR=") + (ocr.enabled ? "1" : "0"));
  out.push_back("LUMENFOLD_OCR_LANGUAGES=" + ocr.languages);
  out.push_back("LUMENFOLD_OCR_CACHE=" + ocr.cache_dir);
  if (progress_fd >= 0) out.push_back("LUMENFOLD_OCR_PROGRESS_FD=" + std::to_string(progress_fd));
  // An inherited OMP_THREAD_LIMIT is kept.
  if (!thread_limit_set) out.push_back("OMP_THREAD_LIMIT=1");
  return out;
}

std::optional<LaunchedWorker> launch_pdf_worker(const std::string& program, const WorkerOcrOptions& ocr) {
  ChildOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.output_fds = {kWorkerProgressFd};
  options.environment = pdf_worker_environment(child_environment(), ocr, kWorkerProgressFd);
  std::optional<ChildProcess> child = start_child_process({program, "--pdf-worker"}, options);
  if (!child) return std::nullopt;
  // output_fds holds only kWorkerProgressFd's pipe, requested above, so front() is the progress
  // read end.
  return LaunchedWorker{child->pid, child->stdin_fd, child->stdout_fd, child->output_fds.front()};
}
