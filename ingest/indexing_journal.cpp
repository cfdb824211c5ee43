/*
 * Reads and writes the indexing journal's files under `local_llm_root_dir`. Writes go through one
 * mutex and replace a file atomically; reads take no lock. Without a root directory every path is
 * empty, so nothing is written and nothing reads as remembered.
 */
#include "ingest/indexing_journal.h"

#include <filesystem>
#include <mutex>

#include "base/logging.h"
#include "base/settings.h"
#include "text_search/index_files.h"
#include "ingest/ingest_state.h"

namespace {

// An empty result is what every caller takes as "no journal".
std::string journal_path(const char* name) {
  return local_llm_root_dir.empty() ? std::string() : local_llm_root_dir + "/" + name;
}

}  // namespace

void IndexingJournal::write(const char* name, const std::string& text) {
  const std::string path = journal_path(name);
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The root directory is created on each write, since the journal may be written before anything
  // else creates it.
  ensure_directory(local_llm_root_dir);
  if (!write_file_atomically(path, text)) log_error("cannot write {}", path);
}

void IndexingJournal::remove(const char* name) {
  const std::string path = journal_path(name);
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  // A missing file is fine, so the error code is ignored.
  std::filesystem::remove(path, ec);
}

void remember_zotero_data_dir(const std::string& dir) { ingest_state().indexing_journal.write("zotero-data-dir", dir); }

std::optional<std::string> remembered_zotero_data_dir() {
  const std::string path = journal_path("zotero-data-dir");
  std::string dir;
  // An empty or unreadable file counts as no remembered directory.
  if (path.empty() || !read_whole_file(path, dir) || dir.empty()) return std::nullopt;
  return dir;
}

void note_documents_job_queued() { ingest_state().indexing_journal.write("documents-jobs-unfinished", "1"); }

void note_documents_jobs_drained() { ingest_state().indexing_journal.remove("documents-jobs-unfinished"); }

// The file's presence alone is the signal; its content is never read.
bool documents_jobs_unfinished() {
  const std::string path = journal_path("documents-jobs-unfinished");
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}
