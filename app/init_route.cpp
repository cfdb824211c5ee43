#include "app/init_route.h"

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/logging.h"
#include "app/rest_envelope.h"
#include "base/input_limits.h"
#include "base/settings.h"
#include "ingest/indexing_journal.h"
#include "ingest/item_metadata.h"
#include "ingest/zotero_library.h"

using json = nlohmann::json;

namespace {

// Throws std::invalid_argument naming what is wrong with a requested data
// directory: it must be an existing directory other than the file-system
// root, named without NUL bytes.
void check_data_dir(const std::string& dir) {
  // Not quoted: an exception's text ends at its first NUL.
  if (dir.find('\0') != std::string::npos) throw std::invalid_argument("zotero_data_dir holds a NUL byte");
  const std::string quoted = "zotero_data_dir \"" + input_excerpt(dir) + "\"";
  if (dir.empty()) throw std::invalid_argument("zotero_data_dir is empty");
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  if (!std::filesystem::exists(status)) throw std::invalid_argument(quoted + " does not exist");
  if (!std::filesystem::is_directory(status)) throw std::invalid_argument(quoted + " is not a directory");
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(dir, ec);
  if (!ec && canonical == canonical.root_path()) {
    throw std::invalid_argument(quoted + " is the file-system root, not a Zotero data directory");
  }
}

}  // namespace

void handle_init_route(const httplib::Request& req, httplib::Response& res) {
  try {
    // Everything is read and checked first: a refused body changes nothing.
    const json body = json::parse(req.body);
    std::optional<std::string> data_dir;
    std::optional<std::vector<DocumentMeta>> docs;
    if (body.is_object()) {
      if (body.contains("zotero_data_dir")) {
        const json& value = body["zotero_data_dir"];
        if (!value.is_string()) throw std::invalid_argument("zotero_data_dir must be a string");
        data_dir = value.get<std::string>();
        check_data_dir(*data_dir);
      }
      if (body.contains("docs")) docs = read_extra_docs_meta(body["docs"]);
    }
    const std::string previous_dir = get_zotero_data_dir();
    if (data_dir) {
      // Remembered before the job is queued, so a job resumed after a crash
      // scans this directory.
      set_zotero_data_dir(*data_dir);
      remember_zotero_data_dir(*data_dir);
    }
    // First pages for short abstracts are read by the job, so the answer
    // does not wait for them.
    if (docs) store_extra_docs_meta_later(std::move(*docs));
    try {
      // Without a job (no file found) the few first pages are read now.
      if (!queue_storage_scan(false)) settle_first_page_abstracts();
    } catch (...) {
      if (data_dir) {
        set_zotero_data_dir(previous_dir);
        remember_zotero_data_dir(previous_dir);
      }
      throw;
    }
    send_rest_answer(res, rest_envelope(200, "Success!"));
  } catch (const std::exception& e) {
    const std::string message = input_excerpt(e.what());
    print_console_line(ConsoleStream::kOutput, message, spdlog::level::info, "/init refused: ");
    send_rest_answer(res, rest_envelope(402, message));
  }
}
