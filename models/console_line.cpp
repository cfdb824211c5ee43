/*
 * Sends error lines to print_error_line, and prints every other line to standard output and logs
 * it.
 */
#include "models/console_line.h"

#include <iostream>

#include "base/logging.h"

void print_console_line(ConsoleStream stream, const std::string& line) {
  if (stream == ConsoleStream::kError) {
    print_error_line(line);
    return;
  }
  std::cout << line << std::endl;
  log_info("{}", line);
}
