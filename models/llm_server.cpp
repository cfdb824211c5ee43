#include "models/llm_server.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "base/platform.h"
#include "base/shutdown.h"
#include "models/local_model_catalogue.h"
#include "models/model_paths.h"
#include "models/package_files.h"
#include "models/model_settings.h"

namespace {

constexpr int kDefaultServerPort = 8080;

std::mutex gpu_mutex;  // guards gpu_list
std::vector<GpuInfo> gpu_list;

std::mutex selection_mutex;  // guards the two selection strings
std::string selected_publisher;
std::string selected_model;

// Serialises starts and stops, and guards server_pid: the process id of
// the server we started, -1 when none runs.
std::mutex server_mutex;
pid_t server_pid = -1;

// Sends SIGKILL and waits (at most about 5 s) until the process is gone, so
// that its port is free for the next server. Our own child is reaped by the
// thread that waits for it in start_llm_server.
void kill_and_wait(pid_t pid) {
  if (::kill(pid, SIGKILL) != 0) return;
  for (int i = 0; i < 250 && process_running(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The server program's path as the kernel reports a running program's
// executable: absolute, with symbolic links resolved.
std::string server_program_real_path() {
  std::error_code error;
  std::filesystem::path real = std::filesystem::weakly_canonical(llm_server_executable(), error);
  return error ? llm_server_executable() : real.string();
}

// Caller holds server_mutex.
void stop_servers_locked() {
  if (server_pid > 0) {
    log_info("stopping local LLM server pid {}", server_pid);
    kill_and_wait(server_pid);
    server_pid = -1;
  }
  for (pid_t pid : processes_with_executable(server_program_real_path())) {
    log_info("stopping local LLM server pid {} (not started by this service run)", pid);
    kill_and_wait(pid);
  }
}

}  // namespace

bool compare(const GpuInfo& a, const GpuInfo& b) { return a.usable_bytes > b.usable_bytes; }

void set_gpu_info() {
  std::vector<GpuInfo> detected = gpus_of_this_device();
  for (const GpuMemoryPool& pool : detect_gpu_memory_pools()) {
    detected.push_back({pool.index, pool.total_bytes, pool.total_bytes});
  }
  set_gpus_of_this_device(std::move(detected));
}

std::vector<GpuInfo> gpus_of_this_device() {
  std::lock_guard<std::mutex> lock(gpu_mutex);
  return gpu_list;
}

void set_gpus_of_this_device(std::vector<GpuInfo> gpus) {
  std::stable_sort(gpus.begin(), gpus.end(), compare);
  std::lock_guard<std::mutex> lock(gpu_mutex);
  gpu_list = std::move(gpus);
}

std::vector<std::string> llm_server_arguments(const std::string& key, const std::vector<GpuInfo>& gpus, int port) {
  auto entry = find_local_model(key);
  auto flags = local_model_server_flags(key);
  if (!entry || !flags) return {};
  std::vector<std::string> argv = {llm_server_executable(), "-m",
                                   local_model_file_path(entry->repo_id, entry->file_name)};
  argv.insert(argv.end(), flags->options.begin(), flags->options.end());
  if (flags->gpu_offload && !gpus.empty() &&
      0.9 * static_cast<double>(gpus.front().usable_bytes) > static_cast<double>(entry->file_size)) {
    argv.insert(argv.end(), {"-ngl", "99", "-mg", std::to_string(gpus.front().index)});
  }
  argv.insert(argv.end(), {"-rea", "off"});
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
  const uint64_t size = entry->file_size != 0 ? entry->file_size : expected_local_model_bytes(key);
  const uint64_t largest_pool = gpus.empty() ? 0 : gpus.front().usable_bytes;
  if (size <= *memory_bytes || size <= largest_pool) return "";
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
    report_unknown_local_model(key, std::cerr);
    return -1;
  }
  confirmLocalModelsDownloaded(key);
  auto entry = find_local_model(key);
  if (!entry->downloaded) {
    std::cerr << "Local model " << key << " is not completely downloaded: not starting it" << std::endl;
    log_warn("Local model {} is not completely downloaded: not starting the LLM server", key);
    return -1;
  }
  if (!llm_server_runtime_allowed()) return -1;
  const std::vector<std::string> argv = llm_server_arguments(key, gpus_of_this_device(), local_llm_port());
  log_info("{}", join_command_line(argv));

  // The server is ours: it does not outlive an orderly shutdown.
  static std::once_flag shutdown_hook_added;
  std::call_once(shutdown_hook_added, [] { add_shutdown_hook("local LLM server", [] { stop_llm_server(); }); });

  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(server_mutex);
    stop_servers_locked();
    auto started = start_detached_process(argv, llm_server_output_file());
    if (!started) {
      server_pid = -1;
      log_info("start llm failed");
      return -1;
    }
    pid = *started;
    server_pid = pid;
  }
  int status = wait_child(pid);
  {
    std::lock_guard<std::mutex> lock(server_mutex);
    if (server_pid == pid) server_pid = -1;
  }
  log_info("local LLM server for {} (pid {}) exited with status {}", key, pid, status);
  return 0;
}

int stop_llm_server() {
  std::lock_guard<std::mutex> lock(server_mutex);
  stop_servers_locked();
  return 0;
}

int check_llm_server() {
  int rc = tcp_port_listening(local_llm_port());
  if (rc == -1) {
    std::cerr << "check llm server cmd error!" << std::endl;
    log_error("check llm server cmd error!");
  }
  return rc;
}

bool llm_server_running() {
  {
    std::lock_guard<std::mutex> lock(server_mutex);
    if (server_pid > 0) return true;
  }
  return !processes_with_executable(server_program_real_path()).empty();
}

std::string cur_publisher() {
  std::lock_guard<std::mutex> lock(selection_mutex);
  return selected_publisher;
}

std::string cur_model() {
  std::lock_guard<std::mutex> lock(selection_mutex);
  return selected_model;
}

void set_current_selection(const std::string& publisher, const std::string& model) {
  std::lock_guard<std::mutex> lock(selection_mutex);
  selected_publisher = publisher;
  selected_model = model;
}
