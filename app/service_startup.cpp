/*
 * Implements the start-up steps as private methods that run calls in a fixed order. It stops at
 * the first failing Status, which refuse turns into an exit status. State passes between steps
 * through members: apply_settings fills access_, build_layer_states creates runtime_,
 * register_routes creates server_, and listen uses access_ and server_. listen blocks until the
 * server stops and then runs the shutdown hooks.
 */
#include "app/service_startup.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/logging.h"
#include "app/environment.h"
#include "app/http_server_setup.h"
#include "app/rest_routes.h"
#include "app/startup.h"
#include "base/logging.h"
#include "base/platform.h"
#include "base/settings.h"
#include "base/shutdown.h"
#include "models/local_model_catalogue.h"
#include "rpc/mcp_http.h"
#include "rpc/rpc_endpoint.h"
#include "semantic/vector_engine.h"

ServiceStartup::ServiceStartup(CommandLine command_line) : command_line_(std::move(command_line)) {}

namespace {

// A step that cannot go on: its reason printed and logged, the status the
// process ends with returned.
int refuse(const Status& step, int exit_status) {
  // The step's message is reported at error level. The returned status goes back through run to
  // main, which ends the process with it.
  print_console_line(ConsoleStream::kError, step.message(), spdlog::level::err);
  return exit_status;
}

}  // namespace

int ServiceStartup::run() {
  // A refused settings step returns 2 before the log is opened; the vector engine and listen steps
  // return 1.
  if (Status settings = apply_settings(); !settings.ok()) return refuse(settings, kBadSettingsStatus);
  open_log();
  build_layer_states();
  if (Status engine = load_vector_engine(); !engine.ok()) return refuse(engine, kCannotStartStatus);
  load_stored_state();
  start_background_work();
  register_routes();
  if (Status listening = listen(); !listening.ok()) return refuse(listening, kCannotStartStatus);
  return 0;
}

Status ServiceStartup::apply_settings() {
  // Child programs that must end with the service (the embedding server)
  // learn which process that is, to tell a service that ended while they
  // were starting. Set before any thread exists.
  ::setenv("LUMENFOLD_SERVICE_PID", std::to_string(::getpid()).c_str(), 1);
  // A user's own allocator settings stay as they are.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  // return_freed_heap_promptly is skipped when GLIBC_TUNABLES already contains any glibc.malloc.
  // tunable.
  if (tunables == nullptr || std::string_view(tunables).find("glibc.malloc.") == std::string_view::npos) {
    return_freed_heap_promptly();
  }

  const ServiceSettings settings = resolve_service_settings(command_line_, std::getenv("HOME"),
                                                            std::getenv("QUIREWISE_HTTP_PORT"),
                                                            std::getenv("QUIREWISE_ROOT_DIR"));
  // Settings and access policy are both resolved and checked before anything is applied, so a bad
  // value leaves the global settings unchanged.
  if (!settings.error.empty()) return Status::failure(settings.error);
  access_ = resolve_access_policy(std::getenv("LUMENFOLD_BIND_ADDRESS"), std::getenv("LUMENFOLD_ACCESS_TOKEN"),
                                  std::getenv("LUMENFOLD_ALLOWED_ORIGINS"));
  if (!access_.error.empty()) return Status::failure(access_.error);
  // The own origins depend on the resolved port, so they are set only after both checks have
  // passed.
  set_own_origins(access_, settings.port);
  apply_service_settings(settings);
  apply_environment_settings(read_environment_settings());
  is_mac_apple_chip = is_apple_chip();
  return Status::success();
}

void ServiceStartup::open_log() {
  init_lumenfold_logger(log_file_path);
  log_info("lumenfold agent {} starting, root {}, port {}", lumenfold_version, local_llm_root_dir, port);
}

void ServiceStartup::build_layer_states() {
  // Every layer's process-wide state, before any thread that uses it.
  runtime_.emplace();
  fill_local_model_catalogue();
  connect_layers();
}

Status ServiceStartup::load_vector_engine() {
  std::string vexdb_error;
  if (load_vector_engine_library(local_llm_root_dir, vexdb_error)) return Status::success();
  // On failure, vexdb_error holds the loader's reason, and it is appended to the message.
  return Status::failure("Error getting symbol 'InitV2': " + vexdb_error);
}

void ServiceStartup::load_stored_state() {
  resume_library_indexing();
  queue_stored_state_loading();
}

void ServiceStartup::start_background_work() {
  queue_startup_jobs();
  start_long_lived_threads();
}

void ServiceStartup::register_routes() {
  // Created only here, after the background work has started, with the read timeout and
  // per-address connection limits taken from the environment.
  server_ = std::make_unique<GuardedHttpServer>(connection_limits_from(
      std::getenv("LUMENFOLD_REQUEST_READ_SECONDS"), std::getenv("LUMENFOLD_MAX_CONNECTIONS_PER_ADDRESS")));
  configure_http_server(*server_, max_body_bytes_from(std::getenv("LUMENFOLD_MAX_BODY_BYTES")));
  // The access policy is installed before any route; then /rpc, /mcp and the REST table are
  // registered in that order.
  install_access_policy(*server_, access_);
  quirewise_rpc::register_quirewise_rpc(*server_);
  lumenfold_mcp::register_mcp_routes(*server_);
  register_rest_routes(*server_);
}

Status ServiceStartup::listen() {
  // The signal handler only stops the server; listen_after_bind then returns on the main thread,
  // which logs and runs the shutdown hooks.
  install_shutdown_signals([server = server_.get()] { server->stop(); });
  // Binding is done apart from listening, so a port that cannot be bound gives status 1 before the
  // listening line is logged.
  if (!bind_http_server(*server_, access_.bind_address, port)) {
    return Status::failure("cannot listen on " + access_.bind_address + ":" + std::to_string(port));
  }
  log_info("listening on {}:{}", access_.bind_address, port);
  server_->listen_after_bind();

  log_info("stopping");
  run_shutdown_hooks();
  log_info("stopped");
  return Status::success();
}
