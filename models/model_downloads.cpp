#include "models/model_downloads.h"

#include <atomic>
#include <iostream>
#include <thread>

#include "base/logging.h"
#include "base/platform.h"
#include "models/llm_server.h"
#include "models/local_model_catalogue.h"
#include "models/model_paths.h"
#include "models/network_setting.h"

namespace {

std::atomic<int> running_downloads{0};

}  // namespace

int downloads_in_progress() { return running_downloads.load(); }

std::vector<std::string> download_program_arguments(const std::vector<std::string>& arguments, bool mirror_flag) {
  std::vector<std::string> argv = {download_program_path(), download_python_home(), download_python_path()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  if (mirror_flag) argv.push_back("HF-MIRROR");
  return argv;
}

int download_hf_model(const std::string& repo_id, const std::string& file_name, std::function<void()> on_exit) {
  const std::vector<std::string> argv =
      download_program_arguments({repo_id, file_name, "lumenfold"}, network_setting() == "china");
  log_info("{} > {}", join_command_line(argv), download_output_file());
  auto pid = start_detached_process(argv, download_output_file());
  if (!pid) {
    log_error("Download huggingface model error!");
    std::cerr << "Download huggingface model error!" << std::endl;
    return -1;
  }
  // Reaps the program when it ends; it keeps running detached meanwhile.
  ++running_downloads;
  std::thread([pid = *pid, on_exit = std::move(on_exit)] {
    int status = wait_child(pid);
    log_info("download program pid {} exited with status {}", pid, status);
    if (on_exit) on_exit();
    --running_downloads;
  }).detach();
  return 0;
}

void download_and_start(const std::string& key) {
  auto entry = find_local_model(key);
  if (!entry) {
    report_unknown_local_model(key, std::cerr);
    return;
  }
  if (!begin_local_model_download(key)) return;
  auto on_exit = [key] {
    confirmLocalModelsDownloaded(key);
    auto now = find_local_model(key);
    if (now && !now->downloaded) {
      log_warn("download of {} ended without a complete model; selecting it again resumes it", key);
      end_local_model_download(key);
    }
  };
  if (download_hf_model(entry->repo_id, entry->file_name, on_exit) != 0) {
    end_local_model_download(key);
    return;
  }
  confirmLocalModelsDownloaded(key);
  if (find_local_model(key)->downloaded) start_llm_server(key);
}
