// lumenfold-agent: the service, or with --pdf-worker a PDF worker process.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/pdf_worker.h"
#include "rpc/rpc_endpoint.h"
#include "semantic/vector_engine.h"
#include "app/access_policy.h"
#include "app/connection_guard.h"
#include "app/http_server_setup.h"
#include "app/mcp_stdio.h"
#include "rpc/mcp_http.h"
#include "app/rest_routes.h"
#include "app/service_runtime.h"
#include "app/startup.h"
#include "app/config.h"
#include "app/environment.h"
#include "models/local_model_catalogue.h"
#include "base/settings.h"
#include "base/logging.h"
#include "base/platform.h"
#include "base/shutdown.h"

namespace {

// Background threads (pools, index threads, long-lived loops, start-up jobs)
// never end by themselves, and static destructors would wait for them:
// leave at once after flushing what was written.
[[noreturn]] void leave_process(int status) {
  flush_lumenfold_logger();
  std::cout.flush();
  std::cerr.flush();
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  CommandLine command_line = scan_command_line(args);
  if (command_line.pdf_worker) {
    pdf_worker_main_loop(index_nice_from_env(std::getenv("LUMENFOLD_INDEX_NICE")),
                         worker_ocr_options_from_env(std::getenv("LUMENFOLD_OCR"), std::getenv("LUMENFOLD_OCR_LANGUAGES"),
                                                     std::getenv("LUMENFOLD_OCR_CACHE"),
                                                     std::getenv("LUMENFOLD_OCR_PROGRESS_FD")));
    return 0;
  }
  if (command_line.mcp) {
    const char* home = std::getenv("HOME");
    const ServiceSettings target = resolve_service_settings(command_line, home != nullptr ? home : "/",
                                                            std::getenv("QUIREWISE_HTTP_PORT"), nullptr);
    if (!target.error.empty()) {
      std::cerr << target.error << std::endl;
      leave_process(2);
    }
    leave_process(run_mcp_stdio(mcp_bridge_target(target.port, std::getenv("LUMENFOLD_BIND_ADDRESS"),
                                                  std::getenv("LUMENFOLD_ACCESS_TOKEN"))));
  }

  // Child programs that must end with the service (the embedding server)
  // learn which process that is, to tell a service that ended while they
  // were starting. Set before any thread exists.
  ::setenv("LUMENFOLD_SERVICE_PID", std::to_string(::getpid()).c_str(), 1);

  // A user's own allocator settings stay as they are.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables == nullptr || std::string_view(tunables).find("glibc.malloc.") == std::string_view::npos) {
    return_freed_heap_promptly();
  }

  ServiceSettings settings = resolve_service_settings(command_line, std::getenv("HOME"),
                                                      std::getenv("QUIREWISE_HTTP_PORT"),
                                                      std::getenv("QUIREWISE_ROOT_DIR"));
  if (!settings.error.empty()) {
    std::cerr << settings.error << std::endl;
    leave_process(2);
  }
  AccessPolicy access = resolve_access_policy(
      std::getenv("LUMENFOLD_BIND_ADDRESS"), std::getenv("LUMENFOLD_ACCESS_TOKEN"), std::getenv("LUMENFOLD_ALLOWED_ORIGINS"));
  if (!access.error.empty()) {
    std::cerr << access.error << std::endl;
    leave_process(2);
  }
  set_own_origins(access, settings.port);
  const size_t max_body_bytes = max_body_bytes_from(std::getenv("LUMENFOLD_MAX_BODY_BYTES"));
  apply_service_settings(settings);
  apply_environment_settings(read_environment_settings());
  is_mac_apple_chip = is_apple_chip();
  init_lumenfold_logger(log_file_path);
  log_info("lumenfold agent {} starting, root {}, port {}", lumenfold_version, local_llm_root_dir, port);
  // Every layer's process-wide state, before any thread that uses it.
  ServiceRuntime runtime;

  fill_local_model_catalogue();
  std::string vexdb_error;
  if (!load_vector_engine_library(local_llm_root_dir, vexdb_error)) {
    std::fprintf(stderr, "Error getting symbol 'InitV2': %s\n", vexdb_error.c_str());
    log_error("Error getting symbol 'InitV2': {}", vexdb_error);
    leave_process(1);
  }

  resume_library_indexing();
  queue_startup_jobs();
  start_long_lived_threads();

  GuardedHttpServer server(connection_limits_from(std::getenv("LUMENFOLD_REQUEST_READ_SECONDS"),
                                                  std::getenv("LUMENFOLD_MAX_CONNECTIONS_PER_ADDRESS")));
  configure_http_server(server, max_body_bytes);
  install_access_policy(server, access);

  quirewise_rpc::register_quirewise_rpc(server);
  lumenfold_mcp::register_mcp_routes(server);
  register_rest_routes(server);

  install_shutdown_signals([&server] { server.stop(); });

  if (!bind_http_server(server, access.bind_address, port)) {
    log_error("cannot listen on {}:{}", access.bind_address, port);
    std::cerr << "cannot listen on " << access.bind_address << ":" << port << std::endl;
    leave_process(1);
  }
  log_info("listening on {}:{}", access.bind_address, port);
  server.listen_after_bind();

  log_info("stopping");
  run_shutdown_hooks();
  log_info("stopped");
  leave_process(0);
}
