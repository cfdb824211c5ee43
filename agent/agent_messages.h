// The agent's one-line messages: each goes to standard output (progress) or
// standard error (failures) as the store has always printed it, and to the
// service log. Thread safety: any thread.
#pragma once

#include <cstdio>
#include <string>

#include "base/logging.h"

inline void say_out(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  log_info("{}", line);
}

inline void say_err(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  log_error("{}", line);
}
