/*
 * Reads the five pacing settings through `lookup` into the process's ProviderCallSettings, each
 * variable independently of the others.
 */
#include "agent/provider_settings.h"

#include <optional>

#include "agent/agent_state.h"
#include "base/env_number.h"
#include "base/logging.h"

// Returns a reference into the agent's state, so writes through it change what every later reader
// sees.
ProviderCallSettings& provider_call_settings() { return agent_state().provider_call_settings; }

namespace {

void read_setting(const std::function<const char*(const char*)>& lookup, const char* name, int low, int high,
                  int& value) {
  const char* text = lookup(name);
  // An unset variable keeps the default silently. An unparsable or out-of-range value keeps it
  // with a warning; ranges are inclusive, so LUMENFOLD_PROVIDER_ATTEMPTS=0 is refused.
  if (!text) return;
  const std::optional<int32_t> number = parse_env_int32(text);
  if (!number || *number < low || *number > high) {
    log_warn("{} must be a number from {} to {}; keeping {}", name, low, high, value);
    return;
  }
  value = *number;
  log_info("{} = {}", name, value);
}

}  // namespace

void read_provider_call_settings(const std::function<const char*(const char*)>& lookup) {
  ProviderCallSettings& settings = provider_call_settings();
  read_setting(lookup, "LUMENFOLD_PROVIDER_CONCURRENCY", 1, 64, settings.concurrency);
  read_setting(lookup, "LUMENFOLD_PROVIDER_TIMEOUT", 1, 3600, settings.timeout_seconds);
  read_setting(lookup, "LUMENFOLD_PROVIDER_ATTEMPTS", 1, 10, settings.attempts);
  read_setting(lookup, "LUMENFOLD_PROVIDER_BACKOFF_MS", 0, 600000, settings.backoff_ms);
  read_setting(lookup, "LUMENFOLD_PROVIDER_MAX_WAIT_MS", 0, 600000, settings.max_wait_ms);
}
