// When a refused provider call is tried again: which HTTP statuses are
// worth another try, how a Retry-After header is read, and the back-off
// wait (exponential with full jitter) when the provider names none.
//
// Thread safety: pure functions; `backoff_wait_ms` draws from a generator
// of the caller's.
#pragma once

#include <ctime>
#include <optional>
#include <random>
#include <string>

#include "agent/provider_settings.h"

// 429 (rate limited) and every 5xx (the provider's own trouble, 529
// "overloaded" included).
bool is_retryable_status(int status);

// Seconds to wait from a Retry-After value: a whole number of seconds or an
// HTTP date (then counted from `now`, never negative). nullopt for
// anything else.
std::optional<double> retry_after_seconds(const std::string& value, std::time_t now);

// The wait before retry number `retry` (1 for the first): a uniform draw
// from 0 to min(max_wait_ms, backoff_ms x 2^(retry - 1)).
int backoff_wait_ms(int retry, const ProviderCallSettings& settings, std::mt19937& random);

// What follows a refused or failed exchange: another try after `wait_ms`,
// or the end of the call, with `note` (possibly empty) added to its reason.
struct RetryDecision {
  bool retry = false;
  int wait_ms = 0;
  std::string note;
};

// Decides after exchange number `attempt` (1 for the first) of at most
// `settings.attempts`: no further try unless the failure is `retryable` and
// tries remain; then the provider's `retry_after` seconds (plus an eighth of
// a back-off draw, so parallel calls do not return at the same instant), or
// the back-off wait when it names none. A Retry-After longer than
// `settings.max_wait_ms` ends the call with the note " (the provider asks to
// wait <s> s, longer than allowed)".
RetryDecision decide_retry(int attempt, bool retryable, std::optional<double> retry_after,
                           const ProviderCallSettings& settings, std::mt19937& random);
