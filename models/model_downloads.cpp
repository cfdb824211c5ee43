#include "models/model_downloads.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/logging.h"
#include "base/platform.h"
#include "models/llm_server.h"
#include "models/local_model_catalogue.h"
#include "models/model_paths.h"
#include "models/models_state.h"
#include "models/network_setting.h"
#include "models/package_files.h"

namespace fs = std::filesystem;

namespace {

// Where the download program finds its copy of the model's lock.
constexpr int kLockDescriptorInChild = 9;

}  // namespace

int downloads_in_progress() { return models_state().running_downloads.load(); }

std::vector<std::string> download_program_arguments(const std::vector<std::string>& arguments, bool mirror_flag) {
  std::vector<std::string> argv = {download_program_path(), download_python_home(), download_python_path()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  if (mirror_flag) argv.push_back("HF-MIRROR");
  return argv;
}

int download_hf_model(const std::string& repo_id, const std::string& file_name, std::function<void()> on_exit,
                      int lock_fd) {
  if (!download_runtime_allowed()) {
    log_error("Download huggingface model error! (the download program does not pass the digest check)");
    return -1;
  }
  const std::vector<std::string> argv =
      download_program_arguments({repo_id, file_name, "lumenfold"}, network_setting() == "china");
  log_info("{} > {}", join_command_line(argv), download_output_file());
  const int lock_in_child = lock_fd == kLockDescriptorInChild ? kLockDescriptorInChild + 1 : kLockDescriptorInChild;
  auto pid = start_detached_process(argv, download_output_file(), lock_fd, lock_fd >= 0 ? lock_in_child : -1);
  if (!pid) {
    log_error("Download huggingface model error!");
    return -1;
  }
  // Reaps the program when it ends; it keeps running detached meanwhile.
  ++models_state().running_downloads;
  std::thread([pid = *pid, on_exit = std::move(on_exit)] {
    int status = wait_child(pid);
    log_info("download program pid {} exited with status {}", pid, status);
    if (on_exit) on_exit();
    --models_state().running_downloads;
  }).detach();
  return 0;
}

std::string model_download_lock_path(const std::string& repo_id, const std::string& file_name) {
  return local_model_file_path(repo_id, file_name) + ".download.lock";
}

bool model_download_running(const std::string& repo_id, const std::string& file_name) {
  const int fd = ::open(model_download_lock_path(repo_id, file_name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

void download_and_start(const std::string& key) {
  auto entry = find_local_model(key);
  if (!entry) {
    report_unknown_local_model(key, ConsoleStream::kError);
    return;
  }
  // A download that finished since the request was queued needs no other.
  confirmLocalModelsDownloaded(key);
  if (find_local_model(key)->downloaded) {
    start_llm_server(key);
    return;
  }
  // One download per model, whoever asks and however often: the program
  // holds the model's lock file for as long as it (or anything it starts)
  // runs, also across a restart of the service.
  const std::string lock_path = model_download_lock_path(entry->repo_id, entry->file_name);
  std::error_code error;
  fs::create_directories(fs::path(lock_path).parent_path(), error);
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) {
    log_error("cannot open {}: {}; not starting the download of {}", lock_path, std::strerror(errno), key);
    return;
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    begin_local_model_download(key);
    log_info("a download of {} is running already; not starting another", key);
    return;
  }
  begin_local_model_download(key);
  auto on_exit = [key, repo_id = entry->repo_id, file_name = entry->file_name] {
    // A program that handed the work to a process of its own has not
    // ended the download.
    if (model_download_running(repo_id, file_name)) return;
    confirmLocalModelsDownloaded(key);
    auto now = find_local_model(key);
    if (now && !now->downloaded) {
      log_warn("download of {} ended without a complete model; selecting it again resumes it", key);
      end_local_model_download(key);
    }
  };
  const int started = download_hf_model(entry->repo_id, entry->file_name, on_exit, lock_fd);
  ::close(lock_fd);  // the program keeps the lock through its own copy
  if (started != 0) {
    end_local_model_download(key);
    return;
  }
  confirmLocalModelsDownloaded(key);
  if (find_local_model(key)->downloaded) start_llm_server(key);
}
