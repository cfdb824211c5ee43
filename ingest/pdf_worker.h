// The PDF worker process: `lumenfold-agent --pdf-worker` reads PDF paths on
// standard input and answers each with the detected title and the page slots
// of parse_pdf_pages_only on standard output, in the byte layout of
// pdf_pipe_protocol.h. It runs at the lowered priority `nice_value` (start-up
// reads it from LUMENFOLD_INDEX_NICE; 0 or below keeps the inherited value)
// and ends at end of input.
//
// Single-threaded and starts no thread; called once from main, returns the
// process status.
#pragma once

#include <cstdint>

int pdf_worker_main_loop(int32_t nice_value);
