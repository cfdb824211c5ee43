// Registration of the REST routes behind one check of every POST body: a
// body whose JSON nests deeper than kMaxJsonDepth (base/input_limits.h) is
// answered with the route's error envelope before the route's own code sees
// it, so no route logic has to guard itself against deeply nested values.
//
// Routes are registered on the wrapped server in the order of the calls;
// GET and OPTIONS routes (which carry no body) pass unchanged. Use during
// start-up only, on the main thread; the wrapped handlers run on any HTTP
// worker.
#pragma once

#include <httplib.h>

#include <string>

class GuardedRoutes {
 public:
  explicit GuardedRoutes(httplib::Server& server) : server_(server) {}

  GuardedRoutes& Post(const std::string& pattern, httplib::Server::Handler handler);
  GuardedRoutes& Get(const std::string& pattern, httplib::Server::Handler handler);
  GuardedRoutes& Options(const std::string& pattern, httplib::Server::Handler handler);

 private:
  httplib::Server& server_;
};

// The "Code" a route answers a body it cannot read with: 407 for the vector
// search and agent routes, 402 for the others.
int unreadable_body_code(const std::string& path);
