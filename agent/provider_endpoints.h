// The chat endpoint of every LLM provider the agent tasks and the model
// routes know, one global per provider.
//
// Thread safety: written only by start-up (before the start-up jobs are
// queued) and read-only afterwards.
#pragma once

#include <string>

extern std::string OPENAI_API_URL;
extern std::string CLAUDE_API_URL;
extern std::string GEMINI_API_URL;  // the model name is appended
extern std::string DEEPSEEK_API_URL;
extern std::string OPENROUTER_API_URL;
extern std::string QWEN_API_URL;
extern std::string MISTRAL_API_URL;
extern std::string KIMI_API_URL;
extern std::string SILICONFLOW_API_URL;
extern std::string GLM_API_URL;
extern std::string OLLAMA_API_URL;
extern std::string LOCALLLM_API_URL;
