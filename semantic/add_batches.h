// Batches of pages accepted by "/add": checked, written to the journal
// (semantic/add_journal.h) before the route answers, stored in their page
// table on the shared worker pool, and removed from the journal once every
// page has been tried. A batch that meets a stopped embedding server waits
// (in memory and in the journal) until the server is back; a batch whose
// table cannot be had stays in the journal for the next start.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>

// The pages of a "/add" body that can be stored, and what the others were.
struct CheckedPages {
  nlohmann::json pages = nlohmann::json::array();  // whole pages, in order
  size_t skipped = 0;     // missing or mistyped "pageContent" or "metadata" members
  std::string refusal;    // set when a number is outside its stored type's range
};

// Checks every page of `files` (an array): "pageContent" and
// "metadata"."source" strings, "metadata"."id" a whole number that a 64-bit
// integer holds, "metadata"."page_no" one that a 32-bit integer holds. A
// number outside those ranges (or true/false in their place) refuses the
// whole batch; other missing or mistyped members skip the page.
CheckedPages check_add_pages(const nlohmann::json& files);

// Journals and queues a checked batch. False with `error` when the journal
// cannot be written (nothing is queued then).
bool accept_add_batch(const std::string& key, nlohmann::json pages, std::string& error);

// Start-up: queues the batches an earlier run accepted and did not finish.
void replay_add_journal();

// The embedding server listens again: batches that waited for it are queued.
void resume_waiting_add_batches();

// Batches accepted and not yet stored (queued, running or waiting).
size_t add_batches_in_flight();

struct AddBatch;

// Batches accepted and not yet stored, owned by the semantic state: how
// many are in flight, and those waiting for the embedding server.
// Thread safety: every member may be called from any thread.
class AddBatchQueue {
 public:
  // A batch is accepted / has ended (stored, or left in the journal).
  void accepted() { ++in_flight_; }
  void ended() { --in_flight_; }
  size_t in_flight() const { return in_flight_.load(); }

  // Keeps a batch until the server is back.
  void wait(std::shared_ptr<AddBatch> batch);
  // The batches that waited; none wait afterwards.
  std::vector<std::shared_ptr<AddBatch>> take_waiting();

 private:
  std::atomic<size_t> in_flight_{0};
  std::mutex waiting_mutex_;
  std::vector<std::shared_ptr<AddBatch>> waiting_;  // guarded by waiting_mutex_
};
