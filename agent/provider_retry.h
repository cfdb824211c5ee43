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
