/*
 * Keeps accepted batches durable, one file per batch, with a zero-padded sequence number in the
 * name so the files sort in number order. AddJournal hands out numbers under its mutex, opening
 * the folder on first use so that numbering continues after the highest file on disk.
 * journal_add_batch writes through a temporary file, a rename and a folder sync;
 * retire_journal_batch deletes a file; earlier_journal_batches reads back the files numbered below
 * this run's first number.
 */
#include "semantic/add_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/file_reading.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/settings.h"
#include "semantic/semantic_state.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSuffix = ".json";
constexpr const char* kTemporarySuffix = ".json.tmp";

std::string batch_path(uint64_t sequence) {
  char name[32];
  // %020llu pads to 20 digits, enough for any 64-bit value: sequence 42 becomes
  // "00000000000000000042.json".
  std::snprintf(name, sizeof(name), "%020llu", static_cast<unsigned long long>(sequence));
  return add_journal_dir() + "/" + name + kSuffix;
}

std::optional<uint64_t> sequence_of(const std::string& file_name) {
  const size_t digits = 20;
  // Exactly 20 digits plus ".json", so ".json.tmp" and ".damaged" names never parse as batches.
  if (file_name.size() != digits + std::strlen(kSuffix) || file_name.compare(digits, std::string::npos, kSuffix) != 0)
    return std::nullopt;
  uint64_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (file_name[i] < '0' || file_name[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(file_name[i] - '0');
  }
  return value;
}

bool sync_folder(const std::string& dir) {
  // Syncing the folder makes the rename itself durable, not only the file contents.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool write_whole_file(const std::string& path, const std::string& bytes, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    written += static_cast<size_t>(n);
  }
  // On disk before the batch is acknowledged: a crash of the machine, not
  // only of the process, keeps it.
  const bool synced = ::fdatasync(fd) == 0;
  if (!synced) error = std::strerror(errno);
  ::close(fd);
  return synced;
}

}  // namespace

// Creates the folder, removes temporary files of an earlier run and finds
// the next sequence number. Called under mutex_.
void AddJournal::open_locked() {
  if (opened_) return;
  // Marked as opened before the work starts, and errors are swallowed through `ec`, so a failed
  // scan is not retried and numbering then starts at 1.
  opened_ = true;
  std::error_code ec;
  fs::create_directories(add_journal_dir(), ec);
  uint64_t highest = 0;
  for (const auto& entry : fs::directory_iterator(add_journal_dir(), ec)) {
    const std::string name = entry.path().filename().string();
    // This runs inside the first take_sequence, before this run writes any temporary file, so only
    // an earlier run's leftovers are removed.
    if (name.ends_with(kTemporarySuffix)) {
      fs::remove(entry.path(), ec);
    } else if (auto sequence = sequence_of(name)) {
      highest = std::max(highest, *sequence);
    }
  }
  // For example, with files 3 and 7 on disk, this run numbers from 8, and 8 marks where it began.
  next_sequence_ = highest + 1;
  first_sequence_of_run_ = next_sequence_;
}

uint64_t AddJournal::take_sequence() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_locked();
  return next_sequence_++;
}

uint64_t AddJournal::first_sequence_of_run() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_locked();
  return first_sequence_of_run_;
}

std::string add_journal_dir() { return local_llm_root_dir + "/add-journal"; }

std::optional<uint64_t> journal_add_batch(const std::string& key, const nlohmann::json& pages, std::string& error) {
  const std::string bytes = to_json_text(nlohmann::json{{"key", key}, {"files", pages}});
  // The number is taken before writing, so a failed write leaves a gap in the numbering.
  const uint64_t sequence = semantic_state().add_journal().take_sequence();
  const std::string path = batch_path(sequence);
  // The stem is the 20 digits, which gives "<digits>.json.tmp", the suffix that open_locked
  // removes.
  const std::string temporary = add_journal_dir() + "/" + fs::path(path).stem().string() + kTemporarySuffix;
  if (!write_whole_file(temporary, bytes, error) || ::rename(temporary.c_str(), path.c_str()) != 0 ||
      !sync_folder(add_journal_dir())) {
    // When the write itself succeeded, the error comes from the failed rename or folder sync.
    if (error.empty()) error = std::strerror(errno);
    error = "cannot write the pages to " + add_journal_dir() + ": " + error;
    ::unlink(temporary.c_str());
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return sequence;
}

void retire_journal_batch(uint64_t sequence) {
  // A file that is already gone is not reported, so retiring a batch twice stays quiet.
  if (::unlink(batch_path(sequence).c_str()) != 0 && errno != ENOENT)
    log_warn("cannot remove the stored batch {} from {}: {}", sequence, add_journal_dir(), std::strerror(errno));
}

std::vector<JournalBatch> earlier_journal_batches() {
  const uint64_t first_of_run = semantic_state().add_journal().first_sequence_of_run();
  std::vector<uint64_t> sequences;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(add_journal_dir(), ec)) {
    auto sequence = sequence_of(entry.path().filename().string());
    // Files numbered at or above this run's first number belong to this run and are left alone.
    if (sequence && *sequence < first_of_run) sequences.push_back(*sequence);
  }
  std::sort(sequences.begin(), sequences.end());
  std::vector<JournalBatch> batches;
  for (uint64_t sequence : sequences) {
    const std::string path = batch_path(sequence);
    // Exceptions are off, so bad text, or a missing file read as "", parses to a discarded value
    // that fails the check below.
    nlohmann::json batch = nlohmann::json::parse(read_file_text(path).value_or(""), nullptr, false);
    const std::optional<std::string> key = string_at(batch, "key");
    if (!key || !batch.contains("files") || !batch["files"].is_array()) {
      log_error("{} is not a readable batch of pages: renamed to {}.damaged", path, path);
      ::rename(path.c_str(), (path + ".damaged").c_str());
      continue;
    }
    // The "files" array is moved out, not copied, into the returned batch.
    batches.push_back({sequence, *key, std::move(batch["files"])});
  }
  return batches;
}
