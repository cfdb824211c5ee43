// Orderly shutdown: hooks that run once when the service is asked to stop
// (SIGTERM or SIGINT), after the HTTP server has stopped accepting requests
// and before the process exits with status 0.
//
// Thread safety: hooks may be added from any thread at any time; they run in
// the order they were added, on the thread that calls run_shutdown_hooks.
#pragma once

#include <functional>
#include <string>

void add_shutdown_hook(std::string name, std::function<void()> hook);

// Runs every hook once (later calls do nothing); an exception in one hook is
// logged and the others still run.
void run_shutdown_hooks();

// Installs SIGTERM/SIGINT handlers and starts a watcher thread that calls
// `on_signal` once when one of them arrives. Also ignores SIGPIPE for the
// whole process.
void install_shutdown_signals(std::function<void()> on_signal);
