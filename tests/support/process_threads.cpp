/*
 * Reads /proc to count a process's threads and to find a child process by its kernel command name.
 * Neither function keeps any state.
 */
#include "tests/support/process_threads.h"

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

int thread_count(pid_t pid) {
  std::error_code ec;
  // The error_code form makes a missing or unreadable pid return -1 instead of throwing.
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return -1;
  int count = 0;
  for (const auto& entry : tasks) {
    (void)entry;
    ++count;
  }
  return count;
}

pid_t child_process_named(pid_t parent, const std::string& name) {
  // The kernel keeps at most 15 characters of a command name, so longer names are compared by
  // their first 15.
  const std::string command = name.substr(0, 15);
  pid_t found = -1;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc != nullptr ? ::readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (command) state ppid ...": the command may hold blanks.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // When several children match, the last one read is returned.
    if (ppid == parent && line.compare(open + 1, close - open - 1, command) == 0) found = pid;
  }
  if (proc != nullptr) ::closedir(proc);
  return found;
}
