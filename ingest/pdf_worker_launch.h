// Starting one PDF worker process: this executable (or LUMENFOLD_PDF_WORKER)
// with "--pdf-worker", its standard input and output on pipes to this
// process, a third pipe on descriptor 3 for recognition progress, and the
// recognition settings in its environment (started by start_child_process,
// base/platform.h, which also keeps the service's access token from it).
//
// Thread safety: may be called from any thread. Every descriptor is created
// close-on-exec, so children started by other threads at the same moment
// inherit none of them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "ingest/ocr_settings.h"

struct LaunchedWorker {
  pid_t pid = -1;
  int request_fd = -1;   // write end: the worker's standard input
  int reply_fd = -1;     // read end: the worker's standard output
  int progress_fd = -1;  // read end: the worker's descriptor 3
};

// The descriptor number the progress pipe has in the worker.
constexpr int kWorkerProgressFd = 3;

// nullopt when the pipes or the process cannot be created. The worker's
// environment is pdf_worker_environment of child_environment(). `ocr.progress_fd`
// is ignored: the worker gets kWorkerProgressFd.
std::optional<LaunchedWorker> launch_pdf_worker(const std::string& program, const WorkerOcrOptions& ocr);

// The environment a worker starts with: `current` ("NAME=value" entries)
// without the recognition variables, then LUMENFOLD_OCR, LUMENFOLD_OCR_LANGUAGES,
// LUMENFOLD_OCR_CACHE and LUMENFOLD_OCR_PROGRESS_FD from `ocr` (and the
// descriptor), and OMP_THREAD_LIMIT=1 unless `current` sets it: a worker
// recognises on one core, as it parses.
std::vector<std::string> pdf_worker_environment(const std::vector<std::string>& current, const WorkerOcrOptions& ocr,
                                                int progress_fd);
