/*
 * Wraps route registration so that every POST body is checked for excessive JSON nesting before
 * the route's handler runs. GET and OPTIONS handlers are registered unchanged. Each method returns
 * the wrapper, so registrations can be chained.
 */
#include "app/guarded_routes.h"

#include <utility>

#include "app/rest_envelope.h"
#include "base/input_limits.h"
#include "base/logging.h"

int unreadable_body_code(const std::string& path) {
  // Exact path match only: "/agent" gives 407, "/init" gives 402.
  return path == "/search" || path == "/searchContext" || path == "/agent" ? 407 : 402;
}

GuardedRoutes& GuardedRoutes::Post(const std::string& pattern, httplib::Server::Handler handler) {
  // The handler is moved into the closure, which the server then owns.
  server_.Post(pattern, [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (json_nesting_exceeds(req.body)) {
      const std::string message = json_too_deep_message();
      log_warn("{}: {}", req.path, message);
      send_rest_answer(res, rest_envelope(unreadable_body_code(req.path), message));
      // The route's handler is never called for such a body.
      return;
    }
    handler(req, res);
  });
  return *this;
}

GuardedRoutes& GuardedRoutes::Get(const std::string& pattern, httplib::Server::Handler handler) {
  server_.Get(pattern, std::move(handler));
  return *this;
}

GuardedRoutes& GuardedRoutes::Options(const std::string& pattern, httplib::Server::Handler handler) {
  server_.Options(pattern, std::move(handler));
  return *this;
}
