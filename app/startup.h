// The layers' start-up work, called once each from main's start-up steps
// (app/service_startup.h) in this order: the layers' callbacks, the stored
// state, the four start-up jobs queued on `thread_pool()`, and the two
// long-lived threads. All run on the main thread before the HTTP server
// listens; what they queue or start runs beside it.
#pragma once

// Connects the layers that call up through callbacks (pages added to the
// full-text indexes are embedded; a library change empties the metadata
// cache) and applies the provider endpoint settings of the environment.
// Runs once the layer states are installed, before any background thread.
void connect_layers();

// Restores the Zotero data directory of the last accepted "/init" and queues
// again a documents job that the last stop or crash cut short. Runs before
// the start-up jobs, on the main thread.
void resume_library_indexing();

// Queues on `thread_pool()` the opening of the task database and then the
// loading of both stored full-text indexes, without waiting for it: requests
// are served meanwhile and see empty indexes. When it ends, loaded or given
// up, the indexes count as settled (`full_text_indexes_settled`, which the
// documents-job thread waits for) and, once loaded, page embedding hears of
// it (`full_text_indexes_loaded`).
void queue_stored_state_loading();

// `checkAllLocalModels`, `init_local_llm`, the PDF library's initialisation
// and the replay of the "/add" journal, queued on `thread_pool()` without
// waiting for them.
void queue_startup_jobs();

// The agent task thread, then the documents-job thread; neither ends.
void start_long_lived_threads();
