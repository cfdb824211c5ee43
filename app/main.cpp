// lumenfold-agent: the service, or with --pdf-worker a PDF worker process,
// or with --mcp the MCP bridge to a running service.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/config.h"
#include "base/logging.h"
#include "app/environment.h"
#include "app/mcp_stdio.h"
#include "app/service_startup.h"
#include "base/logging.h"
#include "ingest/pdf_worker.h"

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
      print_console_line(ConsoleStream::kError, target.error, spdlog::level::err);
      leave_process(ServiceStartup::kBadSettingsStatus);
    }
    leave_process(run_mcp_stdio(
        mcp_bridge_target(target.port, std::getenv("LUMENFOLD_BIND_ADDRESS"), std::getenv("LUMENFOLD_ACCESS_TOKEN"))));
  }
  // Never destroyed: leave_process ends the process while its threads run.
  ServiceStartup service(std::move(command_line));
  leave_process(service.run());
}
