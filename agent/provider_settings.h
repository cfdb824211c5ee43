// How provider calls are paced and bounded, read once at start-up from the
// environment (apply_provider_endpoint_overrides calls
// `read_provider_call_settings`):
//
//   LUMENFOLD_PROVIDER_CONCURRENCY   calls in flight per provider (default 4,
//                                    1..64): cloud accounts of the lower
//                                    tiers allow some tens of requests a
//                                    minute, and an answer takes seconds
//   LUMENFOLD_PROVIDER_TIMEOUT       seconds one HTTP exchange may take
//                                    before the paper fails (default 180,
//                                    1..3600)
//   LUMENFOLD_PROVIDER_ATTEMPTS      tries per paper when the provider
//                                    answers 429 or 5xx (default 4, 1..10)
//   LUMENFOLD_PROVIDER_BACKOFF_MS    first back-off wait (default 1000,
//                                    doubled per retry, with full jitter)
//   LUMENFOLD_PROVIDER_MAX_WAIT_MS   longest single wait, also for a
//                                    Retry-After the provider asks for
//                                    (default 60000); a longer Retry-After
//                                    fails the paper at once
//
// A paper therefore ends within attempts x timeout + (attempts - 1) x max
// wait. Values outside their range are ignored (logged).
//
// Ownership: the settings belong to the agent's state
// (`agent_state().provider_call_settings`).
// Thread safety: written by start-up (or a test) before calls run, read-only
// afterwards.
#pragma once

#include <functional>

struct ProviderCallSettings {
  int concurrency = 4;
  int timeout_seconds = 180;
  int attempts = 4;
  int backoff_ms = 1000;
  int max_wait_ms = 60000;
};

// The settings of this process.
ProviderCallSettings& provider_call_settings();

void read_provider_call_settings(const std::function<const char*(const char*)>& lookup);
