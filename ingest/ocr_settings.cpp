/*
 * Turns raw environment values into OCR options, with null standing for an unset variable and
 * defaults filling every gap. The two user settings have their own functions so that start-up and
 * the worker apply the same rules, and worker_ocr_options_from_env adds the cache folder and
 * progress descriptor.
 */
#include "ingest/ocr_settings.h"

#include <cctype>
#include <optional>

#include "base/ascii_text.h"
#include "base/env_number.h"
#include "ingest/page_recognizer.h"

bool ocr_enabled_from_env(const char* value) {
  if (value == nullptr) return true;
  // Lowercased first, so "OFF" and "No" also turn recognition off; any other value leaves it on.
  const std::string text = ascii_lower(value);
  return !(text == "0" || text == "false" || text == "off" || text == "no");
}

std::string ocr_languages_from_env(const char* value) {
  if (value == nullptr || !is_valid_ocr_languages(value)) return "eng";
  return value;
}

WorkerOcrOptions worker_ocr_options_from_env(const char* enabled, const char* languages, const char* cache_dir,
                                             const char* progress_fd) {
  WorkerOcrOptions options;
  options.enabled = ocr_enabled_from_env(enabled);
  options.languages = ocr_languages_from_env(languages);
  options.cache_dir = cache_dir != nullptr ? cache_dir : "";
  const std::optional<int32_t> fd = parse_env_int32(progress_fd);
  // Descriptors 0 to 2 are the standard streams; "2" or a value that does not parse gives -1.
  options.progress_fd = fd && *fd >= 3 ? *fd : -1;
  return options;
}
