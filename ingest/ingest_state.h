// The ingest layer's process-wide objects, gathered in one object that the
// service's start-up builds and owns (app/service_runtime.h); the layer's
// code reaches it through `ingest_state()`. Each member is an object with
// its own lock (the mutex next to the data it guards), so no lock of this
// object is taken for another.
//
// Lock order: no member's lock is held while another member's lock is
// taken, except that the documents queue's lock is held while the indexing
// journal writes its file (documents_jobs.h), and the PDF library lock is
// taken alone.
//
// Thread safety: each member states its own. Lifetime: the service's
// object outlives every thread that uses it (the process leaves without
// destroying it); tests, benches and tools get one built on first use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/guarded.h"
#include "base/process_object.h"
#include "ingest/documents_jobs.h"
#include "ingest/indexing_journal.h"
#include "ingest/indexing_state.h"
#include "ingest/job_progress.h"
#include "ingest/library_files.h"
#include "ingest/pages_added_hook.h"
#include "ingest/pdf_document.h"

class IngestState {
 public:
  // Source document numbers, taken with fetch_add(1); start-up moves it past
  // the stored ones (load_full_text_indexes).
  std::atomic<int32_t> global_docid{0};
  // The plug-in's item metadata (`extraDocsMeta` under `g_extra_meta_mutex`).
  PluginItemMetadata item_metadata;
  // Whether start-up has loaded the stored full-text indexes.
  FullTextIndexReadiness full_text_indexes;
  // The documents jobs (`my_docs_queue` under `my_docs_queue_mutex`).
  DocumentsQueue documents_queue;
  // Serialises the writes of the indexing journal's files.
  IndexingJournal indexing_journal;
  // How far the running documents job is.
  JobProgressRecord job_progress;
  // Library-file records saved in this process, by index.
  KeptLibraryFiles library_files;
  // The PDF library's lock (`g_pdfium_mutex`) and its one initialisation.
  pdf::PdfLibrary pdf_library;
  // Hooks start-up connects: pages added to an index (page embedding) and
  // a change of the library's items (the metadata cache).
  Guarded<PagesAddedHook> pages_added_hook;
  Guarded<std::function<void()>> library_changed_hook;
};

inline IngestState& ingest_state() { return ProcessObject<IngestState>::get(); }
