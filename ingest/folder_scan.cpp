#include "ingest/folder_scan.h"

#include "base/ascii_text.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

namespace fs = std::filesystem;

const std::set<std::string> PROJECT_INDICATORS = {
    ".git", ".github", ".svn", "node_modules", ".vscode", ".idea", "venv", ".venv", "__pycache__"};

const std::set<std::string> TARGET_EXTS = {".pdf", ".docx", ".pptx"};

namespace {

const char kZoteroCacheName[] = ".zotero-ft-cache";

// The extension from the last "." on, lower-cased; a leading "." (hidden
// files such as ".zotero-ft-cache") does not start an extension.
std::string lower_extension(const std::string& file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return ascii_lower(file_name.substr(dot));
}

using FolderId = std::pair<dev_t, ino_t>;

// Walks one folder; `visited` holds every folder entered by this scan, so a
// link back to an ancestor (or to any folder seen before) is not walked again.
void scan_folder(const fs::path& folder, MyDocsData& job, std::set<FolderId>& visited) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  if (!visited.insert({info.st_dev, info.st_ino}).second) return;
  if (containsProjectIndicator(folder.string())) return;

  const std::string folder_name = folder.filename().string();
  const bool item_folder =
      is_zotero_key(folder_name) && folder.parent_path().filename() == "storage";

  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied), end; it != end;
       ++it) {
    const fs::directory_entry& entry = *it;
    std::error_code ec;
    const fs::file_status status = entry.status(ec);  // follows links
    if (ec) continue;                                  // dangling or looping link
    if (fs::is_directory(status)) {
      scan_folder(entry.path(), job, visited);
      continue;
    }
    if (!fs::is_regular_file(status)) continue;

    const std::string name = entry.path().filename().string();
    const std::string path = entry.path().string();
    const std::string ext = lower_extension(name);
    if (name == kZoteroCacheName) {
      job.files.push_back({folder_name, "zotero-ft", path});
    } else if (ext == ".pdf" && item_folder) {
      // The cache file, when there is one, stands for the item.
      std::error_code cache_ec;
      if (fs::symlink_status(folder / kZoteroCacheName, cache_ec).type() == fs::file_type::not_found) {
        job.files.push_back({folder_name, "zotero-ft", path});
      }
    } else if (TARGET_EXTS.count(ext) != 0) {
      job.files.push_back({name, ext.substr(1), path});
    }
  }
}

}  // namespace

bool is_zotero_key(const std::string& folder_name) {
  if (folder_name.size() != 8) return false;
  for (char c : folder_name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

bool containsProjectIndicator(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  try {
    for (fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (PROJECT_INDICATORS.count(ascii_lower(it->path().filename().string())) != 0) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

void scanDirectory(const std::string& path, MyDocsData& job) {
  // A trailing "/" would leave the folder without a name for the item rules.
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::set<FolderId> visited;
  scan_folder(fs::path(folder), job, visited);
}
