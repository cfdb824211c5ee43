// The agent's console lines: the few one-line messages the task store and
// the provider client have always printed (progress to standard output,
// failures to standard error). Each is printed and written to the service
// log by one call; every other agent message goes to the log only
// (base/logging.h).
//
// Thread safety: any thread.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdio>
#include <string>

#include "base/logging.h"

enum class ConsoleStream { kOut, kErr };

// Prints `line` and a newline on `stream` (flushed) and logs it once at
// `level`.
inline void say(ConsoleStream stream, spdlog::level::level_enum level, const std::string& line) {
  std::FILE* file = stream == ConsoleStream::kOut ? stdout : stderr;
  std::fprintf(file, "%s\n", line.c_str());
  std::fflush(file);
  if (auto logger = lumenfold_agent_logger) logger->log(level, "{}", line);
}

// Progress: standard output, logged as information.
inline void say_out(const std::string& line) { say(ConsoleStream::kOut, spdlog::level::info, line); }
// A failure: standard error, logged as an error.
inline void say_err(const std::string& line) { say(ConsoleStream::kErr, spdlog::level::err, line); }
