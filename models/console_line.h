// The texts of the local-model management that are printed on the console
// (each named in the header of the function that prints it, e.g. "Local
// model <key> not exist!", "Python home not exist!"): one line on standard
// output or standard error and the same line in the service log, in one
// call. Every other message of the layer goes to the log only.
//
// Thread safety: any thread; lines from two threads may interleave only as
// whole lines.
#pragma once

#include <string>

enum class ConsoleStream { kOutput, kError };

// Standard output with the log at information level; standard error with
// the log at warning level (base/logging.h print_error_line).
void print_console_line(ConsoleStream stream, const std::string& line);
