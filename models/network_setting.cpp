/*
 * Keeps the download network in the guarded string of ModelsState, and points HF_ENDPOINT at the
 * mirror URL while holding that string's lock.
 */
#include "models/network_setting.h"

#include <cstdlib>

#include "base/logging.h"
#include "models/model_settings.h"
#include "models/models_state.h"

std::string network_setting() { return models_state().kNetwork.get(); }

void set_network_setting(const std::string& value) { models_state().kNetwork.set(value); }

void setHuggingFaceMirror() {
  const std::string mirror = hugging_face_mirror_url();
  // Under the network's lock: one change of the environment at a time.
  const bool set = models_state().kNetwork.with([&](const std::string&) {
    // The final argument 1 overwrites an existing value. On failure the error is logged and
    // nothing is printed.
    return ::setenv("HF_ENDPOINT", mirror.c_str(), 1) == 0;
  });
  if (!set) {
    log_error("could not set HF_ENDPOINT to {}", mirror);
    return;
  }
  log_info("HF_ENDPOINT is now {}", mirror);
  print_console_line(ConsoleStream::kOutput, "Successfully set HF_ENDPOINT on Linux/macOS");
}
