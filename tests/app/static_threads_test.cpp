// Nothing runs before main: a program linking every layer of the service
// (this test executable) has one thread when its first test starts. The
// check runs in a fresh copy of this executable, since tests that ran before
// it in this process may have started pools and indexes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/platform.h"
#include "tests/support/process_threads.h"

namespace {

constexpr const char* kProbeVariable = "LUMENFOLD_TEST_THREAD_PROBE";

// Runs only in the copy started below, as its only test.
TEST(StaticThreads, ProbeCountsThreadsAtFirstTest) {
  if (std::getenv(kProbeVariable) == nullptr) GTEST_SKIP() << "runs in the copy started by TestBinaryStartsNoThreadBeforeMain";
  EXPECT_EQ(thread_count(::getpid()), 1);
}

TEST(StaticThreads, TestBinaryStartsNoThreadBeforeMain) {
  ::setenv(kProbeVariable, "1", 1);
  std::string output;
  const int status = run_program({executable_path(), "--gtest_filter=StaticThreads.ProbeCountsThreadsAtFirstTest"},
                                 &output);
  ::unsetenv(kProbeVariable);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
