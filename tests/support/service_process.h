// Starts the real lumenfold-agent executable for end-to-end tests and talks
// HTTP to it. Each ServiceProcess runs the service on a free loopback port
// with a temporary root directory (QUIREWISE_ROOT_DIR) unless told
// otherwise, and stops it (SIGTERM, then SIGKILL) when destroyed.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

// A TCP port nobody listens on right now. Another process may take it before
// it is used: a ServiceProcess on a port of its own choosing whose service
// exits with the bind-failure status is started again on another port.
int free_tcp_port();

struct ServiceOptions {
  std::vector<std::string> args;                        // after argv[0]; empty = "--port <free port>"
  std::map<std::string, std::optional<std::string>> env;  // nullopt = unset the variable
  std::string root_dir;                                 // empty = a fresh temporary directory
  bool wait_until_ready = true;                         // wait until POST /ping answers on `port`
  int port = 0;                                         // 0 = a free port (retried when taken)
};

class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceOptions options = {});
  ~ServiceProcess();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& root() const { return root_; }

  // Waits until the process exits (at most `timeout_ms`); returns its exit
  // status, or nullopt when it is still running.
  std::optional<int> wait_exit(int timeout_ms);
  // Sends SIGTERM and waits for the exit status.
  std::optional<int> terminate(int timeout_ms = 10000);
  bool wait_ready(int timeout_ms = 10000);
  // Standard error and output captured so far.
  std::string stderr_text() const;
  std::string stdout_text() const;

  std::unique_ptr<httplib::Client> client() const;
  // POST a JSON-RPC call; returns the parsed answer.
  nlohmann::json rpc(const std::string& method, const nlohmann::json& params, const nlohmann::json& id = 1) const;
  nlohmann::json rpc_result(const std::string& method, const nlohmann::json& params) const;
  // Polls "indexStatus" of the Zotero library until it says "ready" (60 s at
  // most; a test failure when it never does) and returns the last status.
  nlohmann::json wait_for_library_ready() const;
  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& content_type = "application/json") const;

 private:
  std::unique_ptr<TempDir> temp_root_;
  std::unique_ptr<TempDir> output_dir_;
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};
