#include "models/model_routes.h"

#include <filesystem>
#include <optional>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/platform.h"
#include "base/thread_pool.h"
#include "models/llm_server.h"
#include "models/local_model_catalogue.h"
#include "models/model_downloads.h"
#include "models/model_paths.h"
#include "models/network_setting.h"
#include "models/package_files.h"
#include "models/provider_catalogue.h"

namespace fs = std::filesystem;

namespace {

// The plug-in names the local provider without a blank here, unlike the
// agent tasks' provider name "Local LLM".
constexpr const char* kLocalPublisher = "LocalLLM";

bool exists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

nlohmann::json logged(nlohmann::json answer, const char* route) {
  const int code = answer["Code"].get<int>();
  if (code == 200) log_info("{}: {}", route, answer["Message"].get<std::string>());
  else log_warn("{}: {} {}", route, code, answer["Message"].get<std::string>());
  return answer;
}

void queue_server_start(const std::string& key) {
  thread_pool().enqueue([key] { start_llm_server(key); });
}

// After a progress answer that finds the model complete: a running server
// that serves this model is restarted; with no server running, one is
// started for it; a server serving another model is left alone.
void apply_server_rule(const std::string& key) {
  auto entry = find_local_model(key);
  if (llm_server_running()) {
    if (cur_model() == key && entry->downloaded) {
      stop_llm_server();
      queue_server_start(key);
    }
  } else if (entry->downloaded) {
    queue_server_start(key);
  }
}

// Progress answers go to the log except "downloading" (203), which the
// plug-in polls.
constexpr const char* kProgressRoute = "/getLocalModelDownloadProgress";

nlohmann::json progress(int code, const std::string& message, bool downloading, double percent) {
  nlohmann::json answer = rest_envelope(code, message);
  answer["IsDownloading"] = downloading;
  answer["DownloadingPercent"] = percent;
  return answer;
}

// The first partial file of the model's download (directory order).
std::optional<fs::path> partial_download_file(const std::string& repo_id) {
  std::error_code error;
  fs::directory_iterator it(local_model_partial_dir(repo_id), error);
  if (error) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->is_regular_file(error) && it->path().filename().string().find(".incomplete") != std::string::npos)
      return it->path();
  }
  return std::nullopt;
}

}  // namespace

nlohmann::json check_env_answer() {
  // Ready only while both unpacked runtimes pass the digest rule, which is
  // checked again before each of their programs starts.
  if (exists(download_program_path()) && exists(llm_server_executable()) && download_runtime_allowed() &&
      llm_server_runtime_allowed()) {
    return rest_envelope(200, "Env ready!");
  }
  return logged(rest_envelope(201, "Env not ready!"), "/checkEnv");
}

nlohmann::json network_answer() {
  nlohmann::json answer = rest_envelope(200, "Success!");
  answer["Network"] = network_setting();
  return answer;
}

nlohmann::json check_network_answer(const std::string& body) {
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // The parser's text is printed (and logged) as well as answered.
    print_console_line(ConsoleStream::kError, e.what());
    return rest_envelope(402, e.what());
  }
  if (!request.is_object() || !request.contains("network") || !request["network"].is_string()) {
    return logged(rest_envelope(400, "key field is required!"), "/checkNetwork");
  }
  const std::string network = request["network"].get<std::string>();
  set_network_setting(network);
  if (network == "china") setHuggingFaceMirror();
  return logged(rest_envelope(200, "Set HF env successfully!"), "/checkNetwork");
}

nlohmann::json latest_llms_answer(const std::string& device_id) {
  nlohmann::json answer = rest_envelope(200, "Success");
  answer["Id"] = device_id;
  nlohmann::json providers = cloud_provider_objects();
  if (local_llm_runtime_ready()) {
    nlohmann::json models = nlohmann::json::array();
    models.push_back({{"Name", ""}, {"IsModelReady", false}});
    for (const std::string& key : offered_local_model_keys(gpus_of_this_device())) {
      confirmLocalModelsDownloaded(key);
      auto entry = find_local_model(key);
      models.push_back({{"Name", key}, {"IsModelReady", entry && entry->downloaded}});
    }
    for (nlohmann::json& provider : local_runtime_provider_objects(models)) providers.push_back(std::move(provider));
  }
  answer["SupportedLLMs"] = std::move(providers);
  return answer;
}

nlohmann::json check_server_answer(const std::string& model) {
  if (model.empty()) return logged(rest_envelope(403, "Parameters error!"), "/checkServer");
  if (!is_local_model(model)) return logged(rest_envelope(201, "Input model error!"), "/checkServer");
  switch (check_llm_server()) {
    case 0: return rest_envelope(200, "llm server is running!");
    case -1: return logged(rest_envelope(202, "check llm server command error!"), "/checkServer");
    default: return rest_envelope(203, "llm server not started!");
  }
}

nlohmann::json select_model_answer(const std::string& publisher, const std::string& model) {
  if (publisher.empty() || model.empty()) return logged(rest_envelope(403, "Parameters error!"), "/selectModel");
  if (publisher != kLocalPublisher) return logged(rest_envelope(201, "Input publisher error!"), "/selectModel");
  if (!is_local_model(model)) return logged(rest_envelope(202, "Input model error!"), "/selectModel");
  // Neither a download of many gigabytes nor a server that cannot load.
  if (std::string why = memory_shortfall(model, total_memory_bytes(), gpus_of_this_device()); !why.empty()) {
    return logged(rest_envelope(206, why), "/selectModel");
  }
  set_current_selection(publisher, model);
  // A download that finished since the last look counts as downloaded.
  confirmLocalModelsDownloaded(model);
  if (find_local_model(model)->downloaded) {
    // The start would be refused (and logged) by the same rule: say so
    // instead of "Success!", and leave a running server alone.
    if (!llm_server_runtime_allowed()) {
      return logged(rest_envelope(207, "The local LLM server package is not verified: it matches no "
                                       "LUMENFOLD_LLM_PACKAGE_SHA256 pin and unverified packages are not allowed"),
                    "/selectModel");
    }
    stop_llm_server();
    queue_server_start(model);
    return logged(rest_envelope(200, "Success!"), "/selectModel");
  }
  thread_pool().enqueue([model] { download_and_start(model); });
  return logged(rest_envelope(205, "Downloading"), "/selectModel");
}

nlohmann::json test_route_answer(bool has_v1, bool has_v2) {
  if (has_v1 && has_v2) return rest_envelope(200, "Success");
  return logged(rest_envelope(201, "Parameters error!"), "/test");
}

nlohmann::json download_progress_answer(const std::string& publisher, const std::string& model) {
  if (publisher.empty() || model.empty()) return logged(progress(205, "Parameters error!", false, -1), kProgressRoute);
  if (publisher != kLocalPublisher) return logged(progress(201, "Input publisher error", false, -1), kProgressRoute);
  auto entry = find_local_model(model);
  if (!entry) return logged(progress(202, "Local model unknown!", false, -1), kProgressRoute);
  if (entry->downloaded) {
    apply_server_rule(model);
    return logged(progress(200, "Local model downloaded", false, 100), kProgressRoute);
  }
  auto partial = partial_download_file(entry->repo_id);
  if (!partial) {
    confirmLocalModelsDownloaded(model);
    if (find_local_model(model)->downloaded) {
      apply_server_rule(model);
      return logged(progress(200, "Local model downloaded", false, 100), kProgressRoute);
    }
    return logged(progress(204, "Model file not exist!", false, -1), kProgressRoute);
  }
  std::error_code error;
  const uint64_t partial_bytes = fs::file_size(*partial, error);
  const double percent =
      entry->file_size == 0 || error ? 0.0 : static_cast<double>(partial_bytes) / static_cast<double>(entry->file_size) * 100.0;
  if (static_cast<int64_t>(percent) == 100) {
    confirmLocalModelsDownloaded(model);
    // All bytes are there, but until the marker is written the model is
    // still being finished and must not be served.
    if (find_local_model(model)->downloaded) {
      apply_server_rule(model);
      return logged(progress(200, "Local model downloaded", false, percent), kProgressRoute);
    }
  }
  return progress(203, "Local model downloading", true, percent);
}
