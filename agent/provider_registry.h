// Every LLM provider the service knows, as one table of data: the name a
// task sends, the request dialect, the endpoint setting and its default URL,
// the header that carries the API key, and how the provider is offered to
// the plug-in ("/getLatestLLMs": its name there, its models, open source or
// not). The agent's endpoints (agent/provider_endpoints.h), the provider
// client (agent/provider_client.h) and the model routes' provider catalogue
// (models/provider_catalogue.h) all read this table; adding a provider is
// adding one row in provider_registry.cpp.
//
// Thread safety: constant data, readable from any thread at any time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// The form of a provider's request and answer bodies
// (docs/provider-dialects.md shows each).
enum class ProviderDialect {
  kOpenAiChat,             // OpenAI-compatible chat completions
  kAnthropicMessages,      // Anthropic Messages API
  kGeminiGenerateContent,  // Gemini generateContent (model name in the path)
};

// The request header that carries the API key: `name: <prefix><key>`.
struct ProviderKeyHeader {
  const char* name;
  const char* value_prefix;
};

// What the provider catalogue shows as a provider's "API_URL".
enum class CatalogueUrl {
  kEndpoint,        // the provider's endpoint as it stands
  kGeminiKeyQuery,  // the endpoint's origin + "/v1beta/models/gemini-pro:generateContent?key="
  kNone,            // ""
};

// How a provider is listed in the catalogue.
enum class CatalogueListing {
  kAlways,                // among the fixed providers, in table order
  kWhenLocalRuntimeReady, // after them, with the local models, when the local runtime is ready
  kNever,
};

struct ProviderEntry {
  // The name a task's "publisher" must match exactly (case-sensitive);
  // nullptr for a row that is only offered in the catalogue.
  const char* publisher;
  ProviderDialect dialect;
  ProviderKeyHeader key_header;
  // The endpoint's setting name (the environment variable LUMENFOLD_<name>
  // replaces it at start-up) and its built-in URL; nullptr/"" for a row
  // without an endpoint. For the Gemini dialect the URL ends where the
  // model name is appended.
  const char* endpoint_setting;
  const char* default_url;

  // The catalogue row.
  const char* catalogue_publisher;
  CatalogueListing listing;
  CatalogueUrl catalogue_url;
  bool open_source;
  // The models offered; empty: "Models" is null (or, for the local runtime,
  // built from the local model catalogue).
  std::span<const char* const> models;
};

// The rows, in the catalogue's order.
std::span<const ProviderEntry> provider_registry();

// The row a task's publisher name selects; nullptr when no row has it.
const ProviderEntry* find_provider(std::string_view publisher);

// The position in the registry of the row whose endpoint setting is
// `endpoint_setting` ("OPENAI_API_URL"); nullopt when none has it.
std::optional<size_t> provider_row_of_setting(std::string_view endpoint_setting);

// The request form of a publisher no row names (a made-up name with an
// endpoint given directly): OpenAI-compatible with a bearer key.
inline constexpr ProviderDialect kDefaultProviderDialect = ProviderDialect::kOpenAiChat;
inline constexpr ProviderKeyHeader kBearerKeyHeader = {"Authorization", "Bearer "};
