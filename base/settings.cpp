/*
 * Defines the settings globals with the defaults they hold until start-up writes them, keeps the
 * one value that changes while requests run behind its own mutex, and parses command-line
 * integers.
 */
#include "base/settings.h"

#include <charconv>
#include <mutex>

int32_t port = 9080;
int32_t embedding_server_port = 9099;
int32_t local_llm_server_port = 8080;
std::string local_llm_root_dir;
std::string log_file_path;
std::string parsed_pages_vdb_dir;
std::string general_text_index_dir;
std::string private_text_index_dir;
bool is_mac_apple_chip = false;
const std::string lumenfold_version = "v1.5.0";

namespace {

std::mutex zotero_data_dir_mutex;
std::string zotero_data_dir_value;

}  // namespace

std::string default_zotero_data_dir;
std::string k_pdf_worker_path;
int32_t k_indexing_workers = 0;
bool k_ocr_enabled = true;
std::string k_ocr_languages = "eng";

// Returns a copy taken under the lock, so the caller keeps a stable string even if
// set_zotero_data_dir replaces the value right after.
std::string get_zotero_data_dir() {
  std::lock_guard<std::mutex> lock(zotero_data_dir_mutex);
  return zotero_data_dir_value;
}

void set_zotero_data_dir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(zotero_data_dir_mutex);
  zotero_data_dir_value = dir;
}

std::optional<int32_t> parse_decimal_int(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (*begin == '+') ++begin;  // from_chars takes '-' but not '+'
  if (begin == end) return std::nullopt;
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // Rejects trailing text and overflow: "12a" stops at 'a' so ptr != end, and "3000000000" gives
  // result_out_of_range; "+42" skips the sign and yields 42.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}
