#include "base/platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/service_process.h"

namespace {

// Background work lowers its own thread: the other threads keep their
// priority and the threads it starts (an engine's trainer) take the lower one.
TEST(Platform, ThreadNiceValueIsPerThreadAndInherited) {
  const std::optional<int> main_before = current_thread_nice();
  ASSERT_TRUE(main_before.has_value());
  std::optional<int> lowered;
  std::optional<int> child;
  bool set = false;
  std::thread([&] {
    set = set_current_thread_nice(19);
    lowered = current_thread_nice();
    std::thread([&] { child = current_thread_nice(); }).join();
  }).join();
  EXPECT_TRUE(set);
  EXPECT_EQ(lowered, 19);
  EXPECT_EQ(child, 19);
  EXPECT_EQ(current_thread_nice(), main_before);
}

TEST(Platform, MachineIdentityIsBuiltFromTheMachineId) {
  const std::string id = getUniqueID();
  EXPECT_EQ(id, getUniqueID());
  std::ifstream file("/etc/machine-id");
  std::string machine_id;
  std::getline(file, machine_id);
  if (!std::regex_match(machine_id, std::regex("[0-9a-f]{32}"))) {
    // No machine id here: another source, or none.
    EXPECT_TRUE(id == "unknown-mac" ||
                std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << id;
    return;
  }
  // 32 lower-case hex digits become an upper-case UUID: 8-4-4-4-12.
  std::string expected;
  for (size_t i = 0; i < machine_id.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) expected += '-';
    expected += static_cast<char>(std::toupper(static_cast<unsigned char>(machine_id[i])));
  }
  EXPECT_EQ(id, expected);
}

TEST(Platform, MemoryAndThreads) {
  ASSERT_TRUE(total_memory_bytes().has_value());
  EXPECT_GT(*total_memory_bytes(), 64ull << 20);
  EXPECT_GT(hardware_threads(), 0);
}

TEST(Platform, TcpPortStates) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  // Bound but not listening: not listed as a listening socket.
  EXPECT_NE(tcp_port_listening(port), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(tcp_port_listening(port), 0);
  ::close(fd);
  EXPECT_EQ(tcp_port_listening(free_tcp_port()), -2);
}

TEST(Platform, ChildProcessesWithArgumentVectors) {
  std::string out;
  // No shell: the argument reaches the program verbatim.
  EXPECT_EQ(run_program({"printf", "%s", "a b; echo injected"}, &out), 0);
  EXPECT_EQ(out, "a b; echo injected");
  EXPECT_EQ(run_program({"sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(run_program({"/nonexistent/program"}), -1);
}

namespace {

std::string read_to_end(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

// A child gets the pipes and the environment it was given, and never the
// service's access token, whichever environment it starts with.
TEST(Platform, ChildProcessPipesAndEnvironment) {
  ::setenv("LUMENFOLD_ACCESS_TOKEN", "secret-token-for-the-test", 1);
  ::setenv("LF_PLATFORM_TEST_OWN", "inherited", 1);
  const std::string script = "echo \"${LF_PLATFORM_TEST_OWN-unset} ${LUMENFOLD_ACCESS_TOKEN-unset}\"; "
                             "echo \"${LF_PLATFORM_TEST_GIVEN-unset}\" >&3";
  ChildOptions options;
  options.pipe_stdout = true;
  options.output_fds = {3};
  auto inherited = start_child_process({"/bin/sh", "-c", script}, options);
  ASSERT_TRUE(inherited.has_value());
  ASSERT_EQ(inherited->output_fds.size(), 1u);
  EXPECT_EQ(read_to_end(inherited->stdout_fd), "inherited unset\n");
  EXPECT_EQ(read_to_end(inherited->output_fds[0]), "unset\n");
  EXPECT_EQ(wait_child(inherited->pid), 0);

  options.environment = std::vector<std::string>{"LF_PLATFORM_TEST_GIVEN=given",
                                                 "LUMENFOLD_ACCESS_TOKEN=secret-token-for-the-test"};
  auto given = start_child_process({"/bin/sh", "-c", script}, options);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(read_to_end(given->stdout_fd), "unset unset\n");
  EXPECT_EQ(read_to_end(given->output_fds[0]), "given\n");
  EXPECT_EQ(wait_child(given->pid), 0);

  const std::vector<std::string> environment = child_environment();
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "LF_PLATFORM_TEST_OWN=inherited"), 1);
  for (const std::string& entry : environment) EXPECT_FALSE(entry.starts_with("LUMENFOLD_ACCESS_TOKEN=")) << entry;
  ::unsetenv("LUMENFOLD_ACCESS_TOKEN");
  ::unsetenv("LF_PLATFORM_TEST_OWN");
}

TEST(Platform, ProcessesByName) {
  auto child = start_child_process({"sleep", "30"}, false, false);
  ASSERT_TRUE(child.has_value());
  auto pids = processes_named("sleep");
  EXPECT_NE(std::find(pids.begin(), pids.end(), child->pid), pids.end());
  ::kill(child->pid, SIGKILL);
  EXPECT_EQ(wait_child(child->pid), 128 + SIGKILL);
}

TEST(Platform, ExecuteCmdCapturesOutputAndStopsBeforeOverflow) {
  char buffer[4096];
  EXPECT_EQ(ExecuteCMD_C("printf 'one\\ntwo\\n'", buffer), 0);
  EXPECT_STREQ(buffer, "one\ntwo\n");
  // 50 lines of 100 bytes: the line that would pass 4,095 bytes ends the read.
  EXPECT_EQ(ExecuteCMD_C("for i in $(seq 50); do printf '%099d\\n' $i; done", buffer), 0);
  EXPECT_EQ(std::string(buffer).size(), 4000u);
}

}  // namespace
