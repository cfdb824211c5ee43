// The start-up work of the service: the four background jobs queued on
// `thread_pool()` and the two long-lived threads. Called once from main.
#pragma once

// Restores the Zotero data directory of the last accepted "/init" and queues
// again a documents job that the last stop or crash cut short. Runs before
// the start-up jobs, on the main thread.
void resume_library_indexing();
void queue_startup_jobs();
void start_long_lived_threads();
