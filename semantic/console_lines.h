// The one-line messages the semantic layer prints because the service has
// always printed them (the vector tables' "create dir ... error!", "init vdb
// engine failed!", "Add doc error!", the routes' error texts, ...): one call
// prints the line to its stream and writes it to the service log once, with
// a detail for the log when the line alone does not say which table or page.
// Everything else of the layer goes to the log only.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string_view>

enum class ConsoleStream { kOut, kErr };
enum class LineLevel { kInfo, kWarning, kError };

// Prints `line` and a newline to `stream`; logs "line" or "line (detail)".
void say_line(ConsoleStream stream, LineLevel level, std::string_view line, std::string_view detail = {});
// The same line for the log only.
void log_line(LineLevel level, std::string_view line, std::string_view detail = {});
