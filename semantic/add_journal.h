// The journal of accepted "/add" batches under <root>/add-journal: a batch
// is written there (and synced to disk) before "/add" answers success, and
// removed once every page of it is in its vector table, so pages that were
// acknowledged but not yet stored when the process died are stored at the
// next start.
//
// One file per batch, "<sequence, 20 digits>.json", holding the compact JSON
// object {"files": [pages], "key": table}. A file is written under a
// temporary name ("....json.tmp"), synced, renamed into place and the folder
// synced, so a batch file is either whole or absent; temporary files left by
// a crash are removed when the journal is opened.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

struct JournalBatch {
  uint64_t sequence = 0;
  std::string key;
  nlohmann::json pages;  // array of page objects
};

// <root>/add-journal
std::string add_journal_dir();

// Writes the batch durably; its sequence number, or nullopt with `error`
// when it cannot be written (nothing is left behind then).
std::optional<uint64_t> journal_add_batch(const std::string& key, const nlohmann::json& pages, std::string& error);

// Removes a stored batch.
void retire_journal_batch(uint64_t sequence);

// The batches written by an earlier run of the process, in sequence order.
// A file that is not a readable batch is renamed to "<name>.damaged" and
// reported in the log.
std::vector<JournalBatch> earlier_journal_batches();

// The journal's numbering, owned by the semantic state: opened (folder made,
// temporary files of an earlier run removed, next number found) on first
// use. Thread safety: every member may be called from any thread.
class AddJournal {
 public:
  // The number of a new batch.
  uint64_t take_sequence();
  // The first number this run gave; batches below it are an earlier run's.
  uint64_t first_sequence_of_run();

 private:
  void open_locked();

  std::mutex mutex_;
  // Guarded by mutex_:
  bool opened_ = false;
  uint64_t next_sequence_ = 1;
  uint64_t first_sequence_of_run_ = 1;
};
