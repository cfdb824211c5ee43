/*
 * Whole-file reading and a PDF listing over C++ streams and the POSIX directory calls; the text
 * reader reports failure as none, the byte reader by exception, and the listing by appending
 * nothing.
 */
#include "base/file_reading.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

std::optional<std::string> read_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is not an error; only bad() marks a read that failed midway.
  if (in.bad()) return std::nullopt;
  return text;
}

std::vector<char> ReadFile(const char* path) {
  // Opened at the end so that tellg gives the size; an empty file returns an empty vector without
  // any read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in.is_open()) throw std::runtime_error(std::string("Failed to open file: ") + path);
  std::streamoff size = in.tellg();
  if (size < 0) throw std::runtime_error(std::string("Failed to read file: ") + path);
  in.seekg(0, std::ios::beg);
  std::vector<char> bytes(static_cast<size_t>(size));
  if (size > 0 && !in.read(bytes.data(), size)) {
    throw std::runtime_error(std::string("Failed to read file: ") + path);
  }
  return bytes;
}

void get_files_of_dir_in_mac_mcp(const std::string& directory, std::vector<std::string>& names) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems do not fill in the entry type.
      struct stat info {};
      std::string full = directory + "/" + entry->d_name;
      // lstat does not follow links, so a symbolic link counts as no regular file here, as it does
      // through d_type.
      regular = ::lstat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }
    if (!regular) continue;
    std::string name = entry->d_name;
    size_t at = name.find(".pdf");
    // find returns the first ".pdf", so "a.pdf.pdf" is skipped while "a.pdf" is kept; "." and ".."
    // are directories and never reach this test.
    if (at != std::string::npos && at + 4 == name.size()) names.push_back(name);
  }
  ::closedir(dir);
}
