// Settings the process reads from its environment, each with its rule, and
// their application at start-up: the PDF worker program and count, the
// options of the two process-wide full-text indexes (whose diagnostics go
// to the service log) and the PDF worker's priority. Every number goes
// through base/env_number.h; nothing is read before main.
//
// Errors: a value that is no number, or out of range, means the setting's
// default (below); nothing is thrown or logged here.
//
// Thread safety: `apply_environment_settings` runs once on the main thread
// before any background work starts and before either index is first used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct EnvironmentSettings {
  std::string pdf_worker_path;      // LUMENFOLD_PDF_WORKER
  int32_t indexing_workers = 0;     // LUMENFOLD_INDEX_WORKERS
  int32_t realtime_search_ms = 0;   // LUMENFOLD_REALTIME_SEARCH_MS
  size_t resident_budget = 0;       // LUMENFOLD_RESIDENT_BUDGET
  int32_t embedding_port = 9099;    // LUMENFOLD_EMBEDDING_PORT
  int32_t local_llm_port = 8080;    // LUMENFOLD_LOCAL_LLM_PORT
  bool ocr_enabled = true;          // LUMENFOLD_OCR (ingest/ocr_settings.h has the rule)
  std::string ocr_languages = "eng";  // LUMENFOLD_OCR_LANGUAGES
};

// Reads the variables above with the rules below.
EnvironmentSettings read_environment_settings();

// Sets `k_pdf_worker_path`, `k_indexing_workers`, the recognition of scanned
// pages (`k_ocr_enabled`, `k_ocr_languages`), the embedding and local
// LLM server ports and the options the
// process-wide indexes are created with (their log callback writes to the
// service log).
void apply_environment_settings(const EnvironmentSettings& settings);

// The rules; `value` is the variable's text, null when unset.
// LUMENFOLD_PDF_WORKER: the value when set, else this executable, else
// "./lumenfold-agent-icu".
std::string pdf_worker_path_from_env(const char* value);
// LUMENFOLD_EMBEDDING_PORT, LUMENFOLD_LOCAL_LLM_PORT: a number from 1 to
// 65535, else `fallback`.
int32_t port_from_env(const char* value, int32_t fallback);
// LUMENFOLD_INDEX_WORKERS: no number gives 0 (automatic), values below 2
// give 1, others themselves.
int32_t indexing_workers_from_env(const char* value);
// LUMENFOLD_INDEX_NICE: no number gives 10; 0 or below gives 0, which keeps
// the inherited priority.
int32_t index_nice_from_env(const char* value);
// LUMENFOLD_REALTIME_SEARCH_MS: no number gives 5000; 0 or below gives 0
// (realtime sealing off); values above int32 give int32's largest.
int32_t realtime_search_ms_from_env(const char* value);
// LUMENFOLD_RESIDENT_BUDGET: bytes, with K/M/G suffixes; no number or a
// negative one gives 734003200 (700 MiB).
size_t resident_budget_from_env(const char* value);
