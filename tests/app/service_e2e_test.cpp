// End-to-end checks of the service shell: process modes, ports, root
// directory, logging, REST shell routes and shutdown, against the real
// executable.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/platform.h"
#include "tests/support/service_process.h"

namespace {

using nlohmann::json;

bool answers_ping(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(0, 300000);
  auto res = c.Post("/ping", "", "application/json");
  return res && res->status == 200;
}

// Writes one worker request (little-endian length, path) and reads the reply
// header: failed byte, page count, title length.
std::string worker_roundtrip(const std::vector<std::string>& args, const std::string& path) {
  TempDir dir;
  std::string request;
  uint32_t n = static_cast<uint32_t>(path.size());
  for (int i = 0; i < 4; ++i) request.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  request += path;
  write_file(dir.file("request"), request);
  std::string command = std::string("cd ") + dir.path() + " && env QUIREWISE_ROOT_DIR=" + dir.file("root") +
                        " " + LUMENFOLD_AGENT_EXE;
  for (const auto& a : args) command += " " + a;
  command += " < request > reply";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("root"))) << "worker mode must not log or create the root";
  return read_file(dir.file("reply"));
}

TEST(ServiceShell, WorkerModeAnswersThePipeProtocolAndBindsNothing) {
  const std::string missing_reply("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9);
  EXPECT_EQ(worker_roundtrip({"--pdf-worker"}, "/no/such/file.pdf"), missing_reply);
  int port = free_tcp_port();
  EXPECT_EQ(worker_roundtrip({"--port", std::to_string(port), "--pdf-worker"}, "/no/such.pdf"), missing_reply);

  // A worker given a port, probed while it runs: once it has answered a
  // request it is past its start-up, and its input stays open.
  auto worker = start_child_process({LUMENFOLD_AGENT_EXE, "--port", std::to_string(port), "--pdf-worker"}, true, true);
  ASSERT_TRUE(worker.has_value());
  const std::string path = "/no/such.pdf";
  std::string request = {static_cast<char>(path.size()), '\0', '\0', '\0'};
  request += path;
  EXPECT_EQ(::write(worker->stdin_fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string reply(9, '\0');
  size_t got = 0;
  while (got < reply.size()) {
    ssize_t n = ::read(worker->stdout_fd, reply.data() + got, reply.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(reply, missing_reply);
  EXPECT_NE(tcp_port_listening(port), 0);
  EXPECT_FALSE(answers_ping(port));
  ::close(worker->stdin_fd);
  ::close(worker->stdout_fd);
  EXPECT_EQ(wait_child(worker->pid), 0);  // end of input ends the worker
}

TEST(ServiceShell, PortFromArgumentsAndEnvironment) {
  struct Case {
    std::vector<std::string> args;  // "P" stands for the chosen port, "Q" for a second one
    std::optional<std::string> env_port;
    char listens_on;  // 'P' or 'Q'
  };
  const std::vector<Case> cases = {
      {{"P"}, std::nullopt, 'P'},
      {{"--port", "P", "unrecognised"}, std::nullopt, 'P'},
      {{"--port", "Q"}, "P", 'P'},
      {{"--port", "P"}, "not-a-number", 'P'},
  };
  for (const auto& c : cases) {
    int p = free_tcp_port();
    int q = free_tcp_port();
    ServiceOptions options;
    for (const auto& a : c.args) options.args.push_back(a == "P" ? std::to_string(p) : a == "Q" ? std::to_string(q) : a);
    if (c.env_port) options.env["QUIREWISE_HTTP_PORT"] = *c.env_port == "P" ? std::to_string(p) : *c.env_port;
    options.port = c.listens_on == 'P' ? p : q;
    ServiceProcess service(options);  // waits for /ping on the expected port
    EXPECT_TRUE(answers_ping(service.port()));
  }
}

TEST(ServiceShell, DefaultPortAndRootFromHome) {
  TempDir home;
  ServiceOptions options;
  options.args = {"unrecognised", "--port"};  // a final --port is ignored: port 9080
  options.port = 9080;
  options.env["HOME"] = home.path();
  options.env["QUIREWISE_ROOT_DIR"] = "";  // empty counts as unset
  options.root_dir = home.path() + "/.lumenfold";
  options.wait_until_ready = false;
  ServiceProcess service(options);
  if (!service.wait_ready()) {
    // Port 9080 belongs to another program on this machine right now.
    ASSERT_EQ(service.wait_exit(5000), 1) << service.stderr_text();
    GTEST_SKIP() << "port 9080 is in use";
  }
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/.lumenfold/lumenfold-agent.log"));
}

TEST(ServiceShell, StartupFailuresExitWithStatus) {
  {
    ServiceOptions options;
    options.env["HOME"] = std::nullopt;
    options.wait_until_ready = false;
    ServiceProcess service(options);
    EXPECT_EQ(service.wait_exit(10000), 2);
    EXPECT_NE(service.stderr_text().find("HOME"), std::string::npos);
  }
  {
    ServiceOptions options;
    options.args = {"--port", "70000"};
    options.wait_until_ready = false;
    ServiceProcess service(options);
    EXPECT_EQ(service.wait_exit(10000), 2);
    EXPECT_NE(service.stderr_text().find("usage"), std::string::npos);
  }
  {
    ServiceProcess first;
    ServiceOptions options;
    options.port = first.port();
    options.wait_until_ready = false;
    ServiceProcess second(options);
    EXPECT_EQ(second.wait_exit(10000), 1);
    EXPECT_NE(second.stderr_text().find("cannot listen"), std::string::npos);
  }
}

TEST(ServiceShell, LogsUnderRootAndStopsCleanlyOnSigterm) {
  ServiceProcess service;
  const std::string log = service.root() + "/lumenfold-agent.log";
  // The log is flushed every 50 ms.
  for (int i = 0; i < 100 && read_file(log).find("listening") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(read_file(log).find("[lumenfold-agent] [info]"), std::string::npos);
  EXPECT_EQ(service.terminate(), 0);
}

TEST(ServiceShell, AnswersOnNonLoopbackAddress) {
  std::string address;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof(text));
      if (std::string(text).rfind("127.", 0) != 0) {
        address = text;
        break;
      }
    }
    freeifaddrs(list);
  }
  if (address.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  {
    // Closed by default: nothing listens on the other interfaces.
    ServiceProcess closed;
    httplib::Client c(address, closed.port());
    c.set_connection_timeout(2);
    EXPECT_FALSE(c.Post("/ping", "", "application/json"));
  }
  // Other interfaces are opened only on request, and then need the token.
  ServiceOptions options;
  options.env["LUMENFOLD_BIND_ADDRESS"] = "0.0.0.0";
  options.env["LUMENFOLD_ACCESS_TOKEN"] = "e2e-token-0123456789abcdef";
  ServiceProcess service(options);
  httplib::Client c(address, service.port());
  for (const char* authorization : {"", "Bearer e2e-token-0123456789abcdeF", "Basic e2e-token-0123456789abcdef"}) {
    httplib::Headers headers;
    if (*authorization != '\0') headers.emplace("Authorization", authorization);
    auto refused = c.Post("/ping", headers, "", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << authorization;
  }
  auto res = c.Post("/ping", httplib::Headers{{"Authorization", "Bearer e2e-token-0123456789abcdef"}}, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The loopback interface needs no token.
  EXPECT_EQ(service.post("/ping", "")->status, 200);
}

TEST(ServiceShell, RestShellRoutes) {
  ServiceProcess service;
  auto client = service.client();

  for (const char* path : {"/rpc", "/ping", "/no/such/path"}) {
    auto res = client->Options(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 204) << path;
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "POST, GET, OPTIONS");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  }

  auto ping = client->Post("/ping", "{not json", "application/json");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(ping->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS, PUT, DELETE");
  json body = json::parse(ping->body);
  EXPECT_EQ(body["Code"], 200);
  EXPECT_EQ(body["Message"], "Success!");
  EXPECT_EQ(body["Active"], true);
  EXPECT_EQ(body["Version"], "v1.5.0");
  EXPECT_TRUE(body["DeviceId"].is_string());
  EXPECT_EQ(body["TotalIndexedDocs"], 0);

  auto get_ping = client->Get("/ping");
  ASSERT_TRUE(get_ping);
  EXPECT_EQ(get_ping->status, 404);
}

// The start-up steps leave their lines in order, and a step that refuses to
// start says why once on standard error and once in the log.
TEST(ServiceShell, StartupStepsAreLoggedInOrderAndRefusalsOnce) {
  auto count_of = [](const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  };
  ServiceProcess first;
  const std::string log = first.root() + "/lumenfold-agent.log";
  for (int i = 0; i < 100 && read_file(log).find("listening") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ServiceOptions options;
  options.port = first.port();
  options.wait_until_ready = false;
  ServiceProcess second(options);
  ASSERT_EQ(second.wait_exit(10000), 1);
  const std::string refusal = "cannot listen on 127.0.0.1:" + std::to_string(first.port());
  EXPECT_EQ(count_of(second.stderr_text(), refusal), 1u) << second.stderr_text();
  const std::string second_log = read_file(second.root() + "/lumenfold-agent.log");
  EXPECT_EQ(count_of(second_log, "[error] " + refusal), 1u) << second_log;
  EXPECT_EQ(second_log.find("listening"), std::string::npos) << second_log;

  EXPECT_EQ(first.terminate(), 0);
  const std::string text = read_file(log);
  const size_t starting = text.find("lumenfold agent v1.5.0 starting");
  const size_t listening = text.find("listening on 127.0.0.1:" + std::to_string(first.port()));
  const size_t stopping = text.find("stopping");
  const size_t stopped = text.find("stopped");
  ASSERT_NE(starting, std::string::npos) << text;
  ASSERT_NE(listening, std::string::npos) << text;
  ASSERT_NE(stopped, std::string::npos) << text;
  EXPECT_LT(starting, listening) << text;
  EXPECT_LT(listening, stopping) << text;
  EXPECT_LT(stopping, stopped) << text;
}

}  // namespace
