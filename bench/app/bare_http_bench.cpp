// The peer of the HTTP benchmark: a bare cpp-httplib server with the same
// socket settings as the service, answering POST /ping with a fixed small
// JSON body. Usage: bare_http_bench PORT
#include <httplib.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 9190;
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  server.Post("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Code":200,"Message":"Success!"})", "application/json");
  });
  return server.listen("127.0.0.1", port) ? 0 : 1;
}
