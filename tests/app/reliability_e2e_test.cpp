// Faults of the vector side and the HTTP front, sent as requests to the
// running service: numbers outside their stored type, weak access tokens,
// concurrent first "/add"s to a new table, junk pages, damaged table
// folders, a killed embedding server, and slow or numerous clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/rpc/rpc_test_support.h"
#include "tests/support/process_threads.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

ServiceOptions vector_options(const std::string& root = "") {
  ServiceOptions options;
  options.root_dir = root;
  options.env["LUMENFOLD_EMBEDDING_PORT"] = std::to_string(free_tcp_port());
  return options;
}

json post(const ServiceProcess& service, const std::string& path, const std::string& body) {
  auto result = service.post(path, body);
  return result ? json::parse(result->body) : json();
}

json pages(int first_id, int count, const std::string& words) {
  json files = json::array();
  for (int i = 0; i < count; ++i)
    files.push_back({{"pageContent", words + " page " + std::to_string(i)},
                     {"metadata", {{"id", first_id + i}, {"page_no", i + 1}, {"source", "s.pdf"}}}});
  return files;
}

// The number of pages the table holds ("Total" of "/search"), -1 without it.
int table_total(const ServiceProcess& service, const std::string& key) {
  const json answer = post(service, "/search", json{{"key", key}, {"query", "page"}}.dump());
  return answer.value("Code", 0) == 200 ? answer.value("Total", -1) : -1;
}

bool table_total_becomes(const ServiceProcess& service, const std::string& key, int wanted) {
  for (int i = 0; i < 600; ++i) {
    if (table_total(service, key) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return table_total(service, key) == wanted;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// True once the service has closed the connection (or answered on it).
bool closed_by_service(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || n > 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

TEST(Reliability, NumbersOutsideTheirStoredTypeAreRefused) {
  TempDir root;
  ServiceProcess service(vector_options(root.path()));
  auto add_page = [](const std::string& id, const std::string& page_no) {
    return R"({"key":"ranges","files":[{"pageContent":"text","metadata":{"id":)" + id + R"(,"page_no":)" + page_no +
           R"(,"source":"s"}}]})";
  };
  struct Case {
    const char* path;
    std::string body;
    int code;
    const char* message_part;
  };
  const Case cases[] = {
      {"/add", add_page("9223372036854775808", "1"), 402, "metadata.id must be a whole number"},
      {"/add", add_page("18446744073709551615", "1"), 402, "metadata.id"},
      {"/add", add_page("true", "1"), 402, "metadata.id"},
      {"/add", add_page("7.5", "1"), 402, "metadata.id"},
      {"/add", add_page("1", "1099511627777"), 402, "metadata.page_no must be a whole number"},
      {"/add", add_page("1", "-2147483649"), 402, "metadata.page_no"},
      {"/add", add_page("1", "true"), 402, "metadata.page_no"},
      {"/search", R"({"key":"ranges","query":"q","topn":4294967297})", 407, "topn must be a whole number"},
      {"/search", R"({"key":"ranges","query":"q","topn":true})", 407, "topn"},
      {"/searchContext", R"({"query":"q","topn":4294967297})", 407, "topn"},
      {"/searchContext", R"({"query":"q","fusion":{"second_pages":4294967297}})", 407, "second_pages"},
      {"/searchContext", R"({"query":"q","fusion":{"vector_depth":true}})", 407, "vector_depth"},
      {"/getAIResultsByTaskId", R"({"taskid":18446744073709551615})", 402, "task id must be a whole number"},
      {"/getStatusByTaskIds", R"({"taskids":[9223372036854775808]})", 402, "task id"},
      {"/updateSyncNoteStatus", R"({"ids":[9223372036854775808]})", 201, "integers"},
      // Within range, the same requests are served as before.
      {"/add", add_page("9223372036854775807", "2147483647"), 200, "Add document successfully!"},
      {"/add", add_page("-9223372036854775808", "10.0"), 200, "Add document successfully!"},
      {"/search", R"({"key":"never","query":"q","topn":10000})", 402, "vdb engine not exist!"},
  };
  for (const Case& c : cases) {
    const json answer = post(service, c.path, c.body);
    EXPECT_EQ(answer.value("Code", 0), c.code) << c.path << " " << c.body << " -> " << answer.dump();
    EXPECT_NE(answer.value("Message", std::string()).find(c.message_part), std::string::npos)
        << c.path << " " << c.body << " -> " << answer.dump();
  }
  // The two pages in range are stored under their own ids, nothing wrapped
  // onto them.
  ASSERT_TRUE(table_total_becomes(service, "ranges", 2));
}

TEST(Reliability, WeakAccessTokensAreRefusedAtStart) {
  const std::pair<std::string, bool> cases[] = {
      {" ", false}, {"                ", false}, {"\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t", false},
      {"short", false}, {"fifteen-chars-x", false}, {"sixteen-chars-ok", true},
  };
  for (const auto& [token, starts] : cases) {
    ServiceOptions options;
    options.env["LUMENFOLD_BIND_ADDRESS"] = "0.0.0.0";
    options.env["LUMENFOLD_ACCESS_TOKEN"] = token;
    options.wait_until_ready = starts;
    ServiceProcess service(options);
    if (starts) {
      EXPECT_EQ(service.post("/ping", "")->status, 200) << "[" << token << "]";
      continue;
    }
    EXPECT_EQ(service.wait_exit(10000), 2) << "[" << token << "]";
    EXPECT_NE(service.stderr_text().find("LUMENFOLD_ACCESS_TOKEN is"), std::string::npos) << service.stderr_text();
  }
}

TEST(Reliability, ConcurrentFirstAddsToANewTableAllLand) {
  TempDir root;
  ServiceProcess service(vector_options(root.path()));
  constexpr int kClients = 8;
  constexpr int kPages = 40;
  std::vector<std::thread> clients;
  std::atomic<int> acknowledged{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const json body = {{"key", "fresh-table"}, {"files", pages(c * 1000, kPages, "concurrent")}};
      if (post(service, "/add", body.dump()).value("Code", 0) == 200) ++acknowledged;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(acknowledged, kClients);
  EXPECT_TRUE(table_total_becomes(service, "fresh-table", kClients * kPages)) << table_total(service, "fresh-table");
  const std::string log = read_file(root.path() + "/lumenfold-agent.log");
  EXPECT_EQ(log.find("init vdb engine failed"), std::string::npos);
  EXPECT_EQ(log.find("create dir"), std::string::npos);
}

TEST(Reliability, JunkPagesAreCountedInOneLogLine) {
  TempDir root;
  ServiceProcess service(vector_options(root.path()));
  json files = json::array();
  for (int i = 0; i < 20000; ++i) files.push_back(0);
  files.push_back({{"pageContent", "kept page"}, {"metadata", {{"id", 1}, {"page_no", 1}, {"source", "s"}}}});
  const size_t log_before = fs::file_size(root.path() + "/lumenfold-agent.log");
  EXPECT_EQ(post(service, "/add", json{{"key", "junk"}, {"files", files}}.dump())["Code"], 200);
  ASSERT_TRUE(table_total_becomes(service, "junk", 1));
  const size_t grown = fs::file_size(root.path() + "/lumenfold-agent.log") - log_before;
  EXPECT_LT(grown, 4096u) << "the log grew by " << grown << " bytes for one request";
  EXPECT_LT(service.stdout_text().size() + service.stderr_text().size(), 64u * 1024);
  EXPECT_NE(read_file(root.path() + "/lumenfold-agent.log").find("20000 of 20001 pages skipped"), std::string::npos);
}

TEST(Reliability, DamagedTableFoldersAreRepairedOrSetAside) {
  TempDir root;
  const std::string tables = root.path() + "/vectors/default";
  {
    ServiceProcess first(vector_options(root.path()));
    EXPECT_EQ(post(first, "/add", json{{"key", "torn"}, {"files", pages(1, 5, "torn")}}.dump())["Code"], 200);
    ASSERT_TRUE(table_total_becomes(first, "torn", 5));
    EXPECT_EQ(first.terminate(), 0);
  }
  // As a crash may leave them: a torn schema beside whole documents, an
  // empty table folder, and one the engine cannot open at all.
  write_file(tables + "/torn/data/schema.json", R"({"name":"to)");
  fs::create_directories(tables + "/empty");
  fs::create_directories(tables + "/unopenable");
  write_file(tables + "/unopenable/data", "a file where the data folder belongs");

  ServiceProcess service(vector_options(root.path()));
  // Rebuilt from what was readable.
  EXPECT_TRUE(table_total_becomes(service, "torn", 5));
  // Never a permanent 500: each table takes pages again and finds them.
  for (const char* key : {"torn", "empty", "unopenable"}) {
    EXPECT_EQ(post(service, "/add", json{{"key", key}, {"files", pages(100, 3, key)}}.dump())["Code"], 200) << key;
  }
  EXPECT_TRUE(table_total_becomes(service, "torn", 8));
  EXPECT_TRUE(table_total_becomes(service, "empty", 3));
  EXPECT_TRUE(table_total_becomes(service, "unopenable", 3));
  // The folder that could not be opened was kept aside and reported once.
  EXPECT_FALSE(fs::is_empty(root.path() + "/vectors/damaged"));
  const std::string log = read_file(root.path() + "/lumenfold-agent.log");
  const size_t first = log.find("vector table unopenable is damaged");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("vector table unopenable is damaged", first + 1), std::string::npos);
}

TEST(Reliability, KilledEmbeddingServerIsStartedAgainAndWaitingPagesStored) {
  TempDir root;
  ServiceProcess service(vector_options(root.path()));
  EXPECT_EQ(post(service, "/add", json{{"key", "watched"}, {"files", pages(1, 10, "before")}}.dump())["Code"], 200);
  ASSERT_TRUE(table_total_becomes(service, "watched", 10));
  const pid_t server = child_process_named(service.pid(), "embedding-server");
  ASSERT_GT(server, 0);
  ::kill(server, SIGKILL);
  // Sent while the server is down: acknowledged, and stored once it is back.
  EXPECT_EQ(post(service, "/add", json{{"key", "watched"}, {"files", pages(100, 20, "during")}}.dump())["Code"], 200);
  EXPECT_TRUE(table_total_becomes(service, "watched", 30)) << table_total(service, "watched");
  const pid_t restarted = child_process_named(service.pid(), "embedding-server");
  EXPECT_GT(restarted, 0);
  EXPECT_NE(restarted, server);
  // Killed again: started again (the pause doubles, from 1 s).
  ::kill(restarted, SIGKILL);
  EXPECT_EQ(post(service, "/add", json{{"key", "watched"}, {"files", pages(200, 5, "again")}}.dump())["Code"], 200);
  EXPECT_TRUE(table_total_becomes(service, "watched", 35));
  const json answer = post(service, "/search", json{{"key", "watched"}, {"query", "during"}}.dump());
  EXPECT_EQ(answer.value("Code", 0), 200) << answer.dump();
}

TEST(Reliability, SlowClientsAreCutOffAndOneAddressIsCapped) {
  ServiceOptions options;
  options.env["LUMENFOLD_REQUEST_READ_SECONDS"] = "2";
  options.env["LUMENFOLD_MAX_CONNECTIONS_PER_ADDRESS"] = "4";
  ServiceProcess service(options);
  const std::string request =
      "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, ' ');
  // Eight clients send their request a byte every 200 ms, for up to 8 s:
  // none of them is still open at the end, and the service answers others
  // meanwhile.
  constexpr int kSlow = 8;
  std::vector<int> sockets;
  for (int i = 0; i < kSlow; ++i) sockets.push_back(connect_loopback(service.port()));
  std::vector<bool> closed(kSlow, false);
  bool answered_meanwhile = false;
  size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < until && sent < request.size()) {
    for (int i = 0; i < kSlow; ++i) {
      if (closed[i]) continue;
      if (closed_by_service(sockets[i]) || ::send(sockets[i], &request[sent], 1, MSG_NOSIGNAL) != 1) closed[i] = true;
    }
    ++sent;
    // The cap: at most four of the eight are kept from the first moment on.
    if (sent == 3) {
      EXPECT_GE(std::count(closed.begin(), closed.end(), true), kSlow - 4);
    }
    if (!answered_meanwhile) {
      auto ping = service.post("/ping", "");
      answered_meanwhile = ping && ping->status == 200;
    }
    if (std::count(closed.begin(), closed.end(), true) == kSlow) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(answered_meanwhile);
  EXPECT_EQ(std::count(closed.begin(), closed.end(), true), kSlow) << "after " << sent << " bytes each";
  for (int fd : sockets) ::close(fd);
  // A whole request sent at once is served as before.
  EXPECT_EQ(service.post("/ping", "")->status, 200);
}

TEST(Reliability, AddWithoutAnEmbeddingProgramIsRefused) {
  TempDir root;
  // The package cannot be installed where a file takes its folder's name.
  write_file(root.path() + "/embeddings", "not a folder");
  ServiceProcess service(vector_options(root.path()));
  json answer;
  // Refused once start-up has settled the vector side (at first the pages
  // would wait for it).
  ASSERT_TRUE(eventually([&] {
    answer = post(service, "/add", json{{"key", "nowhere"}, {"files", pages(1, 2, "lost")}}.dump());
    return answer.value("Code", 0) == 403;
  })) << answer.dump();
  EXPECT_EQ(answer["Message"], "embedding server not ready!");
  // A batch without storable pages is still acknowledged as before.
  EXPECT_EQ(post(service, "/add", R"({"key":"nowhere","files":[]})")["Code"], 200);
}
