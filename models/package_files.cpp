/*
 * Checks runtime archives by SHA-256: an archive is accepted when its digest equals the pinned
 * environment value, or when no pin is set and unverified use is allowed. The digest recorded
 * beside the unpacked folder is compared with the pin again before each program start. Base64
 * program text is decoded with OpenSSL into a file, which can then be given execute bits. Folder
 * refusals are printed once per distinct text through the shared set in ModelsState.
 */
#include "models/package_files.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <set>

#include "base/ascii_text.h"
#include "base/file_reading.h"
#include "base/logging.h"
#include "base/platform.h"
#include "base/file_digest.h"
#include "base/status.h"
#include "models/model_paths.h"
#include "models/models_state.h"

namespace fs = std::filesystem;

namespace {

// Decodes RFC 4648 base64 with OpenSSL's decoder: line breaks and blanks are
// skipped; a foreign character, data after the padding or a cut final
// quantum is refused.
bool decode_base64(const std::string& text, std::string& out) {
  // The deleter frees the OpenSSL context on every return path.
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> context(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!context) return false;
  EVP_DecodeInit(context.get());
  // Four base64 characters decode to at most three bytes, plus three bytes of slack. For example,
  // 8 characters reserve 9 bytes; skipped white space only shrinks the result.
  out.assign(text.size() / 4 * 3 + 3, '\0');
  int written = 0;
  // EVP_DecodeUpdate returns -1 on bad input and 0 or 1 otherwise, so only a negative result is a
  // failure.
  if (EVP_DecodeUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) < 0) {
    return false;
  }
  int last = 0;
  // The final bytes are appended after the ones already written; only a return of 1 counts as
  // success.
  if (EVP_DecodeFinal(context.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &last) != 1) return false;
  // Trims the buffer to the bytes actually decoded.
  out.resize(static_cast<size_t>(written + last));
  return true;
}


}  // namespace

int convert_base64_to_exe(const std::string& source, const std::string& target) {
  // Exit codes: 1 when the source is unreadable, 2 when the text does not decode, 3 when the
  // target cannot be written.
  const std::optional<std::string> text = read_file_text(source);
  if (!text) {
    log_error("could not open {}", source);
    return 1;
  }
  std::string bytes;
  if (!decode_base64(*text, bytes)) {
    print_console_line(ConsoleStream::kError, "could not decode.");
    return 2;
  }
  // Truncation replaces any earlier target. A failed open or write leaves the stream failed, which
  // is checked after close.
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
  // Adds the execute bits for owner, group and others, and keeps the existing bits.
  fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, error);
  if (error) log_error("chmod +x {} failed: {}", path, error.message());
  return !error;
}

namespace {

std::optional<std::string> pinned_digest(const std::string& digest_setting) {
  // An unset or empty variable means no digest is pinned.
  const char* pinned = std::getenv(digest_setting.c_str());
  if (pinned == nullptr || *pinned == '\0') return std::nullopt;
  // Lowercased so that a pin written in uppercase hex still matches the digest.
  return ascii_lower(pinned);
}

bool unverified_allowed() {
  const char* allow = std::getenv("LUMENFOLD_ALLOW_UNVERIFIED_PACKAGES");
  // Only the exact text "1" allows unverified packages; other values do not.
  return allow != nullptr && std::string(allow) == "1";
}

// Says a refusal on standard error and in the log, once for each distinct
// text (the routes that look at the runtimes are polled).
void report_refusal(const std::string& text) {
  // insert reports true only for a new text, and the check and insert happen under one lock, so
  // each text is printed once per process.
  const bool first_time = models_state().reported_package_refusals.with(
      [&](std::set<std::string>& said) { return said.insert(text).second; });
  if (first_time) print_console_line(ConsoleStream::kError, text);
}

// The archive's SHA-256 in lowercase hex, or why it cannot be read
// (getFileSHA256 answers its failures as text beginning "Error").
StatusOr<std::string> archive_sha256(const std::string& archive) {
  // An empty answer and an answer starting with "Error" both become failures.
  std::string digest = getFileSHA256(archive);
  if (digest.empty()) return Status::failure("no digest");
  if (digest.starts_with("Error")) return Status::failure(std::move(digest));
  return digest;
}

}  // namespace

std::optional<std::string> accepted_package_digest(const std::string& archive, const std::string& digest_setting) {
  const std::optional<std::string> pinned = pinned_digest(digest_setting);
  const StatusOr<std::string> read = archive_sha256(archive);
  // An unreadable archive is refused whatever is pinned.
  if (!read) {
    log_error("cannot read {} to check its SHA-256: {}", archive, read.message());
    return std::nullopt;
  }
  const std::string& digest = read.value();
  // A pin takes precedence: a mismatch refuses the archive even when
  // LUMENFOLD_ALLOW_UNVERIFIED_PACKAGES is "1".
  if (pinned) {
    if (*pinned == digest) {
      log_info("{}: SHA-256 {} matches {}", archive, digest, digest_setting);
      return digest;
    }
    // Unlike the folder check, this refusal is printed on every call.
    print_console_line(ConsoleStream::kError,
                       "refusing " + archive + ": its SHA-256 " + digest + " does not match " + digest_setting);
    return std::nullopt;
  }
  if (unverified_allowed()) {
    log_warn("{} is used unverified (SHA-256 {}): no {} pinned and LUMENFOLD_ALLOW_UNVERIFIED_PACKAGES=1", archive,
             digest, digest_setting);
    return digest;
  }
  print_console_line(ConsoleStream::kError, "refusing " + archive + " (SHA-256 " + digest + "): pin " + digest_setting +
                                                " or set LUMENFOLD_ALLOW_UNVERIFIED_PACKAGES=1");
  return std::nullopt;
}

std::string unpacked_digest_file(const std::string& folder) { return folder + ".sha256"; }

bool record_unpacked_digest(const std::string& folder, const std::string& digest) {
  const std::string path = unpacked_digest_file(folder);
  // Truncation replaces an older record; the trailing newline does no harm because the reader
  // stops at white space.
  std::ofstream out(path, std::ios::trunc);
  out << digest << "\n";
  out.close();
  if (!out) log_error("cannot write {}", path);
  return static_cast<bool>(out);
}

bool unpacked_package_allowed(const std::string& folder, const std::string& digest_setting) {
  std::string recorded;
  {
    // A missing file leaves `recorded` empty; `>>` reads only the first token.
    std::ifstream in(unpacked_digest_file(folder));
    in >> recorded;
  }
  recorded = ascii_lower(recorded);
  const std::optional<std::string> pinned = pinned_digest(digest_setting);
  if (pinned) {
    // An empty record never equals a pin, so a folder without a record is refused while a digest
    // is pinned.
    if (!recorded.empty() && recorded == *pinned) return true;
    report_refusal("not running anything from " + folder + ": " +
                   (recorded.empty() ? std::string("the digest of the archive it came from is not known")
                                     : "it came from an archive with SHA-256 " + recorded) +
                   ", but " + digest_setting + " pins " + *pinned);
    return false;
  }
  // With no pin, the record is not consulted at all.
  if (unverified_allowed()) return true;
  report_refusal("not running anything from " + folder + ": no " + digest_setting +
                 " pinned; pin it or set LUMENFOLD_ALLOW_UNVERIFIED_PACKAGES=1");
  return false;
}

bool download_runtime_allowed() {
  return unpacked_package_allowed(download_release_dir(), "LUMENFOLD_DOWNLOADER_SHA256");
}

bool llm_server_runtime_allowed() {
  return unpacked_package_allowed(llm_package_dir(), "LUMENFOLD_LLM_PACKAGE_SHA256");
}

bool unpack_package(const std::string& archive, const std::string& folder) {
  log_info("unzip {} -d {}", archive, folder);
  // Arguments are passed as separate items. "-o" overwrites existing files and "-q" quiets output;
  // any non-zero status is logged and means failure.
  int status = run_program({"unzip", "-o", "-q", archive, "-d", folder});
  if (status != 0) log_error("unzip {} -d {} failed with status {}", archive, folder, status);
  return status == 0;
}
