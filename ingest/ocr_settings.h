// Settings of the recognition of scanned pages: `k_ocr_enabled` and
// `k_ocr_languages` (base/settings.h, with the service's other settings),
// set once by start-up (app/environment.h reads LUMENFOLD_OCR and
// LUMENFOLD_OCR_LANGUAGES) before any documents job runs, read-only
// afterwards; the defaults stand until then. The PDF stage hands them to its
// worker processes.
#pragma once

#include <string>

#include "base/settings.h"

// What a PDF worker process is told by the stage that starts it, through
// its environment: whether to recognise scanned pages, in which languages,
// where the recognised texts are cached ("" for nowhere) and on which
// descriptor it reports recognition progress (-1 for none).
struct WorkerOcrOptions {
  bool enabled = true;
  std::string languages = "eng";
  std::string cache_dir;
  int progress_fd = -1;
};

// The worker's options from its environment variables (null when unset):
// LUMENFOLD_OCR ("0", "false", "off" or "no" turn recognition off),
// LUMENFOLD_OCR_LANGUAGES (a malformed value gives "eng"),
// LUMENFOLD_OCR_CACHE, LUMENFOLD_OCR_PROGRESS_FD (a descriptor number >= 3).
WorkerOcrOptions worker_ocr_options_from_env(const char* enabled, const char* languages, const char* cache_dir,
                                             const char* progress_fd);

// The rules of the two user settings, shared by start-up and the worker.
bool ocr_enabled_from_env(const char* value);
std::string ocr_languages_from_env(const char* value);
