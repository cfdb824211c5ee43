// Documents jobs: the queue of folder scans waiting to be indexed and the
// long-lived thread that runs them, one at a time, in queue order.
//
// A job stays at the front of `my_docs_queue` while it runs and is removed
// only when it has ended, so a non-empty queue means a job is waiting or
// running ("buildIndex" refuses a second scan, "indexStatus" says
// "building"). The queue owns its jobs; `my_docs_queue_mutex` guards every
// access and is never held while a job runs.
//
// A job sends its "pdf" files and the PDFs of Zotero items (under the item's
// identity, the item's text cache as fallback) through the PDF worker stage
// and, on one thread beside it, the other files (items without a PDF,
// Office files) through the Zotero storage-item and Office parsers. No job stores page vectors yet: those parsers return no page
// lists, and the local-documents vector table comes with semantic search.
//
// Every job is also a re-scan (library_rescan.h): files that did not change
// are skipped unopened, changed ones replace their old pages, and a job
// over a whole folder removes what left it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ingest/folder_scan.h"

// The queue of documents jobs, held by the layer's state object
// (ingest_state.h). Thread safety: every member may be called from any
// thread; only the documents-job runner (one thread at a time) takes jobs
// off the front.
class DocumentsQueue {
 public:
  // Appends a job at the back, notes it in the indexing journal and wakes
  // the runner.
  void append(std::unique_ptr<MyDocsData> job);
  bool pending() const;
  // The front job, waiting at most `limit` for one; null when none came.
  // It stays in the queue (and valid) until remove_front.
  MyDocsData* wait_for_front(std::chrono::milliseconds limit);
  // Takes the front job out (the journal hears when the queue drained).
  std::unique_ptr<MyDocsData> remove_front();
  // Held by a scan that must not queue a second job (queue_storage_scan):
  // it keeps two checked scans from both finding the queue empty.
  std::unique_lock<std::mutex> lock_checked_scans() { return std::unique_lock<std::mutex>(checked_scan_mutex_); }

 private:
  mutable std::mutex my_docs_queue_mutex;
  std::deque<std::unique_ptr<MyDocsData>> my_docs_queue;  // guarded by my_docs_queue_mutex
  std::condition_variable my_docs_queue_cv;               // signalled after every append
  std::mutex checked_scan_mutex_;                         // never taken under my_docs_queue_mutex
};

// Appends a job at the back of the queue and wakes the runner.
void append_documents_job(std::unique_ptr<MyDocsData> job);

// True while a documents job waits in the queue or runs.
bool documents_jobs_pending();

// Runs one job to its end: the PDF stage and the other-files thread side by
// side, then the commit of both indexes and the deletion of the sources the
// job replaced or found gone. Does not touch the queue.
void run_documents_job(const MyDocsData& job);

// Waits (at most `wait_ms`) for a job, runs the front job and then removes it.
// False when no job arrived in time. One thread at a time (the documents-job
// thread in the service, the test itself in tests).
bool process_next_documents_job(int wait_ms);

// Body of the long-lived documents-job thread; never returns. Jobs start
// once start-up has loaded the stored indexes (loading replaces their
// in-memory state, so a job that ran before would lose what it indexed), or
// after a minute when start-up never loads them.
void mydocs_processing_task();

// The name an Office file is indexed under: `name` up to its first `ext`
// (case-sensitive), or the whole name when it has none.
std::string office_stem(const std::string& name, const std::string& ext);
