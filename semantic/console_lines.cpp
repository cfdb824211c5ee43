/*
 * Turns one message into a console line and a log entry: say_line writes the bare line to stdout
 * or stderr, flushing it with std::endl, then log_line logs it at the chosen level with any detail
 * added in parentheses.
 */
#include "semantic/console_lines.h"

#include <iostream>

#include "base/logging.h"

void log_line(LineLevel level, std::string_view line, std::string_view detail) {
  const std::string text = detail.empty() ? std::string(line) : std::string(line) + " (" + std::string(detail) + ")";
  switch (level) {
    case LineLevel::kInfo:
      log_info("{}", text);
      break;
    case LineLevel::kWarning:
      log_warn("{}", text);
      break;
    case LineLevel::kError:
      log_error("{}", text);
      break;
  }
}

void say_line(ConsoleStream stream, LineLevel level, std::string_view line, std::string_view detail) {
  (stream == ConsoleStream::kOut ? std::cout : std::cerr) << line << std::endl;
  log_line(level, line, detail);
}
