// The process's console. Only app/ writes to standard output and standard
// error (the lower layers return a status or log), and every text it prints
// goes through `print_line`, which also writes it to the service log once:
// the console shows it to whoever started the process, the log keeps it.
//
// Where no log is open yet (a refused command line or setting, before
// start-up opens the log) or at all (the --mcp bridge), the text is only
// printed.
//
// Thread safety: may be called from any thread; a line is written whole.
#pragma once

#include <spdlog/common.h>

#include <ostream>
#include <string_view>

// Prints `line` and a newline to `console` (std::cout or std::cerr), and
// logs `log_context` followed by `line` at `level`. `log_context` says in the
// log where the text comes from when the line alone does not (e.g. "/init
// refused: ").
void print_line(std::ostream& console, spdlog::level::level_enum level, std::string_view line,
                std::string_view log_context = {});
