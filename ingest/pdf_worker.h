// The PDF worker process: `lumenfold-agent --pdf-worker` reads PDF paths on
// standard input and answers each with the detected title and the page slots
// of parse_pdf_pages_only on standard output, in the byte layout of
// pdf_pipe_protocol.h. It runs at the lowered priority `nice_value` (start-up
// reads it from LUMENFOLD_INDEX_NICE; 0 or below keeps the inherited value)
// and ends at end of input.
//
// Pages without a usable text layer are recognised (scanned_pages.h) when
// `ocr.enabled`: the language data is loaded on the first such page, the
// texts are cached in `ocr.cache_dir`, and on `ocr.progress_fd` the worker
// writes one line "+N" when it is about to recognise N pages of a file, one
// line "-1" after each of them, and "!" followed by a message when the
// language data cannot be loaded.
//
// Single-threaded and starts no thread of its own (Tesseract may, unless
// OMP_THREAD_LIMIT says otherwise); called once from main, returns the
// process status.
#pragma once

#include <cstdint>

#include "ingest/ocr_settings.h"

int pdf_worker_main_loop(int32_t nice_value, const WorkerOcrOptions& ocr = WorkerOcrOptions{});
