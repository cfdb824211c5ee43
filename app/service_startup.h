// The service's start-up: named steps that `run` takes one after another on
// the main thread, each relying only on the steps before it.
//
//   1. settings          what child processes and the allocator must know
//                        before any thread exists; command line,
//                        environment, access policy: a bad one ends the
//                        process with status 2 and its reason on standard
//                        error
//   2. log               the rotating log; the "starting" line
//   3. layer states      `ServiceRuntime` (every layer's state object,
//                        installed), the local model catalogue, the layers'
//                        callbacks and provider endpoints
//   4. vector engine     libvexdb and its operations; missing, the process
//                        ends with status 1 ("Error getting symbol 'InitV2'")
//   5. stored state      the interrupted documents job queued again; the task
//                        database and then the stored full-text indexes
//                        loaded on `thread_pool()`
//   6. background work   the four start-up jobs, the agent task thread and
//                        the documents-job thread
//   7. routes            the HTTP server and its limits, "/rpc", "/mcp", the
//                        REST routes
//   8. listen            until SIGTERM/SIGINT (a port that cannot be bound
//                        ends the process with status 1), then the shutdown
//                        hooks
//
// Each step has ended when the next begins. Steps 5 and 6 start work that
// goes on beside the main thread, and requests arrive before it ends:
// whatever needs a state that such work makes ready waits on that state's
// readiness signal, never a sleep (the
// documents-job thread until loading the stored indexes has ended, the
// ingest layer's index readiness; page embedding until the stored indexes
// are loaded and the vector tables open, `full_text_indexes_loaded` and
// `vector_tables_opened`).
//
// Thread safety: one ServiceStartup per process, created and run by main on
// the main thread. It owns the ServiceRuntime and the HTTP server, and is
// never destroyed (the process leaves with _exit), so both outlive every
// thread that uses them.
#pragma once

#include <memory>
#include <optional>

#include "app/access_policy.h"
#include "app/config.h"
#include "app/connection_guard.h"
#include "app/service_runtime.h"
#include "base/status.h"

class ServiceStartup {
 public:
  // Exit statuses of a refused start.
  static constexpr int kBadSettingsStatus = 2;
  static constexpr int kCannotStartStatus = 1;

  explicit ServiceStartup(CommandLine command_line);
  ServiceStartup(const ServiceStartup&) = delete;
  ServiceStartup& operator=(const ServiceStartup&) = delete;

  // Runs the steps; returns the process's exit status: 0 after an orderly
  // stop, else the status of the step that refused to start (its reason
  // printed and logged).
  int run();

 private:
  Status apply_settings();
  void open_log();
  void build_layer_states();
  Status load_vector_engine();
  void load_stored_state();
  void start_background_work();
  void register_routes();
  Status listen();

  const CommandLine command_line_;
  AccessPolicy access_;                        // set by apply_settings
  std::optional<ServiceRuntime> runtime_;      // set by build_layer_states
  std::unique_ptr<GuardedHttpServer> server_;  // set by register_routes
};
