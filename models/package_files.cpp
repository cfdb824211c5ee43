#include "models/package_files.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "base/logging.h"
#include "base/platform.h"
#include "ingest/pdf_text.h"

namespace fs = std::filesystem;

namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes RFC 4648 base64; white space is skipped, '=' only as final padding.
bool decode_base64(const std::string& text, std::string& out) {
  uint32_t accumulator = 0;
  int bits = 0;
  size_t symbols = 0;
  size_t padding = 0;
  for (unsigned char c : text) {
    if (std::isspace(c)) continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    int value = base64_value(c);
    if (value < 0 || padding > 0) return false;  // foreign character, or data after padding
    accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  if (symbols % 4 != 0 || padding > 2) return false;
  // Padding must stand for exactly the bits left over.
  if ((padding == 1 && bits != 2) || (padding == 2 && bits != 4) || (padding == 0 && bits != 0)) return false;
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

int convert_base64_to_exe(const std::string& source, const std::string& target) {
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::cerr << "could not open " << source << std::endl;
    log_error("could not open {}", source);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string bytes;
  if (!decode_base64(text, bytes)) {
    std::cerr << "could not decode.\n";
    log_error("could not decode {} as base64", source);
    return 2;
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    log_error("could not write {}", target);
    return 3;
  }
  return 0;
}

bool make_executable(const std::string& path) {
  std::error_code error;
  fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, error);
  if (error) log_error("chmod +x {} failed: {}", path, error.message());
  return !error;
}

bool package_digest_accepted(const std::string& archive, const std::string& digest_setting) {
  const char* pinned = std::getenv(digest_setting.c_str());
  const std::string digest = getFileSHA256(archive);
  if (digest.empty() || digest.rfind("Error", 0) == 0) {
    std::cerr << "cannot read " << archive << " to check its SHA-256" << std::endl;
    log_error("cannot read {} to check its SHA-256: {}", archive, digest);
    return false;
  }
  if (pinned != nullptr && *pinned != '\0') {
    if (lower(pinned) == digest) {
      log_info("{}: SHA-256 {} matches {}", archive, digest, digest_setting);
      return true;
    }
    std::cerr << "refusing " << archive << ": its SHA-256 " << digest << " does not match " << digest_setting
              << std::endl;
    log_error("refusing {}: its SHA-256 {} does not match {} ({})", archive, digest, digest_setting, pinned);
    return false;
  }
  const char* allow = std::getenv("LUMENFOLD_ALLOW_UNVERIFIED_PACKAGES");
  if (allow != nullptr && std::string(allow) == "1") {
    log_warn("{} is used unverified (SHA-256 {}): no {} pinned and LUMENFOLD_ALLOW_UNVERIFIED_PACKAGES=1", archive,
             digest, digest_setting);
    return true;
  }
  std::cerr << "refusing " << archive << " (SHA-256 " << digest << "): pin " << digest_setting
            << " or set LUMENFOLD_ALLOW_UNVERIFIED_PACKAGES=1" << std::endl;
  log_error("refusing {} (SHA-256 {}): no {} pinned; pin it or set LUMENFOLD_ALLOW_UNVERIFIED_PACKAGES=1", archive,
            digest, digest_setting);
  return false;
}

bool unpack_package(const std::string& archive, const std::string& folder) {
  log_info("unzip {} -d {}", archive, folder);
  int status = run_program({"unzip", "-o", "-q", archive, "-d", folder});
  if (status != 0) {
    std::cerr << "unzip " << archive << " failed with status " << status << std::endl;
    log_error("unzip {} -d {} failed with status {}", archive, folder, status);
  }
  return status == 0;
}
