#include "ingest/documents_jobs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "ingest/indexing_journal.h"
#include "ingest/indexing_state.h"
#include "ingest/ingest_state.h"
#include "ingest/item_metadata.h"
#include "ingest/job_progress.h"
#include "ingest/library_rescan.h"
#include "ingest/office_documents.h"
#include "ingest/pdf_stage.h"
#include "ingest/storage_item_text.h"
#include "ingest/zotero_library.h"
#include "base/logging.h"
#include "base/platform.h"
#include "text_search/inverted_index.h"

namespace {

// How long the documents-job thread waits for start-up to load the stored
// indexes before it runs jobs anyway.
constexpr std::chrono::seconds kIndexLoadingWait{60};

void index_other_files(const MyDocsData& job, const std::vector<size_t>& positions, LibraryRescan& rescan) {
  name_current_thread("lf-other-files");
  for (size_t position : positions) {
    const FileDetail& file = job.files[position];
    std::vector<std::string> pages;
    std::string identity;
    int32_t added = 0;
    // One file's failure (memory exhausted by a huge cache file, say) must
    // neither end the job early nor take the service down.
    try {
      if (file.type == "zotero-ft" && rescan.action(position) == RescanAction::kReplace) {
        added = rescan.replace_item(position, read_storage_item_text(storage_item_sources(file.path)));
      } else if (file.type == "zotero-ft") {
        added = quirewise_index_storage_item(file.name, job.is_private, file.path);
      } else if (file.type == "docx") {
        parse_docx_file(office_stem(file.name, ".docx"), job.is_private, file.path, pages, &identity);
      } else if (file.type == "pptx") {
        parse_pptx_file(office_stem(file.name, ".pptx"), job.is_private, file.path, pages, &identity);
      }
    } catch (const std::exception& e) {
      print_error_line("Failed to index " + file.path + ": " + e.what());
    }
    if (file.type != "zotero-ft") rescan.note_document_identity(position, std::move(identity));
    note_files_done(1, added);
  }
}

}  // namespace

std::string office_stem(const std::string& name, const std::string& ext) {
  const auto at = name.find(ext);
  return at == std::string::npos ? name : name.substr(0, at);
}

void DocumentsQueue::append(std::unique_ptr<MyDocsData> job) {
  {
    std::lock_guard<std::mutex> lock(my_docs_queue_mutex);
    note_documents_job_queued();
    my_docs_queue.push_back(std::move(job));
  }
  my_docs_queue_cv.notify_all();
}

bool DocumentsQueue::pending() const {
  std::lock_guard<std::mutex> lock(my_docs_queue_mutex);
  return !my_docs_queue.empty();
}

MyDocsData* DocumentsQueue::wait_for_front(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(my_docs_queue_mutex);
  if (!my_docs_queue_cv.wait_for(lock, limit, [this] { return !my_docs_queue.empty(); })) return nullptr;
  // Only remove_front removes jobs, and the runner calls it only after the
  // job has ended, so the pointer stays valid while the job runs.
  return my_docs_queue.front().get();
}

std::unique_ptr<MyDocsData> DocumentsQueue::remove_front() {
  std::lock_guard<std::mutex> lock(my_docs_queue_mutex);
  std::unique_ptr<MyDocsData> finished = std::move(my_docs_queue.front());
  my_docs_queue.pop_front();
  if (my_docs_queue.empty()) note_documents_jobs_drained();
  return finished;
}

void append_documents_job(std::unique_ptr<MyDocsData> job) { ingest_state().documents_queue.append(std::move(job)); }

bool documents_jobs_pending() { return ingest_state().documents_queue.pending(); }

void run_documents_job(const MyDocsData& job) {
  // Item PDFs go to the workers under their item's identity, with the
  // item's cache (when there is one) as the fallback for a PDF without text;
  // items whose identity is recorded are not parsed again.
  std::vector<PdfStageFile> files;
  std::vector<std::string> item_caches(job.files.size());
  std::vector<size_t> pdf_positions;
  std::vector<size_t> other_positions;
  files.reserve(job.files.size());
  begin_job_progress(job.files.size());
  // Ends the progress record however the job ends.
  struct ProgressEnd {
    ~ProgressEnd() { end_job_progress(); }
  } progress_end;
  // Files that did not change since they were indexed are not read again.
  LibraryRescan rescan(job);
  for (size_t i = 0; i < job.files.size(); ++i) {
    const FileDetail& file = job.files[i];
    files.emplace_back(file.path, file.name);
    if (rescan.action(i) == RescanAction::kSkip) continue;
    if (file.type == "pdf") {
      pdf_positions.push_back(i);
    } else if (file.type == "zotero-ft") {
      StorageItemSources sources = storage_item_sources(file.path);
      if (sources.pdf.empty()) {
        other_positions.push_back(i);
        continue;
      }
      files.back().first = std::move(sources.pdf);
      item_caches[i] = std::move(sources.cache);
      pdf_positions.push_back(i);
    } else {
      other_positions.push_back(i);
    }
  }
  note_files_done(rescan.skipped(), 0);
  std::thread others(index_other_files, std::cref(job), std::cref(other_positions), std::ref(rescan));
  std::atomic<size_t> handed_over{0};
  run_pdf_stage(files, pdf_positions,
                [&](size_t index, const std::string& title, const std::vector<std::string>& pages) {
                  const FileDetail& file = job.files[index];
                  int32_t added = 0;
                  if (file.type == "zotero-ft") {
                    StorageItemText text = pdf_text_or_cache(pdf_item_text(title, pages), item_caches[index]);
                    added = rescan.action(index) == RescanAction::kReplace
                                ? rescan.replace_item(index, std::move(text))
                                : index_storage_item_text(file.name, job.is_private, std::move(text));
                  } else {
                    std::string identity;
                    added = apply_parsed_pdf(files[index].first, files[index].second, job.is_private, title, pages,
                                             &identity);
                    rescan.note_document_identity(index, std::move(identity));
                  }
                  ++handed_over;
                  note_files_done(1, added);
                });
  // The files of a worker that died are finished too: they wait for a later job.
  note_files_done(pdf_positions.size() - handed_over.load(), 0);
  others.join();
  // Items the job did not index still get their abstracts.
  settle_first_page_abstracts();
  rescan.refresh_item_metadata();
  // Old sources leave only once what replaces them is on disk.
  commit_documents_indexes();
  rescan.finish();
}

bool process_next_documents_job(int wait_ms) {
  DocumentsQueue& queue = ingest_state().documents_queue;
  MyDocsData* job = queue.wait_for_front(std::chrono::milliseconds(wait_ms));
  if (job == nullptr) return false;
  try {
    run_documents_job(*job);
  } catch (const std::exception& e) {
    // The job still leaves the queue, or the library would stay "building".
    log_error("documents job ended early: {}", e.what());
  }
  // What the job added reaches disk before the job counts as done.
  commit_documents_indexes();
  std::unique_ptr<MyDocsData> finished = queue.remove_front();
  // The job's parsed pages, file lists and sealed columns are freed: the
  // service shrinks back to what it keeps between jobs.
  finished.reset();
  release_free_heap();
  return true;
}

void mydocs_processing_task() {
  name_current_thread("lf-docs-job");
  // Loading the stored indexes at start-up replaces their in-memory state, so
  // a job that ran before would lose what it indexed: jobs wait until loading
  // has ended and the document numbers are past the stored ones. When
  // start-up never loads (the task database cannot be opened), jobs start
  // after a minute anyway.
  ingest_state().full_text_indexes.wait_until_loading_ended(kIndexLoadingWait);
  for (;;) process_next_documents_job(60000);
}
