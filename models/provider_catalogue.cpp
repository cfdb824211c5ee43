#include "models/provider_catalogue.h"

#include <filesystem>

#include "agent/provider_endpoints.h"
#include "models/local_model_catalogue.h"
#include "models/model_paths.h"
#include "models/package_files.h"

namespace {

using Names = std::vector<std::string>;

const Names kOpenAiModels = {
    "gpt-6-astra", "gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.5", "gpt-5.5-pro",
    "gpt-5.4", "gpt-5.4-mini", "gpt-5.4-nano", "gpt-5.4-pro", "gpt-5.2", "gpt-5.1",
    "gpt-5", "gpt-5-mini", "gpt-5-nano", "gpt-5.3-chat-latest", "gpt-5.2-chat-latest", "gpt-5.1-chat-latest",
    "gpt-5-chat-latest", "gpt-4.1", "gpt-4.1-mini", "gpt-4.1-nano", "o3", "o4-mini",
    "o4-mini-deep-research", "o3-mini", "o1-mini", "chatgpt-4o-latest", "gpt-4o-2024-11-20", "gpt-4o",
    "gpt-4o-mini", "gpt-4o-mini-search-preview", "gpt-4o-search-preview", "gpt-4", "gpt-4-turbo", "gpt-3.5-turbo"};

const Names kGeminiModels = {
    "gemini-3.8-flash", "gemini-3.7-flash", "gemini-3.6-flash", "gemini-3.5-flash-lite", "gemini-3.5-flash",
    "gemini-3.1-pro-preview", "gemini-3.1-flash-lite-preview", "gemini-3-pro-preview", "gemini-3-flash-preview",
    "gemini-2.5-pro", "gemini-flash-latest", "gemini-flash-lite-latest", "gemini-2.5-flash", "gemini-2.5-flash-lite"};

const Names kClaudeModels = {
    "claude-fable-5.1:claude-fable-5-1", "claude-fable-5:claude-fable-5", "claude-opus-5:claude-opus-5",
    "claude-sonnet-5:claude-sonnet-5", "claude-opus-4.8:claude-opus-4-8", "claude-opus-4.7:claude-opus-4-7",
    "claude-sonnet-4.6:claude-sonnet-4-6", "claude-opus-4.6:claude-opus-4-6",
    "claude-haiku-4.5:claude-haiku-4-5-20251001", "claude-sonnet-4.5:claude-sonnet-4-5-20250929",
    "claude-opus-4.5:claude-opus-4-5-20251101", "claude-opus-4.1:claude-opus-4-1-20250805",
    "claude-4-sonnet:claude-sonnet-4-20250514", "claude-4-opus:claude-opus-4-20250514",
    "claude-3.7-sonnet:claude-3-7-sonnet-20250219", "claude-3.5-sonnet:claude-3-5-sonnet-20241022",
    "claude-3.5-haiku:claude-3-5-haiku-20241022", "claude-3-opus:claude-3-opus-20240229",
    "claude-3-sonnet:claude-3-sonnet-20240229", "claude-3-haiku:claude-3-haiku-20240307"};

const Names kDeepSeekModels = {"deepseek-v4.1-flash:deepseek-flash", "deepseek-v4-pro"};

const Names kOpenRouterModels = {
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

const Names kQwenModels = {"qwen3.8-flash", "qwen3.8-max", "qwen3.7-max", "qwen3.7-flash", "qwen3.6-max-preview",
                           "qwen3.6-flash", "qwen3.5-flash", "qwen3.5-plus", "qwen3.5-35b-a3b"};

const Names kMistralModels = {"magistral-medium-latest", "magistral-small-latest", "mistral-medium-latest",
                              "mistral-small-latest", "mistral-large-latest"};

const Names kKimiModels = {"kimi-k3", "kimi-k2.6", "kimi-k2.5", "kimi-k2-thinking", "kimi-k2-0905-preview",
                           "kimi-k2-0711-preview", "kimi-k2-turbo-preview"};

const Names kSiliconFlowModels = {
    "deepseek-ai/DeepSeek-V3.1-Terminus", "deepseek-ai/DeepSeek-V3.1", "openai/gpt-oss-120b", "openai/gpt-oss-20b",
    "moonshotai/Kimi-K2-Instruct-0905", "Qwen/Qwen3-Next-80B-A3B-Instruct", "inclusionAI/Ling-mini-2.0",
    "inclusionAI/Ling-flash-2.0", "deepseek-ai/DeepSeek-V3", "deepseek-ai/DeepSeek-R1", "zai-org/GLM-4.5",
    "zai-org/GLM-4.5-Air", "Qwen/Qwen3-235B-A22B-Thinking-2507", "Qwen/Qwen3-235B-A22B-Instruct-2507",
    "Qwen/Qwen3-30B-A3B-Thinking-2507", "Qwen/Qwen3-30B-A3B-Instruct-2507", "moonshotai/Kimi-K2-Instruct",
    "baidu/ERNIE-4.5-300B-A47B", "tencent/Hunyuan-A13B-Instruct", "MiniMaxAI/MiniMax-M1-80k"};

const Names kZaiModels = {"glm-5.3", "glm-5.3-flash", "glm-5.2", "glm-5.1", "glm-5", "glm-4.7",
                          "glm-4.7-flash", "glm-4.6", "glm-4.5", "glm-4.5-air", "glm-4.5-flash"};

const Names kDefaultLocalKeys = {"qwen-3.5-4b", "qwen-3.5-2b", "gemma-3-1b"};

nlohmann::json provider(const std::string& publisher, nlohmann::json models, const std::string& api_url,
                        bool open_source) {
  return {{"Publisher", publisher},
          {"Models", std::move(models)},
          {"API_KEY", ""},
          {"API_URL", api_url},
          {"IsOpenSource", open_source}};
}

// scheme://host[:port] of a URL.
std::string origin_of(const std::string& url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  size_t path = url.find('/', scheme_end + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

bool exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

nlohmann::json cloud_provider_objects() {
  nlohmann::json providers = nlohmann::json::array();
  providers.push_back(provider("OpenAI", kOpenAiModels, OPENAI_API_URL, false));
  providers.push_back(provider("Gemini", kGeminiModels,
                               origin_of(GEMINI_API_URL) + "/v1beta/models/gemini-pro:generateContent?key=", false));
  providers.push_back(provider("Claude", kClaudeModels, CLAUDE_API_URL, false));
  providers.push_back(provider("DeepSeek", kDeepSeekModels, DEEPSEEK_API_URL, false));
  providers.push_back(provider("OpenRouter", kOpenRouterModels, OPENROUTER_API_URL, false));
  providers.push_back(provider("Customized-Qwen", kQwenModels, QWEN_API_URL, false));
  providers.push_back(provider("Customized-Mistral", kMistralModels, MISTRAL_API_URL, false));
  providers.push_back(provider("Customized-Kimi", kKimiModels, KIMI_API_URL, false));
  providers.push_back(provider("Customized-SiliconFlow", kSiliconFlowModels, SILICONFLOW_API_URL, false));
  providers.push_back(provider("Customized-Z.ai", kZaiModels, GLM_API_URL, false));
  providers.push_back(provider("Customized", nullptr, "", false));
  providers.push_back(provider("Customized-Ollama", nullptr, OLLAMA_API_URL, true));
  providers.push_back(provider("Customized-Customized API", nullptr, "", false));
  return providers;
}

std::vector<std::string> offered_local_model_keys(const std::vector<GpuInfo>& gpus) {
  if (gpus.empty()) return kDefaultLocalKeys;
  const double budget = 0.9 * static_cast<double>(gpus.front().usable_bytes);
  std::vector<std::string> keys;
  for (ModelSizeClass size_class : {ModelSizeClass::kLarge, ModelSizeClass::kMiddle, ModelSizeClass::kSmall}) {
    for (const std::string& key : local_model_keys(size_class)) {
      auto entry = find_local_model(key);
      if (!entry) continue;
      // Before the start-up refresh an entry's size is still 0: judge it by
      // the size it will have.
      uint64_t size = entry->file_size != 0 ? entry->file_size : expected_local_model_bytes(key);
      if (static_cast<double>(size) < budget) keys.push_back(key);
    }
  }
  return keys.empty() ? kDefaultLocalKeys : keys;
}

bool local_llm_runtime_ready() {
  return exists(download_release_dir()) && exists(download_program_path()) && exists(llm_package_dir()) &&
         exists(llm_server_executable()) && download_runtime_allowed() && llm_server_runtime_allowed();
}
