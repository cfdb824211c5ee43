/*
 * Pure helpers for retrying provider calls. is_retryable_status and retry_after_seconds classify
 * an answer, backoff_wait_ms draws a jittered wait, and decide_retry combines them into whether to
 * try again and how long to wait.
 */
#include "agent/provider_retry.h"

#include <algorithm>
#include <cctype>

bool is_retryable_status(int status) { return status == 429 || (status >= 500 && status <= 599); }

std::optional<double> retry_after_seconds(const std::string& value, std::time_t now) {
  size_t begin = value.find_first_not_of(" \t");
  size_t end = value.find_last_not_of(" \t");
  // Empty or all-blank text has no first non-blank character, so it yields nullopt.
  if (begin == std::string::npos) return std::nullopt;
  const std::string text = value.substr(begin, end - begin + 1);
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // More than nine digits are capped before std::stol runs. "120" gives 120, while "-5" or "1.5"
    // fail the digit test and then the date parse, giving nullopt.
    if (text.size() > 9) return 1e9;  // far beyond any wait we would make
    return static_cast<double>(std::stol(text));
  }
  std::tm date{};
  const char* parsed = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &date);
  if (parsed == nullptr || *parsed != '\0') return std::nullopt;
  const std::time_t when = timegm(&date);
  return std::max(0.0, std::difftime(when, now));
}

int backoff_wait_ms(int retry, const ProviderCallSettings& settings, std::mt19937& random) {
  // With backoff 1000, retry 3 shifts by 2 for a ceiling of 4000. Retry 7 gives 64000, which is
  // capped at a max_wait of 60000.
  const int shift = std::clamp(retry - 1, 0, 20);
  const long long ceiling =
      std::min<long long>(settings.max_wait_ms, static_cast<long long>(settings.backoff_ms) << shift);
  if (ceiling <= 0) return 0;
  return static_cast<int>(std::uniform_int_distribution<long long>(0, ceiling)(random));
}

RetryDecision decide_retry(int attempt, bool retryable, std::optional<double> retry_after,
                           const ProviderCallSettings& settings, std::mt19937& random) {
  RetryDecision decision;
  // An attempts setting below 1 counts as 1. The back-off is drawn before Retry-After is checked,
  // so a Retry-After of 30 s with a draw of 800 waits 30100 ms.
  if (!retryable || attempt >= std::max(1, settings.attempts)) return decision;
  const int backoff_ms = backoff_wait_ms(attempt, settings, random);
  if (!retry_after) {
    decision.retry = true;
    decision.wait_ms = backoff_ms;
    return decision;
  }
  if (*retry_after * 1000.0 > settings.max_wait_ms) {
    decision.note = " (the provider asks to wait " + std::to_string(static_cast<long long>(*retry_after)) +
                    " s, longer than allowed)";
    return decision;
  }
  // Never earlier than asked.
  decision.retry = true;
  decision.wait_ms = static_cast<int>(*retry_after * 1000.0) + backoff_ms / 8;
  return decision;
}
