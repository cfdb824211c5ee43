// One chat call to an LLM provider: the prompt goes out in the dialect of
// the task's publisher (Anthropic messages for "Claude", Gemini
// generateContent for "Gemini", OpenAI-compatible chat completions for every
// other publisher) and the answer text comes back.
//
// HTTPS endpoints are verified against the system's CA store (plus
// `provider_ca_file`); the connection is given 10 s to open and the reply
// 300 s to arrive. The API key goes only into the request headers: it is
// never logged or printed.
//
// Thread safety: any thread; each call makes and drops its own connection.
#pragma once

#include <string>

// The system message sent with every request.
extern const char* const kResearchAssistantMessage;

enum class ProviderOutcome {
  kInvalidEndpoint,  // "API URL is invalid!": nothing may be recorded
  kFailed,           // no reply, an unparsable body or a non-string answer
  kAnswered,         // a JSON reply; `answer` may be empty (an error body)
};

struct ProviderReply {
  ProviderOutcome outcome = ProviderOutcome::kFailed;
  std::string answer;
};

ProviderReply ask_provider(const std::string& endpoint, const std::string& publisher, const std::string& model,
                           const std::string& api_key, const std::string& prompt);
