/*
 * Reads the model repository and the mirror URL from the environment on each call. Either falls
 * back to its built-in default when the variable is unset or empty, which is silent, or malformed,
 * which is logged. The server port comes from the base settings.
 */
#include "models/model_settings.h"

#include <cstdlib>
#include <regex>

#include "base/logging.h"
#include "base/settings.h"

namespace {

constexpr const char* kDefaultMistralRepository = "MaziyarPanahi/Mistral-7B-Instruct-v0.3-GGUF";
constexpr const char* kDefaultMirror = "https://hf-mirror.com";

}  // namespace

std::string mistral_repository() {
  const char* value = std::getenv("LUMENFOLD_MISTRAL_REPO");
  // An unset or empty variable gives the default without any warning.
  if (value == nullptr || *value == '\0') return kDefaultMistralRepository;
  // The repository names a folder under <root>/local-models: one owner and
  // one name, never a way out of that folder.
  static const std::regex kRepository("[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+");
  std::string repo = value;
  // The pattern allows exactly one slash, so "a/b/c" falls back. "a/.." matches the pattern but
  // contains "..", so it falls back too.
  if (!std::regex_match(repo, kRepository) || repo.find("..") != std::string::npos) {
    log_warn("LUMENFOLD_MISTRAL_REPO \"{}\" is not an owner/name repository; using {}", repo,
             kDefaultMistralRepository);
    return kDefaultMistralRepository;
  }
  return repo;
}

std::string hugging_face_mirror_url() {
  const char* value = std::getenv("LUMENFOLD_HF_MIRROR");
  if (value == nullptr || *value == '\0') return kDefaultMirror;
  std::string url = value;
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    log_warn("LUMENFOLD_HF_MIRROR \"{}\" is not an http(s) URL; using {}", url, kDefaultMirror);
    return kDefaultMirror;
  }
  return url;
}

int local_llm_port() { return local_llm_server_port; }
