/*
 * Sets up the fuzz targets: fuzz_root makes one temporary directory per process and points the
 * root, index and Zotero settings into it; split_input cuts an input into a fixed number of parts.
 */
#include "bench/fuzz/fuzz_support.h"

#include <cstdlib>
#include <string_view>

#include "base/settings.h"

const std::string& fuzz_root() {
  // The static initializer runs on the first call only, so later calls reuse the same directory
  // and settings.
  static const std::string root = [] {
    char pattern[] = "/tmp/lumenfold-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    // When mkdtemp fails, everything goes under /tmp itself.
    const std::string dir = made != nullptr ? made : "/tmp";
    local_llm_root_dir = dir + "/root";
    general_text_index_dir = local_llm_root_dir + "/standard-text-index";
    private_text_index_dir = local_llm_root_dir + "/private-text-index";
    set_zotero_data_dir(dir + "/Zotero");
    return dir;
  }();
  return root;
}

std::vector<std::string> split_input(const uint8_t* data, size_t size, size_t parts) {
  static constexpr std::string_view kSeparator("\xff\xfe\xfd\xfc", 4);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> out;
  // At most parts - 1 cuts, so the last part keeps any further separators.
  while (out.size() + 1 < parts) {
    const size_t at = rest.find(kSeparator);
    if (at == std::string_view::npos) break;
    out.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + kSeparator.size());
  }
  out.emplace_back(rest);
  // Pads with empty strings: with parts 4 and one separator, two strings become four.
  out.resize(parts);
  return out;
}
