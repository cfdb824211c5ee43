// Starting programs and calling the service's JSON-RPC endpoint, for the
// ingestion drivers that run the real service.
//
// Header only; no state.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Starts `arguments` (the program first, looked up in PATH) with its output
// sent to /dev/null; returns the child's pid.
inline pid_t start_program(const std::vector<std::string>& arguments) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The programs' own output would bury the figures.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The "result" of a JSON-RPC call, or null when the call failed.
inline nlohmann::json rpc(httplib::Client& client, const std::string& method, const nlohmann::json& params) {
  const nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  auto answer = client.Post("/rpc", request.dump(), "application/json");
  if (!answer) return nlohmann::json();
  nlohmann::json parsed = nlohmann::json::parse(answer->body, nullptr, false);
  return parsed.is_object() && parsed.contains("result") ? parsed["result"] : nlohmann::json();
}


// Waits (at most `seconds`) until the service at `pid` answers "/ping".
inline bool wait_until_serving(httplib::Client& client, pid_t pid, double seconds = 10) {
  for (int i = 0; i < seconds * 20 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
    if (client.Post("/ping", "", "text/plain")) return true;
    usleep(50000);
  }
  return false;
}

// Polls "indexStatus" of the library until it reads `wanted` or no longer
// "building" when `wanted` is empty (at most `seconds`); returns the last
// answer. `tick` runs between polls.
template <typename Tick>
nlohmann::json wait_for_index_status(httplib::Client& client, pid_t pid, const std::string& wanted, double seconds,
                                     Tick&& tick) {
  nlohmann::json status;
  for (int i = 0; i < seconds * 20 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
    status = rpc(client, "indexStatus", {{"source", "zotero"}});
    const std::string now = status.is_object() ? status.value("status", "") : "";
    if (wanted.empty() ? now != "building" && !now.empty() : now == wanted) break;
    tick(status);
    usleep(50000);
  }
  return status;
}
