/*
 * Turns the argument list and environment values into service settings, then into the process-wide
 * globals. scan_command_line only collects the raw port text; resolve_service_settings validates
 * it and applies the environment. apply_service_settings must come last because it derives every
 * path from the root directory.
 */
#include "app/config.h"

#include "base/env_number.h"

#include "base/settings.h"
#include "text_search/vector_table_names.h"

CommandLine scan_command_line(const std::vector<std::string>& args) {
  CommandLine result;
  for (size_t i = 1; i < args.size(); ++i) {
    // Scanning stops here: later arguments are ignored, but a port taken from an earlier "--port"
    // is kept.
    if (args[i] == "--pdf-worker") {
      result.pdf_worker = true;
      return result;
    }
    if (args[i] == "--mcp") {
      result.mcp = true;
      continue;
    }
    if (args[i] == "--port" && i + 1 < args.size()) {
      result.port_text = args[i + 1];
      ++i;
    }
  }
  // A lone "--port" is a "--port" without value, which is ignored.
  if (args.size() == 2 && args[1] != "--port" && args[1] != "--mcp") result.port_text = args[1];
  return result;
}

ServiceSettings resolve_service_settings(const CommandLine& command_line,
                                         const char* home,
                                         const char* http_port_env,
                                         const char* root_dir_env) {
  ServiceSettings settings;
  if (command_line.port_text) {
    auto parsed = parse_decimal_int(*command_line.port_text);
    if (!parsed || *parsed < 1 || *parsed > 65535) {
      settings.error = "invalid port \"" + *command_line.port_text +
                       "\": expected a decimal number from 1 to 65535\n"
                       "usage: lumenfold-agent [--port N | N] [--mcp] [--pdf-worker]";
      return settings;
    }
    settings.port = *parsed;
  }
  if (http_port_env != nullptr) {
    // When the environment port parses, it overrides the command-line port; when it does not, the
    // port set above stays.
    if (auto parsed = parse_env_int32(http_port_env)) settings.port = *parsed;
  }
  if (home == nullptr) {
    settings.error = "HOME is not set: the service cannot choose its root directory";
    return settings;
  }
  const std::string home_dir = home;
  settings.root_dir = home_dir + "/.lumenfold";
  // An empty root setting counts as unset, leaving $HOME/.lumenfold.
  if (root_dir_env != nullptr && *root_dir_env != '\0') settings.root_dir = root_dir_env;
  settings.zotero_data_dir = home_dir + "/Zotero";
  return settings;
}

void apply_service_settings(const ServiceSettings& settings) {
  port = settings.port;
  local_llm_root_dir = settings.root_dir;
  set_zotero_data_dir(settings.zotero_data_dir);
  default_zotero_data_dir = settings.zotero_data_dir;
  log_file_path = local_llm_root_dir + "/lumenfold-agent.log";
  parsed_pages_vdb_dir = local_llm_root_dir + "/" + kVectorStoreFolder;
  general_text_index_dir = local_llm_root_dir + "/standard-text-index";
  private_text_index_dir = local_llm_root_dir + "/private-text-index";
}
