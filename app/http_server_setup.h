// The HTTP server's limits and error answers, set up once by main before any
// route is registered:
// - bodies larger than LUMENFOLD_MAX_BODY_BYTES (default 64 MiB, K/M/G
//   suffixes) get HTTP 413 before they are stored;
// - many idle keep-alive connections cannot take every worker: the pool is
//   large and an idle connection is closed after a few seconds;
// - an exception that escapes a handler, and every 5xx or 413 answer without
//   a body, is answered with a JSON envelope ("Code", "Message") and logged;
// - the listen backlog is raised to 128 (the library compiles in 5);
// - memory taken by a large body is returned to the system afterwards.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <optional>
#include <string>

inline constexpr size_t kDefaultMaxBodyBytes = size_t{64} << 20;
inline constexpr size_t kHttpWorkers = 128;
inline constexpr time_t kKeepAliveIdleSeconds = 5;
inline constexpr int kListenBacklog = 128;
// Bodies from this size on return their memory to the system after the answer.
inline constexpr size_t kTrimAfterBodyBytes = size_t{8} << 20;

// The body limit a LUMENFOLD_MAX_BODY_BYTES value gives: a positive number
// of bytes with an optional K, M or G suffix (powers of 1024, read by
// base/env_number.h); the default when unset, or (with a warning on standard
// error) when it is no such number.
size_t max_body_bytes_from(const char* value);

// Applies the limits and handlers above.
void configure_http_server(httplib::Server& server, size_t max_body_bytes);

// Binds to `address`:`port` and raises the listen backlog; false when the
// address cannot be bound.
bool bind_http_server(httplib::Server& server, const std::string& address, int port);
