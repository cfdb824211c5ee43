/*
 * Builds and runs the local LLM server's command line, and keeps this device's GPU list and the
 * current model selection in models_state. The GPU list is stored sorted with the most usable
 * memory first, and llm_server_arguments and memory_shortfall rely on that by reading only
 * gpus.front(). start_llm_server checks that the model is known and fully downloaded, restarts the
 * server process, then blocks until it exits.
 */
#include "models/llm_server.h"

#include <algorithm>
#include <cstdio>

#include "base/logging.h"
#include "base/platform.h"
#include "models/local_model_catalogue.h"
#include "models/model_paths.h"
#include "models/model_settings.h"
#include "models/models_state.h"
#include "models/package_files.h"

namespace {

constexpr int kDefaultServerPort = 8080;

}  // namespace

// Sorts descending by usable_bytes, and because stable_sort is used, GPUs with equal memory keep
// their detection order.
bool compare(const GpuInfo& a, const GpuInfo& b) { return a.usable_bytes > b.usable_bytes; }

void set_gpu_info() {
  std::vector<GpuInfo> detected = gpus_of_this_device();
  for (const GpuMemoryPool& pool : detect_gpu_memory_pools()) {
    // Each memory pool is appended with its index and with total_bytes filling both byte fields.
    detected.push_back({pool.index, pool.total_bytes, pool.total_bytes});
  }
  set_gpus_of_this_device(std::move(detected));
}

std::vector<GpuInfo> gpus_of_this_device() { return models_state().gpus_of_this_device.get(); }

void set_gpus_of_this_device(std::vector<GpuInfo> gpus) {
  std::stable_sort(gpus.begin(), gpus.end(), compare);
  models_state().gpus_of_this_device.set(std::move(gpus));
}

std::vector<std::string> llm_server_arguments(const std::string& key, const std::vector<GpuInfo>& gpus, int port) {
  auto entry = find_local_model(key);
  auto flags = local_model_server_flags(key);
  // An unknown key, or one with no server flags, yields an empty argument vector.
  if (!entry || !flags) return {};
  std::vector<std::string> argv = {llm_server_executable(), "-m",
                                   local_model_file_path(entry->repo_id, entry->file_name)};
  argv.insert(argv.end(), flags->options.begin(), flags->options.end());
  // Offload happens only when the model file fits in 90% of the largest GPU's usable bytes. For
  // example, 10 GB usable allows a file under 9 GB, and -mg names that GPU's index.
  if (flags->gpu_offload && !gpus.empty() &&
      0.9 * static_cast<double>(gpus.front().usable_bytes) > static_cast<double>(entry->file_size)) {
    argv.insert(argv.end(), {"-ngl", "99", "-mg", std::to_string(gpus.front().index)});
  }
  argv.insert(argv.end(), {"-rea", "off"});
  // The port flag is added only when the port is not kDefaultServerPort.
  if (port != kDefaultServerPort) argv.insert(argv.end(), {"--port", std::to_string(port)});
  return argv;
}

std::string join_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

std::string memory_shortfall(const std::string& key, std::optional<uint64_t> memory_bytes,
                             const std::vector<GpuInfo>& gpus) {
  auto entry = find_local_model(key);
  if (!entry || !memory_bytes) return "";
  // A recorded file size of 0 falls back to the expected size for the key.
  const uint64_t size = entry->file_size != 0 ? entry->file_size : expected_local_model_bytes(key);
  const uint64_t largest_pool = gpus.empty() ? 0 : gpus.front().usable_bytes;
  // The model fits when either system memory or the largest GPU holds it. For example, a 7 GB file
  // on an 8 GB machine gives "".
  if (size <= *memory_bytes || size <= largest_pool) return "";
  // Decimal gigabytes with one digit, so 7,500,000,000 bytes prints "7.5 GB".
  auto gb = [](uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f GB", static_cast<double>(bytes) / 1e9);
    return std::string(text);
  };
  return "Not enough memory for " + key + ": its model file needs " + gb(size) + ", this machine has " +
         gb(*memory_bytes) + (largest_pool != 0 ? " and a GPU with " + gb(largest_pool) : "");
}

int start_llm_server(const std::string& key) {
  if (!is_local_model(key)) {
    report_unknown_local_model(key, ConsoleStream::kError);
    return -1;
  }
  // entry is looked up only after this call, so its downloaded flag reflects the confirmation.
  confirmLocalModelsDownloaded(key);
  auto entry = find_local_model(key);
  if (!entry->downloaded) {
    log_warn("Local model {} is not completely downloaded: not starting the LLM server", key);
    return -1;
  }
  if (!llm_server_runtime_allowed()) return -1;
  const std::vector<std::string> argv = llm_server_arguments(key, gpus_of_this_device(), local_llm_port());
  log_info("{}", join_command_line(argv));

  const std::optional<pid_t> pid = models_state().llm_server.restart(argv, llm_server_output_file());
  if (!pid) {
    log_info("start llm failed");
    return -1;
  }
  // Blocks until the server exits, and 0 is returned whatever its exit status.
  const int status = wait_child(*pid);
  models_state().llm_server.exited(*pid);
  log_info("local LLM server for {} (pid {}) exited with status {}", key, *pid, status);
  return 0;
}

int stop_llm_server() {
  models_state().llm_server.stop();
  return 0;
}

int check_llm_server() {
  // Only -1 is reported on standard error, and every result is returned unchanged.
  int rc = tcp_port_listening(local_llm_port());
  if (rc == -1) print_console_line(ConsoleStream::kError, "check llm server cmd error!");
  return rc;
}

bool llm_server_running() { return models_state().llm_server.running(); }

std::string cur_publisher() { return models_state().selection.get().cur_publisher; }

std::string cur_model() { return models_state().selection.get().cur_model; }

void set_current_selection(const std::string& publisher, const std::string& model) {
  models_state().selection.set({publisher, model});
}
