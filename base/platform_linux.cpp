/*
 * Answers each platform question from Linux's own sources: text files under /proc, /sys and /etc,
 * getifaddrs, nvidia-smi, and the allocator's mallopt and malloc_trim. Children start through
 * posix_spawnp with argument vectors from argument_vector and environments filtered by child_envp,
 * so the access token is dropped whether or not the caller supplies an environment. run_program
 * and detect_gpu_memory_pools build on start_child_process and wait_child, and the process
 * searches share processes_where's walk over /proc's numeric entries.
 */
#include "base/platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/ascii_text.h"
#include "base/logging.h"

// The process environment, walked by child_environment.
extern char** environ;

namespace {

// Empty when the file cannot be opened or is empty; callers trim and compare the line, so absence
// reads as an unknown value.
std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}


}  // namespace

std::string getUniqueID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = trim_ascii(read_first_line(path));
    // Only exactly 32 hex digits after trimming count; otherwise the next file is tried, then
    // "unknown-mac" is returned.
    if (id.size() != 32) continue;
    bool hex = true;
    for (char c : id) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (!hex) continue;
    std::string upper;
    for (char c : id) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The digits are upper-cased and split 8-4-4-4-12, so 32 digits give a 36-character UUID text.
    return upper.substr(0, 8) + "-" + upper.substr(8, 4) + "-" + upper.substr(12, 4) + "-" +
           upper.substr(16, 4) + "-" + upper.substr(20, 12);
  }
  return "unknown-mac";
}

bool is_apple_chip() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // The first line with one of the keys decides; a file with none of them gives false.
  while (std::getline(in, line)) {
    // x86 names the brand "model name"; arm64 kernels may only give
    // "CPU implementer" (0x61 is Apple).
    if (line.starts_with("model name") || line.starts_with("Hardware")) {
      return line.find("Apple") != std::string::npos;
    }
    if (line.starts_with("CPU implementer")) {
      return line.find("0x61") != std::string::npos;
    }
  }
  return false;
}

bool is_battery_discharging() {
  DIR* dir = opendir("/sys/class/power_supply");
  if (dir == nullptr) return false;
  bool discharging = false;
  while (dirent* entry = readdir(dir)) {
    std::string base = std::string("/sys/class/power_supply/") + entry->d_name;
    // Dot entries are skipped; every remaining supply whose type reads "battery" in any case is
    // checked, and any one discharging makes the answer true.
    if (entry->d_name[0] == '.') continue;
    if (ascii_lower(trim_ascii(read_first_line(base + "/type"))) != "battery") continue;
    if (ascii_lower(trim_ascii(read_first_line(base + "/status"))) == "discharging") discharging = true;
  }
  closedir(dir);
  return discharging;
}

// A pad of 0 keeps no extra free memory at the top of the main heap.
void release_free_heap() { malloc_trim(0); }

void return_freed_heap_promptly() {
  constexpr int kPromptReturnBytes = 1 << 20;
  // Setting either limit also turns off glibc's raising of them.
  mallopt(M_MMAP_THRESHOLD, kPromptReturnBytes);
  mallopt(M_TRIM_THRESHOLD, kPromptReturnBytes);
}

std::optional<uint64_t> total_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  // Reads "key value unit" triples, e.g. "MemTotal: 16384000 kB" gives 16384000 x 1024 bytes; when
  // the file cannot be read or has no MemTotal, physical pages times page size are used.
  while (in >> key >> kib >> unit) {
    if (key == "MemTotal:") return kib * 1024;
  }
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  return std::nullopt;
}

int hardware_threads() { return static_cast<int>(std::thread::hardware_concurrency()); }

std::string executable_path() {
  char buffer[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length; 0 or an
  // error gives "".
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::vector<GpuMemoryPool> detect_gpu_memory_pools() {
  // Linux gives no GPU the whole memory, even on an Apple chip: only the
  // memory a vendor tool reports for a discrete GPU counts.
  std::vector<GpuMemoryPool> pools;
  std::string out;
  // One line per GPU, memory in MiB without header or unit; a missing tool or a non-zero exit
  // leaves no pools.
  if (run_program({"nvidia-smi", "--query-gpu=memory.total", "--format=csv,noheader,nounits"}, &out) != 0) {
    return pools;
  }
  std::istringstream lines(out);
  std::string line;
  int index = 0;
  while (std::getline(lines, line)) {
    line = trim_ascii(line);
    if (line.empty()) continue;
    char* end = nullptr;
    unsigned long long mib = std::strtoull(line.c_str(), &end, 10);
    if (end != line.c_str() && mib > 0) {
      // 8192 MiB gives 8192 << 20 = 8589934592 bytes, stored as both total and usable.
      uint64_t bytes = static_cast<uint64_t>(mib) << 20;
      pools.push_back({index, bytes, bytes});
    }
    // Counted for every non-blank line, parsed or not, so a pool keeps the tool's GPU number even
    // when an earlier line was skipped.
    ++index;
  }
  return pools;
}

int tcp_port_listening(int port) {
  // Columns of /proc/net/tcp: sl local_address rem_address st ...;
  // addresses are HEX_IP:HEX_PORT, state 0A is LISTEN.
  bool any_table = false;
  bool seen = false;
  // Both the IPv4 and IPv6 tables are read; -1 comes only when neither opens.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    if (!in) continue;
    any_table = true;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      auto port_of = [](const std::string& address) {
        size_t colon = address.rfind(':');
        // Ports are written in hex: port 8080 appears as ":1F90", which strtol with base 16 reads
        // back.
        return colon == std::string::npos ? -1 : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
      };
      bool local_match = port_of(local) == port;
      // The first listening socket on the port ends the search; other matches, local or remote,
      // only mark the port as seen, for -3.
      if (local_match && state == "0A") return 0;
      if (local_match || port_of(remote) == port) seen = true;
    }
  }
  if (!any_table) return -1;
  return seen ? -3 : -2;
}

namespace {

// The process ids of /proc for which `matches("/proc/<pid>")` is true.
std::vector<pid_t> processes_where(const std::function<bool(const std::string&)>& matches) {
  std::vector<pid_t> pids;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only entries that are wholly a positive number name processes; "self" and similar entries
    // fail the end check.
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    if (matches(std::string("/proc/") + entry->d_name)) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return pids;
}

}  // namespace

std::vector<pid_t> processes_named(const std::string& name) {
  return processes_where([&name](const std::string& base) {
    std::ifstream cmdline(base + "/cmdline", std::ios::binary);
    std::string argv0;
    // argv[0] ends at the first NUL of cmdline; kernel threads have an empty cmdline, so only
    // their comm name can match.
    std::getline(cmdline, argv0, '\0');
    std::string exe_name = argv0.substr(argv0.rfind('/') == std::string::npos ? 0 : argv0.rfind('/') + 1);
    std::string comm = trim_ascii(read_first_line(base + "/comm"));
    return exe_name == name || comm == name;
  });
}

int signal_processes_named(const std::string& name, int signal) {
  int sent = 0;
  for (pid_t pid : processes_named(name)) {
    // The calling process is never signalled, even when its own name matches.
    if (pid != getpid() && ::kill(pid, signal) == 0) ++sent;
  }
  return sent;
}

namespace {

// The '=' is part of the prefix, so only the variable of exactly this name is dropped, not one
// whose name merely begins with it.
constexpr std::string_view kAccessTokenVariable = "LUMENFOLD_ACCESS_TOKEN=";

// The entries of `environment` a child may see, as the pointer array exec
// takes; the strings must outlive it.
std::vector<char*> child_envp(const std::vector<std::string>& environment) {
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  // Filtered again here, so an environment the caller supplies loses the token too.
  for (const std::string& entry : environment) {
    if (!entry.starts_with(kAccessTokenVariable)) envp.push_back(const_cast<char*>(entry.c_str()));
  }
  // exec needs the null terminator; the pointers stay valid only while `environment` lives
  // unchanged.
  envp.push_back(nullptr);
  return envp;
}

std::vector<char*> argument_vector(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // Pointers into `argv`, ending with the null entry exec requires; they are valid as long as
  // `argv` is.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace

std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(kAccessTokenVariable)) out.emplace_back(*entry);
  }
  return out;
}

std::optional<ChildProcess> start_child_process(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) return std::nullopt;
  // Every pipe: [0] read end, [1] write end; all close-on-exec, so children
  // started by other threads at the same moment inherit none of them.
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  // One pipe per requested extra descriptor, matched by index with options.output_fds.
  std::vector<std::array<int, 2>> extra_pipes(options.output_fds.size(), std::array<int, 2>{-1, -1});
  // Closes whichever ends were opened; unopened ones are still -1 and skipped.
  auto close_all = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
      if (fd >= 0) ::close(fd);
    for (const auto& pipe : extra_pipes)
      for (int fd : pipe)
        if (fd >= 0) ::close(fd);
  };
  // Short-circuiting stops at the first pipe2 that fails, so later pipes stay unopened for
  // close_all.
  bool opened = (!options.pipe_stdin || ::pipe2(in_pipe, O_CLOEXEC) == 0) &&
                (!options.pipe_stdout || ::pipe2(out_pipe, O_CLOEXEC) == 0);
  for (auto& pipe : extra_pipes) opened = opened && ::pipe2(pipe.data(), O_CLOEXEC) == 0;
  if (!opened) {
    close_all();
    return std::nullopt;
  }
  // dup2 clears close-on-exec on the copies the child keeps.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  for (size_t i = 0; i < extra_pipes.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, extra_pipes[i][1], options.output_fds[i]);
  }
  // The environment copy is a local that outlives the spawn call, as child_envp's pointers
  // require.
  const std::vector<std::string> environment = options.environment ? *options.environment : child_environment();
  std::vector<char*> envp = child_envp(environment);
  std::vector<char*> args = argument_vector(argv);
  pid_t pid = -1;
  // posix_spawnp searches PATH only when args[0] has no slash.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close_all();
    return std::nullopt;
  }
  ChildProcess child;
  child.pid = pid;
  // The parent closes the child's ends; holding the write end of an output pipe would keep its
  // reader from ever seeing end of file after the child exits.
  if (options.pipe_stdin) {
    ::close(in_pipe[0]);
    child.stdin_fd = in_pipe[1];
  }
  if (options.pipe_stdout) {
    ::close(out_pipe[1]);
    child.stdout_fd = out_pipe[0];
  }
  for (const auto& pipe : extra_pipes) {
    ::close(pipe[1]);
    child.output_fds.push_back(pipe[0]);
  }
  return child;
}

std::optional<ChildProcess> start_child_process(const std::vector<std::string>& argv,
                                                bool pipe_stdin, bool pipe_stdout) {
  ChildOptions options;
  options.pipe_stdin = pipe_stdin;
  options.pipe_stdout = pipe_stdout;
  return start_child_process(argv, options);
}

int wait_child(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Interrupted waits are retried; any other failure, such as a pid that is no child of this
  // process, gives -1. A child killed by SIGKILL gives 128 + 9 = 137.
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int run_program(const std::vector<std::string>& argv, std::string* captured_stdout) {
  auto child = start_child_process(argv, false, captured_stdout != nullptr);
  if (!child) return -1;
  // Output is drained to end of file before waiting, so a child that fills the pipe is not left
  // blocked while this waits for it to exit.
  if (captured_stdout != nullptr) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(child->stdout_fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      captured_stdout->append(buffer, static_cast<size_t>(n));
    }
    ::close(child->stdout_fd);
  }
  return wait_child(child->pid);
}

int ExecuteCMD_C(const char* command, char* result) {
  constexpr size_t kBufferSize = 4096;
  // result is a valid empty string even when popen fails.
  result[0] = '\0';
  FILE* pipe = ::popen(command, "r");
  if (pipe == nullptr) {
    log_info("popen cmd error!");
    std::cout << "popen " << command << " error" << std::endl;
    return -1;
  }
  size_t used = 0;
  char line[kBufferSize];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    size_t len = std::strlen(line);
    // Each line is copied with its NUL, and only when it and the terminator fit: with 4000 bytes
    // used, a 100-byte line stops the reading and result keeps the 4000.
    if (used + len >= kBufferSize) {
      log_info("ExecuteCMD_C exceed the max buffer size!");
      std::cout << "exceed the max buffer size" << std::endl;
      break;
    }
    std::memcpy(result + used, line, len + 1);
    used += len;
  }
  ::pclose(pipe);
  // 0 also after a cut, whatever the command's exit status.
  return 0;
}

std::optional<pid_t> start_detached_process(const std::vector<std::string>& argv,
                                            const std::string& output_file, int pass_fd, int as_fd) {
  if (argv.empty()) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads /dev/null, standard output appends to output_file (created 0644 when
  // absent), and standard error becomes a copy of it; the child applies these actions in this
  // order.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // Only a target above standard error and distinct from pass_fd is used, so the three standard
  // streams set up above are never overwritten; otherwise nothing is passed.
  if (pass_fd >= 0 && as_fd > STDERR_FILENO && as_fd != pass_fd) posix_spawn_file_actions_adddup2(&actions, pass_fd, as_fd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  const std::vector<std::string> environment = child_environment();
  std::vector<char*> envp = child_envp(environment);
  std::vector<char*> args = argument_vector(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

std::vector<pid_t> processes_with_executable(const std::string& path) {
  return processes_where([&path](const std::string& base) {
    char target[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof(target) - 1);
    if (n <= 0) return false;
    // A program file replaced or removed since the start reads "<path> (deleted)".
    std::string exe(target, static_cast<size_t>(n));
    return exe == path || exe == path + " (deleted)";
  });
}

namespace {

// Waits until the process behind `pidfd` has exited (the descriptor becomes
// readable then), at most `limit`.
void wait_pidfd_readable(int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd watched{pidfd, POLLIN, 0};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // poll returns on readiness or timeout; only an interruption loops, with the time left
    // recomputed, and any other error returns at once.
    if (left <= 0 || ::poll(&watched, 1, static_cast<int>(left)) >= 0 || errno != EINTR) return;
  }
}

}  // namespace

void kill_and_wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  // Opened before the signal, so the descriptor refers to this process even if its pid is reused
  // after it exits; -1 on a kernel without pidfd_open.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // When the signal cannot be sent, nothing is waited for.
  if (::kill(pid, SIGKILL) == 0) {
    if (pidfd >= 0) {
      wait_pidfd_readable(pidfd, limit);
    } else {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      // process_running counts a zombie as exited, so an unreaped child still ends this wait.
      while (std::chrono::steady_clock::now() < deadline && process_running(pid)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

bool process_running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // Field 3 of /proc/<pid>/stat is the state; the command name before it is
  // in parentheses and may hold blanks.
  std::string stat = read_first_line("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  // E.g. "1234 (my prog) S 1 ..." gives 'S', two bytes after the last ')'. An unreadable or short
  // line, such as for a process gone between the calls, counts as running.
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  return stat[close + 2] != 'Z';
}

bool set_current_thread_nice(int nice_value) {
  // Linux keeps a nice value per thread, addressed by its thread id.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice_value) == 0;
}

std::optional<int> current_thread_nice() {
  // -1 is also a valid nice value, so errno is cleared first and only a set errno marks failure.
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (value == -1 && errno != 0) return std::nullopt;
  return value;
}

// Thread names hold 15 bytes plus the terminator, and a longer name would be refused outright,
// hence the cut.
void name_current_thread(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

std::vector<std::string> local_ip_addresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address are skipped, as are families other than IPv4 and IPv6, such as
    // link-layer entries; loopback addresses are kept.
    if (entry->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
    } else if (family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text, sizeof(text));
    } else {
      continue;
    }
    addresses.emplace_back(text);
  }
  freeifaddrs(list);
  return addresses;
}
