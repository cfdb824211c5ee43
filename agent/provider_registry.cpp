/*
 * Holds the provider table as constant data and answers two lookups on it: by publisher name and
 * by endpoint setting. Each row of kProviders ties a request dialect, key header, endpoint setting
 * and default URL to its catalogue entry and model list. provider_registry hands out the whole
 * array, while find_provider and provider_row_of_setting scan it in order. Rows with a null
 * publisher and a null setting exist only for the catalogue, and both lookups skip them. A row
 * index from provider_row_of_setting is the same position in provider_registry().
 */
#include "agent/provider_registry.h"

#include <iterator>

namespace {

// Each array becomes a row's models span, kept in this order; this file never reads or splits the
// entries.
constexpr const char* kOpenAiModels[] = {
    "gpt-6-astra", "gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.5", "gpt-5.5-pro",
    "gpt-5.4", "gpt-5.4-mini", "gpt-5.4-nano", "gpt-5.4-pro", "gpt-5.2", "gpt-5.1",
    "gpt-5", "gpt-5-mini", "gpt-5-nano", "gpt-5.3-chat-latest", "gpt-5.2-chat-latest", "gpt-5.1-chat-latest",
    "gpt-5-chat-latest", "gpt-4.1", "gpt-4.1-mini", "gpt-4.1-nano", "o3", "o4-mini",
    "o4-mini-deep-research", "o3-mini", "o1-mini", "chatgpt-4o-latest", "gpt-4o-2024-11-20", "gpt-4o",
    "gpt-4o-mini", "gpt-4o-mini-search-preview", "gpt-4o-search-preview", "gpt-4", "gpt-4-turbo", "gpt-3.5-turbo"};

constexpr const char* kGeminiModels[] = {
    "gemini-3.8-flash", "gemini-3.7-flash", "gemini-3.6-flash", "gemini-3.5-flash-lite", "gemini-3.5-flash",
    "gemini-3.1-pro-preview", "gemini-3.1-flash-lite-preview", "gemini-3-pro-preview", "gemini-3-flash-preview",
    "gemini-2.5-pro", "gemini-flash-latest", "gemini-flash-lite-latest", "gemini-2.5-flash", "gemini-2.5-flash-lite"};

// Each Claude entry holds two colon-separated parts; this file passes them on whole.
constexpr const char* kClaudeModels[] = {
    "claude-fable-5.1:claude-fable-5-1", "claude-fable-5:claude-fable-5", "claude-opus-5:claude-opus-5",
    "claude-sonnet-5:claude-sonnet-5", "claude-opus-4.8:claude-opus-4-8", "claude-opus-4.7:claude-opus-4-7",
    "claude-sonnet-4.6:claude-sonnet-4-6", "claude-opus-4.6:claude-opus-4-6",
    "claude-haiku-4.5:claude-haiku-4-5-20251001", "claude-sonnet-4.5:claude-sonnet-4-5-20250929",
    "claude-opus-4.5:claude-opus-4-5-20251101", "claude-opus-4.1:claude-opus-4-1-20250805",
    "claude-4-sonnet:claude-sonnet-4-20250514", "claude-4-opus:claude-opus-4-20250514",
    "claude-3.7-sonnet:claude-3-7-sonnet-20250219", "claude-3.5-sonnet:claude-3-5-sonnet-20241022",
    "claude-3.5-haiku:claude-3-5-haiku-20241022", "claude-3-opus:claude-3-opus-20240229",
    "claude-3-sonnet:claude-3-sonnet-20240229", "claude-3-haiku:claude-3-haiku-20240307"};

// One entry has a colon and the other has none, so entries in one list need not share a form.
constexpr const char* kDeepSeekModels[] = {"deepseek-v4.1-flash:deepseek-flash", "deepseek-v4-pro"};

// Some entries contain more than one colon (a trailing ":free"), so a colon is not a single split
// point in every entry.
constexpr const char* kOpenRouterModels[] = {
    "Hy4 preview:tencent/hy4-preview", "GPT-5.6 Luna:openai/gpt-5.6-luna",
    "DeepSeek V4.1 Flash:deepseek/deepseek-v4.1-flash", "DeepSeek V4 Flash 0731:deepseek/deepseek-v4-flash-0731",
    "GLM 5.3 Flash:z-ai/glm-5.3-flash", "MiMo-V2.5:xiaomi/mimo-v2.5",
    "DeepSeek V4 Flash 0423:deepseek/deepseek-v4-flash", "Nemotron 3 Ultra (free):nvidia/nemotron-3-ultra-550b-a55b:free",
    "Hy3:tencent/hy3", "GLM 5.3:z-ai/glm-5.3", "Gemini 3.8 Flash:google/gemini-3.8-flash",
    "MiniMax M3 (free):minimax/minimax-m3:free", "GLM 5.2:z-ai/glm-5.2",
    "Muse Spark 1.3 Contributor:meta/muse-spark-1.3-contributor", "Kimi K3:moonshotai/kimi-k3",
    "Claude Opus 5:anthropic/claude-opus-5", "GPT-5.6 Sol:openai/gpt-5.6-sol", "Solar Pro 4:upstage/solar-pro4",
    "MiniMax M3:minimax/minimax-m3", "Claude Sonnet 5:anthropic/claude-sonnet-5",
    "Laguna S 2.1 (free):poolside/laguna-s-2.1:free", "Qwen3.8 Flash:qwen/qwen3.8-flash"};

constexpr const char* kQwenModels[] = {"qwen3.8-flash", "qwen3.8-max", "qwen3.7-max", "qwen3.7-flash", "qwen3.6-max-preview",
                           "qwen3.6-flash", "qwen3.5-flash", "qwen3.5-plus", "qwen3.5-35b-a3b"};

constexpr const char* kMistralModels[] = {"magistral-medium-latest", "magistral-small-latest", "mistral-medium-latest",
                              "mistral-small-latest", "mistral-large-latest"};

constexpr const char* kKimiModels[] = {"kimi-k3", "kimi-k2.6", "kimi-k2.5", "kimi-k2-thinking", "kimi-k2-0905-preview",
                           "kimi-k2-0711-preview", "kimi-k2-turbo-preview"};

constexpr const char* kSiliconFlowModels[] = {
    "deepseek-ai/DeepSeek-V3.1-Terminus", "deepseek-ai/DeepSeek-V3.1", "openai/gpt-oss-120b", "openai/gpt-oss-20b",
    "moonshotai/Kimi-K2-Instruct-0905", "Qwen/Qwen3-Next-80B-A3B-Instruct", "inclusionAI/Ling-mini-2.0",
    "inclusionAI/Ling-flash-2.0", "deepseek-ai/DeepSeek-V3", "deepseek-ai/DeepSeek-R1", "zai-org/GLM-4.5",
    "zai-org/GLM-4.5-Air", "Qwen/Qwen3-235B-A22B-Thinking-2507", "Qwen/Qwen3-235B-A22B-Instruct-2507",
    "Qwen/Qwen3-30B-A3B-Thinking-2507", "Qwen/Qwen3-30B-A3B-Instruct-2507", "moonshotai/Kimi-K2-Instruct",
    "baidu/ERNIE-4.5-300B-A47B", "tencent/Hunyuan-A13B-Instruct", "MiniMaxAI/MiniMax-M1-80k"};

constexpr const char* kZaiModels[] = {"glm-5.3", "glm-5.3-flash", "glm-5.2", "glm-5.1", "glm-5", "glm-4.7",
                          "glm-4.7-flash", "glm-4.6", "glm-4.5", "glm-4.5-air", "glm-4.5-flash"};

// The Anthropic and Gemini headers have an empty prefix, so the header value is the bare key.
constexpr ProviderKeyHeader kAnthropicKeyHeader = {"x-api-key", ""};
constexpr ProviderKeyHeader kGeminiKeyHeader = {"x-goog-api-key", ""};
// Used only by the two catalogue-only rows at positions 10 and 12, which have a null publisher, a
// null setting, an empty URL and CatalogueUrl kNone.
constexpr ProviderKeyHeader kNoKeyHeader = {"", ""};

using enum ProviderDialect;
using enum CatalogueListing;
using enum CatalogueUrl;

// publisher, dialect, key header, endpoint setting, default URL,
// catalogue publisher, listing, catalogue URL, open source, models.
constexpr ProviderEntry kProviders[] = {
    {"OpenAI", kOpenAiChat, kBearerKeyHeader, "OPENAI_API_URL", "https://api.openai.com/v1/chat/completions",
     "OpenAI", kAlways, kEndpoint, false, kOpenAiModels},
    {"Gemini", kGeminiGenerateContent, kGeminiKeyHeader, "GEMINI_API_URL",
     "https://generativelanguage.googleapis.com/v1beta/models/", "Gemini", kAlways, kGeminiKeyQuery, false,
     kGeminiModels},
    {"Claude", kAnthropicMessages, kAnthropicKeyHeader, "CLAUDE_API_URL", "https://api.anthropic.com/v1/messages",
     "Claude", kAlways, kEndpoint, false, kClaudeModels},
    {"DeepSeek", kOpenAiChat, kBearerKeyHeader, "DEEPSEEK_API_URL", "https://api.deepseek.com/chat/completions",
     "DeepSeek", kAlways, kEndpoint, false, kDeepSeekModels},
    {"OpenRouter", kOpenAiChat, kBearerKeyHeader, "OPENROUTER_API_URL",
     "https://openrouter.ai/api/v1/chat/completions", "OpenRouter", kAlways, kEndpoint, false, kOpenRouterModels},
    {"Qwen", kOpenAiChat, kBearerKeyHeader, "QWEN_API_URL",
     "https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions", "Customized-Qwen", kAlways, kEndpoint,
     false, kQwenModels},
    {"Mistral", kOpenAiChat, kBearerKeyHeader, "MISTRAL_API_URL", "https://api.mistral.ai/v1/chat/completions",
     "Customized-Mistral", kAlways, kEndpoint, false, kMistralModels},
    {"Kimi", kOpenAiChat, kBearerKeyHeader, "KIMI_API_URL", "https://api.moonshot.cn/v1/chat/completions",
     "Customized-Kimi", kAlways, kEndpoint, false, kKimiModels},
    {"SiliconFlow", kOpenAiChat, kBearerKeyHeader, "SILICONFLOW_API_URL",
     "https://api.siliconflow.cn/v1/chat/completions", "Customized-SiliconFlow", kAlways, kEndpoint, false,
     kSiliconFlowModels},
    {"Z.ai", kOpenAiChat, kBearerKeyHeader, "GLM_API_URL", "https://open.bigmodel.cn/api/paas/v4/chat/completions",
     "Customized-Z.ai", kAlways, kEndpoint, false, kZaiModels},
    {nullptr, kOpenAiChat, kNoKeyHeader, nullptr, "", "Customized", kAlways, kNone, false, {}},
    {"Ollama", kOpenAiChat, kBearerKeyHeader, "OLLAMA_API_URL", "http://127.0.0.1:11434/api/chat",
     "Customized-Ollama", kAlways, kEndpoint, true, {}},
    {nullptr, kOpenAiChat, kNoKeyHeader, nullptr, "", "Customized-Customized API", kAlways, kNone, false, {}},
    {"Local LLM", kOpenAiChat, kBearerKeyHeader, "LOCALLLM_API_URL", "http://127.0.0.1:8080/v1/chat/completions",
     "Local LLM", kWhenLocalRuntimeReady, kEndpoint, true, {}},
};

}  // namespace

// Returns a span over the static array, valid for the whole run and in table order. A setting name
// need not follow its publisher: the Z.ai row uses GLM_API_URL. Several rows also list a catalogue
// publisher ("Customized-Qwen") that differs from the name a task sends ("Qwen").
std::span<const ProviderEntry> provider_registry() { return kProviders; }

// Linear scan returning the first row whose publisher matches byte for byte. "OpenAI" returns row
// 0 and "openai" returns nullptr. An empty name never matches, because the rows without a
// publisher are skipped.
const ProviderEntry* find_provider(std::string_view publisher) {
  for (const ProviderEntry& entry : kProviders) {
    // The null check comes first, because comparing a string_view with a null const char* would
    // read through a null pointer.
    if (entry.publisher && publisher == entry.publisher) return &entry;
  }
  return nullptr;
}

// Same scan over endpoint settings. The index counts the catalogue-only rows too, so
// "CLAUDE_API_URL" gives 2, "OLLAMA_API_URL" gives 11 and "LOCALLLM_API_URL" gives 13. An unknown
// or empty setting gives nullopt.
std::optional<size_t> provider_row_of_setting(std::string_view endpoint_setting) {
  for (size_t row = 0; row < std::size(kProviders); ++row) {
    if (kProviders[row].endpoint_setting && endpoint_setting == kProviders[row].endpoint_setting) return row;
  }
  return std::nullopt;
}
