// Small helpers the ingestion drivers share to run the service: wall time,
// a free loopback port, whether a child still runs, and a Zotero item key.
//
// Header only; no state.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

using BenchClock = std::chrono::steady_clock;

inline double seconds_since(BenchClock::time_point start) {
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// A port free on 127.0.0.1 now (0 when none could be had).
inline int free_loopback_port() {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(sock);
  return port;
}

inline bool child_running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// An 8-character item key: `prefix` followed by `n` in base 36.
inline std::string bench_item_key(const std::string& prefix, int n) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string key = prefix;
  while (key.size() < 8) {
    key += digits[n % 36];
    n /= 36;
  }
  return key;
}
