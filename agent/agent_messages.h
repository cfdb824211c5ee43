// The agent's console lines: the few one-line messages the task store and
// the provider client have always printed (progress to standard output,
// failures to standard error). Each is printed and written to the service
// log by one call; every other agent message goes to the log only
// (base/logging.h).
//
// Thread safety: any thread.
#pragma once

#include <string>

#include "base/logging.h"

// Progress: standard output, logged as information.
inline void say_out(const std::string& line) {
  print_console_line(ConsoleStream::kOutput, line, spdlog::level::info);
}
// A failure: standard error, logged as an error.
inline void say_err(const std::string& line) { print_console_line(ConsoleStream::kError, line, spdlog::level::err); }
