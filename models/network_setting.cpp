#include "models/network_setting.h"

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "base/logging.h"
#include "models/model_settings.h"

namespace {

std::mutex network_mutex;  // guards kNetwork and the HF_ENDPOINT change
std::string kNetwork = "global";

}  // namespace

std::string network_setting() {
  std::lock_guard<std::mutex> lock(network_mutex);
  return kNetwork;
}

void set_network_setting(const std::string& value) {
  std::lock_guard<std::mutex> lock(network_mutex);
  kNetwork = value;
}

void setHuggingFaceMirror() {
  const std::string mirror = hugging_face_mirror_url();
  std::lock_guard<std::mutex> lock(network_mutex);
  if (::setenv("HF_ENDPOINT", mirror.c_str(), 1) != 0) {
    std::cerr << "could not set HF_ENDPOINT" << std::endl;
    log_error("could not set HF_ENDPOINT to {}", mirror);
    return;
  }
  std::cout << "Successfully set HF_ENDPOINT on Linux/macOS" << std::endl;
  log_info("Successfully set HF_ENDPOINT on Linux/macOS: {}", mirror);
}
