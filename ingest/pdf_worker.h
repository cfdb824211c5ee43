// The PDF worker process: `lumenfold-agent --pdf-worker` reads file paths on
// standard input and answers each with the parsed title and page texts on
// standard output (the pipe protocol). Single-threaded.
#pragma once

int pdf_worker_main_loop();
