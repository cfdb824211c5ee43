// One chat call to an LLM provider: the prompt goes out in the dialect and
// with the key header of the publisher's registry row
// (agent/provider_registry.h: Anthropic Messages for "Claude", Gemini
// generateContent for "Gemini", OpenAI-compatible chat completions for every
// other publisher, a name the registry lacks included) and the answer text
// comes back. docs/provider-dialects.md
// shows each body and the public reference it follows.
//
// A call is bounded: every HTTP exchange has the deadline of the call
// settings (agent/provider_settings.h) for connecting, sending and each
// wait for reply bytes; a refusal with HTTP 429 or 5xx is tried again after
// the provider's Retry-After or an exponential back-off with jitter, at
// most `attempts` times in all (agent/provider_retry.h decides). Whatever
// still fails comes back as kFailed with the reason, never as an empty
// answer, and is printed and logged once as "<publisher> call failed:
// <reason>".
//
// HTTPS endpoints are verified against the system's CA store (plus the
// extra bundle of agent/provider_endpoints.h). The API key goes only into the request headers:
// every text this module prints, logs or returns has it masked
// (agent/secret_text.h), the provider's own echo of it included.
//
// Thread safety: any thread; each call makes and drops its own connection.
#pragma once

#include <string>

#include "agent/provider_settings.h"

// The system message sent with every request.
extern const char* const kResearchAssistantMessage;
// The answer length asked of Claude (the Messages API requires one); every
// listed Claude model accepts it.
constexpr int kClaudeMaxTokens = 4096;

enum class ProviderOutcome {
  kInvalidEndpoint,  // "API URL is invalid!"
  kFailed,           // no reply, a refusal, an unreadable reply, no answer
  kAnswered,         // `answer` holds the provider's answer text
};

struct ProviderReply {
  ProviderOutcome outcome = ProviderOutcome::kFailed;
  std::string answer;
  std::string failure;         // why it failed, the key masked; empty when answered
  int attempts = 0;            // HTTP exchanges made
  double waited_seconds = 0;   // time spent in back-off waits between them
};

// Milliseconds all calls of this process have spent in back-off waits so
// far (benchmarks subtract them from task times).
long long provider_backoff_ms_total();

ProviderReply ask_provider(const std::string& endpoint, const std::string& publisher, const std::string& model,
                           const std::string& api_key, const std::string& prompt,
                           const ProviderCallSettings& settings = provider_call_settings());
