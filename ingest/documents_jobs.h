// Documents jobs: the queue of folder scans to index and the long-lived
// thread that runs them one at a time.
#pragma once

// Body of the long-lived documents-job thread; never returns.
void mydocs_processing_task();

// True while a documents job waits in the queue or runs.
bool documents_jobs_pending();
