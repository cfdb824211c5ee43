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

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ingest/folder_scan.h"

extern std::deque<std::unique_ptr<MyDocsData>> my_docs_queue;
extern std::mutex my_docs_queue_mutex;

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

// Body of the long-lived documents-job thread; never returns.
void mydocs_processing_task();

// The name an Office file is indexed under: `name` up to its first `ext`
// (case-sensitive), or the whole name when it has none.
std::string office_stem(const std::string& name, const std::string& ext);
