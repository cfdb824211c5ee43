#include "app/console.h"

#include <string>

#include "base/logging.h"

void print_line(std::ostream& console, spdlog::level::level_enum level, std::string_view line,
                std::string_view log_context) {
  // One write, so that lines printed by several threads do not interleave.
  std::string text(line);
  text += '\n';
  console << text << std::flush;
  if (auto logger = lumenfold_agent_logger) logger->log(level, "{}{}", log_context, line);
}
