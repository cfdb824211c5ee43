#include "app/http_server_setup.h"

#include <malloc.h>
#include <sys/socket.h>

#include <exception>
#include <iostream>

#include "base/logging.h"
#include "app/rest_envelope.h"
#include "base/env_number.h"
#include "base/input_limits.h"
#include "base/logging.h"

namespace {

// The library's default also sets SO_REUSEPORT, which would let a second
// instance share the port silently; keep only SO_REUSEADDR so a restart
// can bind while old connections linger in TIME_WAIT.
void reuse_address_only(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

std::string status_text(int status) {
  if (status == 413) return "request body too large";
  return "internal error";
}

}  // namespace

size_t max_body_bytes_from(const char* value) {
  if (value == nullptr) return kDefaultMaxBodyBytes;
  const std::optional<int64_t> parsed = parse_env_number(value, EnvNumberSuffix::kSize);
  if (parsed && *parsed > 0) return static_cast<size_t>(*parsed);
  print_console_line(ConsoleStream::kError,
                     "ignoring LUMENFOLD_MAX_BODY_BYTES \"" + input_excerpt(value) +
                         "\": expected a number of bytes with an optional K, M or G",
                     spdlog::level::warn);
  return kDefaultMaxBodyBytes;
}

void configure_http_server(httplib::Server& server, size_t max_body_bytes) {
  // Without TCP_NODELAY every answer on a kept-alive connection waits for
  // the peer's delayed ACK (about 40 ms); the plug-in keeps connections open.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  // Each open connection holds a worker while it idles; with many workers
  // and a short idle time a burst of idle connections cannot lock out a
  // new client for long.
  server.set_keep_alive_timeout(kKeepAliveIdleSeconds);
  server.new_task_queue = [] { return new httplib::ThreadPool(kHttpWorkers); };
  server.set_payload_max_length(max_body_bytes);
  server.set_socket_options(reuse_address_only);
  // A large body leaves the heap grown by its size several times over
  // (the body, the parsed value); hand that back once the answer is sent.
  server.set_logger([](const httplib::Request& req, const httplib::Response&) {
    if (req.body.size() >= kTrimAfterBodyBytes) malloc_trim(0);
  });
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    what = input_excerpt(what);
    log_error("{} {} failed: {}", req.method, input_excerpt(req.path), what);
    res.status = 500;
    res.set_content(to_json_text(rest_envelope(500, "internal error: " + what)), "application/json");
  });
  server.set_error_handler(httplib::Server::HandlerWithResponse([max_body_bytes](const httplib::Request& req,
                                                                                 httplib::Response& res) {
    if (!res.body.empty() || (res.status != 413 && res.status < 500)) return httplib::Server::HandlerResponse::Unhandled;
    std::string message = status_text(res.status);
    if (res.status == 413) message += ": the limit is " + std::to_string(max_body_bytes) + " bytes (LUMENFOLD_MAX_BODY_BYTES)";
    log_warn("{} {}: {} {}", req.method, input_excerpt(req.path), res.status, message);
    res.set_content(to_json_text(rest_envelope(res.status, message)), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
}

bool bind_http_server(httplib::Server& server, const std::string& address, int port) {
  // The library shows the listening socket only to the socket-options
  // callback, which it calls while binding; kept to raise the backlog.
  socket_t listening = INVALID_SOCKET;
  server.set_socket_options([&listening](socket_t sock) {
    reuse_address_only(sock);
    listening = sock;
  });
  const bool bound = server.bind_to_port(address, port);
  server.set_socket_options(reuse_address_only);
  if (!bound) return false;
  if (listening != INVALID_SOCKET && ::listen(listening, kListenBacklog) != 0) {
    log_warn("cannot raise the listen backlog to {}", kListenBacklog);
  }
  return true;
}
