/*
 * Turns environment variable text into process settings and installs them process-wide.
 * read_environment_settings passes each variable's text to its *_from_env rule and returns a plain
 * struct, so nothing changes until apply_environment_settings copies it into the globals. Applying
 * also builds the indexes' options, with a callback that sends the index engine's lines to the
 * service log and a fixed flush interval.
 */
#include "app/environment.h"

#include <cstdlib>
#include <limits>
#include <optional>

#include "base/env_number.h"
#include "base/logging.h"
#include "base/platform.h"
#include "base/settings.h"
#include "ingest/ocr_settings.h"
#include "text_search/inverted_index.h"

namespace {

// The priority index_nice_from_env gives when the variable holds no number.
constexpr int32_t kDefaultIndexNice = 10;

// The index engine's lines keep their levels in the service log.
void log_index_line(IndexLogLevel level, const std::string& line) {
  switch (level) {
    case IndexLogLevel::kInfo: log_info("{}", line); break;
    case IndexLogLevel::kWarning: log_warn("{}", line); break;
    case IndexLogLevel::kError: log_error("{}", line); break;
  }
}

}  // namespace

std::string pdf_worker_path_from_env(const char* value) {
  // Any set value wins, even an empty one; only an empty executable_path result selects the
  // relative name.
  if (value != nullptr) return value;
  std::string self = executable_path();
  return self.empty() ? "./lumenfold-agent-icu" : self;
}

int32_t port_from_env(const char* value, int32_t fallback) {
  const std::optional<int32_t> parsed = parse_env_int32(value);
  // For example "0" or "70000" give the fallback, while "8081" gives 8081.
  if (!parsed || *parsed < 1 || *parsed > 65535) return fallback;
  return *parsed;
}

int32_t indexing_workers_from_env(const char* value) {
  const std::optional<int32_t> parsed = parse_env_int32(value);
  if (!parsed) return 0;
  // An explicit "0" or "-3" gives 1, so only an unset or non-numeric value keeps 0, which means
  // automatic.
  return *parsed < 2 ? 1 : *parsed;
}

int32_t index_nice_from_env(const char* value) {
  const std::optional<int32_t> parsed = parse_env_int32(value);
  if (!parsed) return kDefaultIndexNice;
  // For example "-5" gives 0 and "19" stays 19; there is no upper clamp here.
  return *parsed <= 0 ? 0 : *parsed;
}

int32_t realtime_search_ms_from_env(const char* value) {
  // Read as 64-bit so a large value is clamped instead of refused: "5000000000" gives 2147483647.
  const std::optional<int64_t> parsed = parse_env_number(value);
  // The default comes from a default IndexOptions, so it follows the engine's own default.
  if (!parsed) return IndexOptions{}.realtimeSealMs;
  if (*parsed <= 0) return 0;
  return *parsed > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                       : static_cast<int32_t>(*parsed);
}

size_t resident_budget_from_env(const char* value) {
  const std::optional<int64_t> parsed = parse_env_number(value, EnvNumberSuffix::kSize);
  // "1G" gives 1073741824; 0 is kept as 0, and only a negative or unreadable value falls back.
  if (!parsed || *parsed < 0) return IndexOptions{}.residentBudget;
  return static_cast<size_t>(*parsed);
}

EnvironmentSettings read_environment_settings() {
  EnvironmentSettings settings;
  settings.pdf_worker_path = pdf_worker_path_from_env(std::getenv("LUMENFOLD_PDF_WORKER"));
  settings.indexing_workers = indexing_workers_from_env(std::getenv("LUMENFOLD_INDEX_WORKERS"));
  settings.realtime_search_ms = realtime_search_ms_from_env(std::getenv("LUMENFOLD_REALTIME_SEARCH_MS"));
  settings.resident_budget = resident_budget_from_env(std::getenv("LUMENFOLD_RESIDENT_BUDGET"));
  settings.embedding_port = port_from_env(std::getenv("LUMENFOLD_EMBEDDING_PORT"), 9099);
  settings.local_llm_port = port_from_env(std::getenv("LUMENFOLD_LOCAL_LLM_PORT"), 8080);
  settings.ocr_enabled = ocr_enabled_from_env(std::getenv("LUMENFOLD_OCR"));
  settings.ocr_languages = ocr_languages_from_env(std::getenv("LUMENFOLD_OCR_LANGUAGES"));
  return settings;
}

void apply_environment_settings(const EnvironmentSettings& settings) {
  k_pdf_worker_path = settings.pdf_worker_path;
  k_indexing_workers = settings.indexing_workers;
  embedding_server_port = settings.embedding_port;
  local_llm_server_port = settings.local_llm_port;
  k_ocr_enabled = settings.ocr_enabled;
  k_ocr_languages = settings.ocr_languages;
  // A fresh IndexOptions, so every field not set below keeps the engine's default.
  IndexOptions options;
  options.realtimeSealMs = settings.realtime_search_ms;
  options.residentBudget = settings.resident_budget;
  options.log = log_index_line;
  // What the service adds reaches disk within about ten seconds, so a
  // killed process loses little.
  options.flushInterval = std::chrono::milliseconds(10000);
  // Moved in; the indexes are created later with these options, which is why this must run before
  // their first use.
  set_mydocs_index_options(std::move(options));
}
