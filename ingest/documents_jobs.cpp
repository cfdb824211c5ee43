#include "ingest/documents_jobs.h"

#include <condition_variable>
#include <mutex>

// Until documents jobs land, the thread only waits.
void mydocs_processing_task() {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  for (;;) cv.wait(lock);
}

bool documents_jobs_pending() { return false; }
