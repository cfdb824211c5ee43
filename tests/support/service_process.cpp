/*
 * Starts the agent executable as a child process with its own root directory, environment and
 * port, then polls POST /ping until it answers. Tests reach it through HTTP and JSON-RPC helpers.
 * exit_status_ caches the status once the child is reaped, so wait_exit, terminate and the
 * destructor all share it and the child is reaped only once. The destructor sends SIGTERM, then
 * SIGKILL if the process is still running after 10 seconds.
 */
#include "tests/support/service_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

// Binding port 0 lets the kernel choose a free port. The socket is closed before returning, so
// another process can take the port before the service binds it.
int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

namespace {

// Tries of a service on a port of its own choosing; another process may take
// a port from free_tcp_port before the service binds it.
constexpr int kPortAttempts = 5;
// The exit status that is treated as a failed bind, and retried, when the service chose its own
// port.
constexpr int kBindFailureStatus = 1;

pid_t spawn_service(std::vector<std::string> args, const std::map<std::string, std::optional<std::string>>& env,
                    const std::string& out_path, const std::string& err_path) {
  // In the child, each variable with a value is set and each nullopt is unset, which removes
  // QUIREWISE_HTTP_PORT from the inherited environment unless options.env gives it. Exit 126 means
  // a redirect failed and 127 means execv failed.
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    for (const auto& [key, value] : env) {
      if (value) ::setenv(key.c_str(), value->c_str(), 1);
      else ::unsetenv(key.c_str());
    }
    if (!std::freopen(out_path.c_str(), "w", stdout)) _exit(126);
    if (!std::freopen(err_path.c_str(), "w", stderr)) _exit(126);
    std::vector<char*> argv;
    // argv points into the child's copy of args, which stays alive until execv replaces the
    // process.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// True when a socket listening on `port` is known and none of them belongs
// to `pid`: whoever answers there is another process (the service itself is
// about to fail its bind). Unreadable /proc tables prove nothing.
bool port_held_by_another_process(pid_t pid, int port) {
  std::set<std::string> inodes;  // of the listening sockets on the port
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string local, state, inode, skip;
      // The inode is the tenth whitespace-separated field of each table row.
      if (!(fields >> skip >> local >> skip >> state >> skip >> skip >> skip >> skip >> skip >> inode)) continue;
      const size_t colon = local.rfind(':');
      // State 0A is a listening socket, and the port is the hex text after the last colon, e.g.
      // "00000000:1F90" is port 8080.
      if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        inodes.insert("socket:[" + inode + "]");
      }
    }
  }
  std::error_code error;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
  // An empty inode set or an unreadable fd directory returns false, so the caller goes on to ask
  // /ping.
  if (inodes.empty() || error) return false;
  for (const auto& fd : fds) {
    // A socket's fd link reads "socket:[inode]", the same form stored in inodes.
    if (inodes.count(std::filesystem::read_symlink(fd.path(), error).string())) return false;
  }
  return true;
}

}  // namespace

ServiceProcess::ServiceProcess(ServiceOptions options) {
  output_dir_ = std::make_unique<TempDir>();
  if (options.root_dir.empty()) {
    temp_root_ = std::make_unique<TempDir>();
    root_ = temp_root_->path() + "/root";
  } else {
    root_ = options.root_dir;
  }
  std::map<std::string, std::optional<std::string>> env = {
      {"QUIREWISE_ROOT_DIR", root_},
      {"QUIREWISE_HTTP_PORT", std::nullopt},
  };
  for (const auto& [key, value] : options.env) env[key] = value;

  // Retries are made only when neither a port nor arguments were given, because only then does
  // this code choose the port.
  const bool own_port = options.port == 0 && options.args.empty();
  for (int attempt = 1;; ++attempt) {
    port_ = options.port != 0 ? options.port : free_tcp_port();
    std::vector<std::string> args = {LUMENFOLD_AGENT_EXE};
    if (options.args.empty()) {
      args.push_back("--port");
      args.push_back(std::to_string(port_));
    } else {
      args.insert(args.end(), options.args.begin(), options.args.end());
    }
    // Cleared so that the status of a failed earlier attempt does not stand for the new child.
    exit_status_.reset();
    pid_ = spawn_service(std::move(args), env, output_dir_->file("stdout"), output_dir_->file("stderr"));
    if (!options.wait_until_ready || wait_ready()) return;
    // Up to 5 attempts, each with a fresh port, are made while the child exits with status 1.
    if (own_port && attempt < kPortAttempts && exit_status_ == kBindFailureStatus) continue;
    const std::string message = "service did not answer /ping; stderr: " + stderr_text();
    // A child that is still running is killed and reaped before the error is thrown.
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(5000);
    }
    throw std::runtime_error(message);
  }
}

ServiceProcess::~ServiceProcess() {
  // Nothing to stop if the child was already reaped or never started.
  if (exit_status_ || pid_ <= 0) return;
  if (!terminate(10000)) {
    ::kill(pid_, SIGKILL);
    wait_exit(5000);
  }
}

std::optional<int> ServiceProcess::wait_exit(int timeout_ms) {
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Deaths by signal are coded as 128 plus the signal number, e.g. SIGKILL gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> ServiceProcess::terminate(int timeout_ms) {
  if (!exit_status_) ::kill(pid_, SIGTERM);
  return wait_exit(timeout_ms);
}

bool ServiceProcess::wait_ready(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // wait_exit(0) is one non-blocking check; a child that has already exited can never become
    // ready.
    if (wait_exit(0)) return false;
    // Whoever else holds the port is not asked (it may never answer); the
    // second look covers a bind between the first and the answer.
    if (!port_held_by_another_process(pid_, port_)) {
      httplib::Client c("127.0.0.1", port_);
      // A 200 ms connect timeout keeps each poll short within the overall deadline.
      c.set_connection_timeout(0, 200000);
      auto res = c.Post("/ping", "", "application/json");
      if (res && res->status == 200 && !port_held_by_another_process(pid_, port_)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ServiceProcess::stderr_text() const { return read_file(output_dir_->file("stderr")); }
std::string ServiceProcess::stdout_text() const { return read_file(output_dir_->file("stdout")); }

std::unique_ptr<httplib::Client> ServiceProcess::client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
  // A 60-second read timeout, for requests that take long to answer.
  c->set_read_timeout(60, 0);
  return c;
}

httplib::Result ServiceProcess::post(const std::string& path, const std::string& body,
                                     const std::string& content_type) const {
  return client()->Post(path, body, content_type);
}

nlohmann::json ServiceProcess::rpc(const std::string& method, const nlohmann::json& params,
                                   const nlohmann::json& id) const {
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  auto res = post("/rpc", request.dump());
  if (!res) throw std::runtime_error("no answer from /rpc");
  // parse throws if the body is not JSON.
  return nlohmann::json::parse(res->body);
}

nlohmann::json ServiceProcess::rpc_result(const std::string& method, const nlohmann::json& params) const {
  nlohmann::json answer = rpc(method, params);
  // A JSON-RPC answer without "result", such as an error reply, becomes an exception that carries
  // the whole answer.
  if (!answer.contains("result")) throw std::runtime_error("rpc " + method + " failed: " + answer.dump());
  return answer["result"];
}

nlohmann::json ServiceProcess::wait_for_library_ready() const {
  nlohmann::json status;
  // Up to 600 polls about 100 ms apart, so roughly a minute plus the time the calls take.
  for (int i = 0; i < 600; ++i) {
    status = rpc_result("indexStatus", {{"source", "zotero"}});
    // An answer without "status" counts as not ready.
    if (status.value("status", "") == "ready") return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // On timeout the test is marked failed, but the last status is still returned to the caller.
  ADD_FAILURE() << "index not ready: " << status.dump();
  return status;
}
