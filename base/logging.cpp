#include "base/logging.h"

#include <spdlog/sinks/rotating_file_sink.h>

#include <chrono>
#include <iostream>
#include <thread>

std::shared_ptr<spdlog::logger> lumenfold_agent_logger;

namespace {

constexpr size_t kMaxLogFileBytes = 104857600;  // 100 MiB
constexpr size_t kMaxLogFiles = 3;

// spdlog 1.10's flush_every only takes whole seconds; the log must reach the
// file within 50 ms, so a small thread of our own flushes every logger.
void start_flusher() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    }
  }).detach();
}

}  // namespace

void init_lumenfold_logger(const std::string& log_file) {
  try {
    lumenfold_agent_logger =
        spdlog::rotating_logger_mt("lumenfold-agent", log_file, kMaxLogFileBytes, kMaxLogFiles, false);
  } catch (const std::exception&) {
    lumenfold_agent_logger.reset();
  }
  if (!lumenfold_agent_logger) {
    std::cout << "lumenfold agent logger initialize error!" << std::endl;
  }
  start_flusher();
}

void print_console_line(ConsoleStream stream, std::string_view line, spdlog::level::level_enum level,
                        std::string_view log_context) {
  // One write, so that lines printed by several threads do not interleave.
  std::string text(line);
  text += '\n';
  (stream == ConsoleStream::kOutput ? std::cout : std::cerr) << text << std::flush;
  if (auto logger = lumenfold_agent_logger) logger->log(level, "{}{}", log_context, line);
}

void print_console_line(ConsoleStream stream, std::string_view line) {
  print_console_line(stream, line, stream == ConsoleStream::kOutput ? spdlog::level::info : spdlog::level::warn);
}

void print_error_line(const std::string& line) { print_console_line(ConsoleStream::kError, line); }

void flush_lumenfold_logger() {
  if (auto logger = lumenfold_agent_logger) logger->flush();
}
