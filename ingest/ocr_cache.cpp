/*
 * Keeps recognised page texts as files under one cache folder, keyed by a file's SHA-256, a page
 * number and a language setting. Both find and store build their path through page_path, which
 * checks every part first, so a malformed key becomes a miss or a failed store and never a path
 * made from unchecked text. A store writes a temporary file, named per process, next to the target
 * and then renames it into place.
 */
#include "ingest/ocr_cache.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ingest/page_recognizer.h"
#include "base/file_reading.h"

namespace fs = std::filesystem;

namespace {

bool is_sha256_hex(const std::string& text) {
  // 64 is two hex digits for each of SHA-256's 32 bytes; uppercase digits are refused, so each
  // digest maps to exactly one folder name.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string OcrCache::page_path(const std::string& identity, int page_number, const std::string& languages) const {
  // Example: dir "/c", a valid identity, page 3 and "eng+deu" give "/c/<identity>/3.eng+deu.txt";
  // page 0 or "eng/x" give "".
  if (dir_.empty() || page_number < 1 || !is_sha256_hex(identity) || !is_valid_ocr_languages(languages)) return "";
  return dir_ + "/" + identity + "/" + std::to_string(page_number) + "." + languages + ".txt";
}

std::optional<std::string> OcrCache::find(const std::string& identity, int page_number,
                                          const std::string& languages) const {
  const std::string path = page_path(identity, page_number, languages);
  if (path.empty()) return std::nullopt;
  return read_file_text(path);
}

bool OcrCache::store(const std::string& identity, int page_number, const std::string& languages,
                     const std::string& text) const {
  const std::string path = page_path(identity, page_number, languages);
  if (path.empty()) return false;
  std::error_code ec;
  // Creates the identity folder on first use; a folder that already exists is not an error.
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return false;
  // The process id keeps two processes that store the same page from writing one temporary file.
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing before the state check makes buffered write errors visible here; the stream closes
    // at the end of the block, before the rename.
    out.flush();
    if (!out) {
      fs::remove(temporary, ec);
      return false;
    }
  }
  // The rename replaces any earlier text in one step, so a reader sees the old file or the new one
  // whole.
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return false;
  }
  return true;
}
