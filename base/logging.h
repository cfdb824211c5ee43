// The service's rotating file logger "lumenfold-agent".
//
// `lumenfold_agent_logger` is set once by `init_lumenfold_logger` on the main
// thread before any background work starts and is read-only afterwards; the
// logger itself is thread-safe. It stays null in PDF worker mode and in unit
// tests, so code logging through it must go through `log_info` and friends
// (which do nothing without a logger) or check it first.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

extern std::shared_ptr<spdlog::logger> lumenfold_agent_logger;

// Creates <root>/lumenfold-agent.log (100 MiB x 3 rotating files, default
// pattern, level info) and starts the 50 ms flusher. On failure prints
// "lumenfold agent logger initialize error!" to standard output and leaves
// the logger null.
void init_lumenfold_logger(const std::string& log_file);

// Flushes the logger now (used before the process exits).
void flush_lumenfold_logger();

enum class ConsoleStream { kOutput, kError };

// The service's console lines (the few texts it has always printed): `line`
// and a newline go to `stream`, flushed, and the same line to the service log
// once, at `level`. Every other message goes to the log only.
// `log_context` goes before the line in the log only, where the line alone
// does not say which table, page or request it is about (e.g. "/init
// refused: "). Without a log (before start-up opens it, in the --mcp bridge)
// the line is only printed.
void print_console_line(ConsoleStream stream, std::string_view line, spdlog::level::level_enum level,
                        std::string_view log_context = {});
// Standard output logged as information; standard error logged as a warning.
void print_console_line(ConsoleStream stream, std::string_view line);

// The one-line message of an item that failed (a parser's, or background
// work's): `line` and a newline go to standard error, as the service has
// always printed them, and the line goes to the service log as a warning.
void print_error_line(const std::string& line);

template <typename... Args>
void log_info(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  if (auto logger = lumenfold_agent_logger) logger->info(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warn(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  if (auto logger = lumenfold_agent_logger) logger->warn(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void log_error(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  if (auto logger = lumenfold_agent_logger) logger->error(fmt, std::forward<Args>(args)...);
}
