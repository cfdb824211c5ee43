// The HTTP server's own handling of each connection, so that slow or
// numerous clients cannot take the workers:
// - a request's line, headers and body must arrive within a deadline
//   (LUMENFOLD_REQUEST_READ_SECONDS, default 10 s) from its first byte; a
//   client that sends a few bytes at a time is cut off then. Between
//   requests a kept-alive connection waits at most the keep-alive time.
// - one client address holds at most LUMENFOLD_MAX_CONNECTIONS_PER_ADDRESS
//   connections (default 64, half the workers). A new connection beyond
//   that takes the place of the address's connection that has been waiting
//   on its client the longest (idle, or still sending its request), which
//   is closed; when all of them are running handlers, the new one is
//   answered 503 and closed. So a flood from one address never holds more
//   than that many workers, and a new request from the same address (the
//   plug-in shares 127.0.0.1 with every local program) still gets in. All
//   loopback addresses (127.0.0.0/8, ::1) count as one address, since a
//   local program may connect from any of them.
//
// Everything else (parsing, routing, handlers, answers) is the library's.
//
// Thread safety: one GuardedHttpServer per process, created by main; its
// connection table is guarded by one mutex, held only to admit, evict and
// drop a connection, never while reading or writing.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

inline constexpr int kDefaultRequestReadSeconds = 10;
inline constexpr int kDefaultMaxConnectionsPerAddress = 64;

struct ConnectionLimits {
  std::chrono::milliseconds request_read_deadline{kDefaultRequestReadSeconds * 1000};
  size_t max_connections_per_address = kDefaultMaxConnectionsPerAddress;
};

// LUMENFOLD_REQUEST_READ_SECONDS (whole seconds, at least 1) and
// LUMENFOLD_MAX_CONNECTIONS_PER_ADDRESS (at least 1); null, no number or
// below 1 gives the default.
ConnectionLimits connection_limits_from(const char* read_seconds, const char* per_address);

class ConnectionTable;

class GuardedHttpServer : public httplib::Server {
 public:
  explicit GuardedHttpServer(ConnectionLimits limits);
  ~GuardedHttpServer() override;

 private:
  bool process_and_close_socket(socket_t sock) override;

  const ConnectionLimits limits_;
  std::unique_ptr<ConnectionTable> connections_;
};
