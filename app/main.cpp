// lumenfold-agent: the service, or with --pdf-worker a PDF worker process.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ingest/pdf_worker.h"
#include "rpc/rpc_endpoint.h"
#include "semantic/vector_engine.h"
#include "app/rest_routes.h"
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
    pdf_worker_main_loop(index_nice_from_env(std::getenv("LUMENFOLD_INDEX_NICE")));
    return 0;
  }

  ServiceSettings settings = resolve_service_settings(command_line, std::getenv("HOME"),
                                                      std::getenv("QUIREWISE_HTTP_PORT"),
                                                      std::getenv("QUIREWISE_ROOT_DIR"));
  if (!settings.error.empty()) {
    std::cerr << settings.error << std::endl;
    leave_process(2);
  }
  apply_service_settings(settings);
  apply_environment_settings(read_environment_settings());
  is_mac_apple_chip = is_apple_chip();
  init_lumenfold_logger(log_file_path);
  log_info("lumenfold agent {} starting, root {}, port {}", lumenfold_version, local_llm_root_dir, port);

  fill_local_model_catalogue();
  std::string vexdb_error;
  if (!load_vector_engine_library(local_llm_root_dir, vexdb_error)) {
    std::fprintf(stderr, "Error getting symbol 'InitV2': %s\n", vexdb_error.c_str());
    log_error("Error getting symbol 'InitV2': {}", vexdb_error);
    leave_process(1);
  }

  queue_startup_jobs();
  start_long_lived_threads();

  httplib::Server server;
  // Without TCP_NODELAY every answer on a kept-alive connection waits for
  // the peer's delayed ACK (about 40 ms); the plug-in keeps connections open.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // instance share the port silently; keep only SO_REUSEADDR so a restart
  // can bind while old connections linger in TIME_WAIT.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  const size_t http_workers = std::max<size_t>(8, std::thread::hardware_concurrency() > 1
                                                      ? std::thread::hardware_concurrency() - 1
                                                      : 1);
  server.new_task_queue = [http_workers] { return new httplib::ThreadPool(http_workers); };

  quirewise_rpc::register_quirewise_rpc(server);
  register_rest_routes(server);

  install_shutdown_signals([&server] { server.stop(); });

  if (!server.bind_to_port("0.0.0.0", port)) {
    log_error("cannot listen on 0.0.0.0:{}", port);
    std::cerr << "cannot listen on 0.0.0.0:" << port << std::endl;
    leave_process(1);
  }
  log_info("listening on 0.0.0.0:{}", port);
  server.listen_after_bind();

  log_info("stopping");
  run_shutdown_hooks();
  log_info("stopped");
  leave_process(0);
}
