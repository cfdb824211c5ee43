// Configuration of the service process: what the command line asks for, and
// the settings resolved from it and the environment. Start-up stores them in
// the globals of base/settings.h before any background work starts.
//
// Errors: a bad command line or a missing HOME comes back as
// `ServiceSettings::error`; the caller prints it and exits with status 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the command line asks for.
struct CommandLine {
  bool pdf_worker = false;
  bool mcp = false;  // --mcp: the MCP server on standard input and output
  std::optional<std::string> port_text;  // the port argument, not yet parsed
};
CommandLine scan_command_line(const std::vector<std::string>& args);

// Outcome of resolving the service's settings from the command line and the
// environment. `error` is set (and the process must exit with status 2) when
// HOME is unset or a command-line port is not a decimal integer in 1..65535.
struct ServiceSettings {
  int32_t port = 9080;
  std::string root_dir;
  std::string zotero_data_dir;
  std::string error;
};
ServiceSettings resolve_service_settings(const CommandLine& command_line,
                                         const char* home,
                                         const char* http_port_env,
                                         const char* root_dir_env);

// Stores the resolved settings in the process settings and derives the paths.
void apply_service_settings(const ServiceSettings& settings);
