// The PDF worker process: `lumenfold-agent --pdf-worker` reads PDF paths on
// standard input and answers each with the detected title and the page slots
// of parse_pdf_pages_only on standard output, in the byte layout of
// pdf_pipe_protocol.h. It runs at a lowered priority (nice 10, or
// LUMENFOLD_INDEX_NICE when that is a positive integer; 0 or below keeps the
// inherited value) and ends at end of input.
//
// Single-threaded; called once from main, returns the process status.
#pragma once

int pdf_worker_main_loop();
