// What the library's indexing must remember across a restart, kept as small
// files under the root directory (each replaced atomically):
// - "zotero-data-dir": the Zotero data directory of the last accepted
//   "/init", so that start-up restores it and "buildIndex" after a restart
//   scans the library the plug-in named;
// - "documents-jobs-unfinished": present from the moment a storage-scan job is
//   queued until the documents-job queue has drained, so a job cut short by
//   a stop or a crash is queued again at the next start (the identities
//   already recorded make the re-scan cheap).
//
// Without a root directory (unit tests that set none) nothing is written and
// nothing is remembered. Thread safety: every function may be called from
// any thread; writes are serialised by the journal's mutex (IndexingJournal,
// held by the layer's state object).
#pragma once

#include <mutex>
#include <optional>
#include <string>

// The journal's files under the root directory. Thread safety: writes and
// removals of its files are serialised.
class IndexingJournal {
 public:
  // Replaces the file `name` with `text` (nothing without a root directory).
  void write(const char* name, const std::string& text);
  // Removes the file `name` when it is there.
  void remove(const char* name);

 private:
  std::mutex mutex_;  // held while one of the files is written or removed
};

void remember_zotero_data_dir(const std::string& dir);
std::optional<std::string> remembered_zotero_data_dir();

void note_documents_job_queued();
void note_documents_jobs_drained();
bool documents_jobs_unfinished();
