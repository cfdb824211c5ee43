// Console texts: printed once on the stream asked for, and written to the
// service log once, with their context, when a log is open.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "base/logging.h"

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(Console, EachTextIsPrintedOnceAndLoggedOnce) {
  std::ostringstream log;
  lumenfold_agent_logger =
      std::make_shared<spdlog::logger>("console-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  print_console_line(ConsoleStream::kError, "cannot listen on 127.0.0.1:1", spdlog::level::err);
  print_console_line(ConsoleStream::kOutput, "zotero_data_dir is empty", spdlog::level::info, "/init refused: ");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  lumenfold_agent_logger->flush();
  lumenfold_agent_logger.reset();

  EXPECT_EQ(err, "cannot listen on 127.0.0.1:1\n");
  EXPECT_EQ(out, "zotero_data_dir is empty\n");
  EXPECT_EQ(count_of(log.str(), "cannot listen on 127.0.0.1:1"), 1u) << log.str();
  EXPECT_EQ(count_of(log.str(), "[error] cannot listen"), 1u) << log.str();
  EXPECT_EQ(count_of(log.str(), "[info] /init refused: zotero_data_dir is empty"), 1u) << log.str();
}

TEST(Console, WithoutALogTextsAreOnlyPrinted) {
  ASSERT_EQ(lumenfold_agent_logger, nullptr);
  testing::internal::CaptureStderr();
  print_console_line(ConsoleStream::kError, "HOME is not set", spdlog::level::err);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "HOME is not set\n");
}

}  // namespace
