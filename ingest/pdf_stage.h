// The PDF stage of a documents job: a few worker processes (this executable
// started with "--pdf-worker") parse the job's PDFs while threads of this
// process index the results.
//
// Thread safety: run_pdf_stage may run for several jobs at once in principle,
// but the documents-job thread runs one job at a time. apply_parsed_pdf may be
// called from any thread; the index records the identity atomically
// (source_identity.h), and g_extra_meta_mutex guards the metadata copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// One file of a documents job: (full path, file name as the scan recorded it).
using PdfStageFile = std::pair<std::string, std::string>;

// What the worker count depends on, gathered at stage start (injectable for
// tests).
struct WorkerCountInputs {
  int hardware_threads = 0;   // 0 or less: unknown, counted as 4
  int32_t configured = 0;     // k_indexing_workers; 0 or less: automatic
  bool on_battery = false;    // battery discharging
  int local_hour = 12;        // 0..23
  size_t pdf_count = 0;
};
int pdf_worker_count(const WorkerCountInputs& inputs);
// The same inputs read from this machine and configuration now.
WorkerCountInputs current_worker_count_inputs(size_t pdf_count);

// Indexes the parsed pages of one PDF: one document per page, each with its
// own number from global_docid and a copy of the metadata. Returns the number
// of pages added; 0 when there are no pages, the file's digest cannot be
// computed, or its content is already indexed. `identity`, when given,
// receives the file's SHA-256 once it is known (indexed now or before).
int32_t apply_parsed_pdf(const std::string& path, const std::string& name, bool is_private,
                         const std::string& title, const std::vector<std::string>& pages,
                         std::string* identity = nullptr);

// Parses files[pdf_positions[k]] for every k in worker processes and applies
// each result to the private or the general index. Returns when every PDF
// has been handled and every worker has been reaped. A worker that dies takes
// only its own remaining files with it; they are retried by a later job.
// Sets SIGPIPE to ignored when the process still has the default action, so
// a write to a dead worker fails instead of ending the process.
void run_pdf_stage(const std::vector<PdfStageFile>& files, const std::vector<size_t>& pdf_positions,
                   bool is_private);

// What a worker answered for files[file_index]: the title and the page slots
// of parse_pdf_pages_only, both empty when the file could not be read. Called
// on the stage's apply threads, several at once.
using ParsedPdfHandler =
    std::function<void(size_t file_index, const std::string& title, const std::vector<std::string>& pages)>;

// The same stage with the results handed to `apply` instead of the index:
// every file a worker answered for whole, with or without pages. A file
// whose worker died or tore its reply is not handed over.
void run_pdf_stage(const std::vector<PdfStageFile>& files, const std::vector<size_t>& pdf_positions,
                   const ParsedPdfHandler& apply);
