#include "ingest/pdf_worker_launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <initializer_list>

extern char** environ;

namespace {

bool has_name(const std::string& entry, const char* name) {
  return entry.starts_with(std::string(name) + "=");
}

}  // namespace

std::vector<std::string> pdf_worker_environment(const std::vector<std::string>& current, const WorkerOcrOptions& ocr,
                                                int progress_fd) {
  static const char* const kOwn[] = {"LUMENFOLD_OCR", "LUMENFOLD_OCR_LANGUAGES", "LUMENFOLD_OCR_CACHE",
                                     "LUMENFOLD_OCR_PROGRESS_FD"};
  std::vector<std::string> out;
  bool thread_limit_set = false;
  for (const std::string& entry : current) {
    bool own = false;
    for (const char* name : kOwn) own = own || has_name(entry, name);
    if (own) continue;
    thread_limit_set = thread_limit_set || has_name(entry, "OMP_THREAD_LIMIT");
    out.push_back(entry);
  }
  out.push_back(std::string("LUMENFOLD_OCR=") + (ocr.enabled ? "1" : "0"));
  out.push_back("LUMENFOLD_OCR_LANGUAGES=" + ocr.languages);
  out.push_back("LUMENFOLD_OCR_CACHE=" + ocr.cache_dir);
  if (progress_fd >= 0) out.push_back("LUMENFOLD_OCR_PROGRESS_FD=" + std::to_string(progress_fd));
  if (!thread_limit_set) out.push_back("OMP_THREAD_LIMIT=1");
  return out;
}

std::optional<LaunchedWorker> launch_pdf_worker(const std::string& program, const WorkerOcrOptions& ocr) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int progress_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], progress_pipe[0], progress_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(progress_pipe, O_CLOEXEC) != 0) {
    close_all();
    return std::nullopt;
  }
  std::vector<std::string> current;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) current.emplace_back(*entry);
  const std::vector<std::string> environment = pdf_worker_environment(current, ocr, kWorkerProgressFd);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string flag = "--pdf-worker";
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(flag.c_str()), nullptr};

  // dup2 clears close-on-exec on the copies the worker keeps.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, progress_pipe[1], kWorkerProgressFd);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close_all();
    return std::nullopt;
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(progress_pipe[1]);
  return LaunchedWorker{pid, in_pipe[1], out_pipe[0], progress_pipe[0]};
}
