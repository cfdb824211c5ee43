/*
 * Carries each accepted batch of pages from the journal into its vector table on the shared thread
 * pool. accept_add_batch and replay_add_journal create an AddBatch, count it as accepted and queue
 * it; store_batch then writes from `next` onward. The batch then ends (journal file removed),
 * waits in the queue until resume_waiting_add_batches requeues it, or ends with its file kept when
 * the table cannot be opened. The in-flight count rises once per batch and falls once when it
 * ends, not when it waits.
 */
#include "semantic/add_batches.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/json_numbers.h"
#include "base/logging.h"
#include "base/platform.h"
#include "base/settings.h"
#include "base/thread_pool.h"
#include "semantic/add_journal.h"
#include "semantic/semantic_state.h"
#include "semantic/page_embedding.h"

using nlohmann::json;

// One accepted batch, queued, running or waiting.
struct AddBatch {
  // Names the journal file that is removed once the batch is done.
  uint64_t sequence = 0;
  std::string key;
  json pages;
  // A requeued batch resumes here, so pages already tried are not written again.
  size_t next = 0;  // first page not yet tried
  size_t stored = 0;
  size_t failed = 0;
  // Holds the reason given by the first failing call only.
  std::string first_error;
};

void AddBatchQueue::wait(std::shared_ptr<AddBatch> batch) {
  std::lock_guard<std::mutex> lock(waiting_mutex_);
  waiting_.push_back(std::move(batch));
}

std::vector<std::shared_ptr<AddBatch>> AddBatchQueue::take_waiting() {
  std::vector<std::shared_ptr<AddBatch>> ready;
  std::lock_guard<std::mutex> lock(waiting_mutex_);
  // Swapping under the lock empties the list, so each waiting batch goes to exactly one caller.
  ready.swap(waiting_);
  return ready;
}

namespace {

AddBatchQueue& add_batch_queue() { return semantic_state().add_batches(); }

void queue_batch(std::shared_ptr<AddBatch> batch);

void store_batch(const std::shared_ptr<AddBatch>& batch) {
  // Writing starts at `next`; the outcome says where it stopped and how many pages were stored or
  // failed.
  const PageBatchOutcome outcome = write_to_vexdb(batch->key, batch->pages, batch->next);
  batch->next = outcome.next;
  batch->stored += outcome.stored;
  if (outcome.failed > 0 && batch->failed == 0) batch->first_error = outcome.first_error;
  batch->failed += outcome.failed;
  // The batch ends but its journal file stays, so the next start replays it through
  // replay_add_journal.
  if (outcome.no_table) {
    log_error("the {} pages of batch {} for vector table {} stay in {} until the next start: the table cannot be "
              "opened or created",
              batch->pages.size() - batch->next, batch->sequence, batch->key, add_journal_dir());
    add_batch_queue().ended();
    return;
  }
  // Pages left untried mean the server did not answer; the batch is not ended, so it still counts
  // as in flight while it waits.
  if (batch->next < batch->pages.size()) {
    add_batch_queue().wait(batch);
    log_warn("embedding server unreachable: {} pages for vector table {} wait until it is back",
             batch->pages.size() - batch->next, batch->key);
    // The server may have come back between the failed call and the line
    // above, after the watchdog looked for waiting batches.
    if (semantic_state().is_embedding_server_ok && tcp_port_listening(embedding_server_port) == 0)
      resume_waiting_add_batches();
    return;
  }
  // The file is removed once every page has been tried; pages that failed are logged, not retried.
  retire_journal_batch(batch->sequence);
  add_batch_queue().ended();
  if (batch->failed == 0) {
    log_info("stored {} of {} pages in vector table {}", batch->stored, batch->pages.size(), batch->key);
  } else {
    log_warn("stored {} of {} pages in vector table {}; {} not stored, the first because: {}", batch->stored,
             batch->pages.size(), batch->key, batch->failed, batch->first_error);
  }
}

void queue_batch(std::shared_ptr<AddBatch> batch) {
  // The shared_ptr moved into the task keeps the batch alive until store_batch returns.
  thread_pool().enqueue([batch = std::move(batch)] { store_batch(batch); });
}

// A number member of a page: absent or not a number (nor a boolean) skips
// the page; a number its type cannot hold refuses the batch.
enum class NumberCheck { kOk, kSkip, kRefuse };

template <typename Int>
NumberCheck check_number(const json& metadata, const char* name) {
  auto it = metadata.find(name);
  // A boolean is not skipped: it goes to json_integer, which, as the header describes, refuses the
  // batch.
  if (it == metadata.end() || !(it->is_number() || it->is_boolean())) return NumberCheck::kSkip;
  return json_integer<Int>(*it) ? NumberCheck::kOk : NumberCheck::kRefuse;
}

}  // namespace

CheckedPages check_add_pages(const json& files) {
  CheckedPages checked;
  for (size_t i = 0; i < files.size(); ++i) {
    const json& page = files[i];
    if (!page.is_object() || !page.contains("pageContent") || !page["pageContent"].is_string() ||
        !page.contains("metadata") || !page["metadata"].is_object()) {
      ++checked.skipped;
      continue;
    }
    const json& metadata = page["metadata"];
    const NumberCheck id = check_number<int64_t>(metadata, "id");
    const NumberCheck page_no = check_number<int32_t>(metadata, "page_no");
    // Refusal is checked before skipping, so an out-of-range id refuses the batch even when
    // "source" is missing; when both numbers are bad, the id is named.
    if (id == NumberCheck::kRefuse || page_no == NumberCheck::kRefuse) {
      const bool id_bad = id == NumberCheck::kRefuse;
      checked.refusal = whole_number_range_text(
          "files[" + std::to_string(i) + "].metadata." + (id_bad ? "id" : "page_no"),
          id_bad ? INT64_MIN : INT32_MIN, id_bad ? static_cast<uint64_t>(INT64_MAX) : static_cast<uint64_t>(INT32_MAX));
      // Checking stops at the first refusal, and later pages are not looked at.
      return checked;
    }
    auto source = metadata.find("source");
    if (id == NumberCheck::kSkip || page_no == NumberCheck::kSkip || source == metadata.end() ||
        !source->is_string()) {
      ++checked.skipped;
      continue;
    }
    // The whole page is kept, including any members beyond those checked.
    checked.pages.push_back(page);
  }
  return checked;
}

bool accept_add_batch(const std::string& key, json pages, std::string& error) {
  // An empty batch succeeds without a journal file, a sequence number or a count.
  if (pages.empty()) return true;
  const std::optional<uint64_t> sequence = journal_add_batch(key, pages, error);
  if (!sequence) return false;
  auto batch = std::make_shared<AddBatch>();
  batch->sequence = *sequence;
  batch->key = key;
  batch->pages = std::move(pages);
  // Counting before queueing means a worker's ended() can never run before this accepted().
  add_batch_queue().accepted();
  queue_batch(std::move(batch));
  return true;
}

void replay_add_journal() {
  // Only files numbered below this run's first sequence are returned, so batches accepted during
  // this run are not queued twice.
  std::vector<JournalBatch> batches = earlier_journal_batches();
  if (batches.empty()) return;
  size_t pages = 0;
  for (JournalBatch& journal : batches) {
    // Checked again as if sent now: the file is outside input once it is
    // on disk.
    CheckedPages checked = check_add_pages(journal.pages);
    // A bad key or a refusal retires the file for good, while pages that are only skipped are
    // dropped silently from the replayed batch.
    if (!is_valid_table_key(journal.key) || !checked.refusal.empty()) {
      log_error("batch {} of {} names no valid table or holds numbers out of range: not stored", journal.sequence,
                add_journal_dir());
      retire_journal_batch(journal.sequence);
      continue;
    }
    journal.pages = std::move(checked.pages);
    auto batch = std::make_shared<AddBatch>();
    batch->sequence = journal.sequence;
    batch->key = std::move(journal.key);
    batch->pages = std::move(journal.pages);
    pages += batch->pages.size();
    add_batch_queue().accepted();
    queue_batch(std::move(batch));
  }
  // The batch count also includes batches that were refused above.
  log_info("storing {} pages of {} added batches that the last run accepted and did not store", pages, batches.size());
}

void resume_waiting_add_batches() {
  std::vector<std::shared_ptr<AddBatch>> ready = add_batch_queue().take_waiting();
  // An empty list logs nothing, so repeated calls with nothing waiting stay quiet.
  if (!ready.empty()) log_info("embedding server back: storing {} waiting batches of added pages", ready.size());
  for (auto& batch : ready) queue_batch(std::move(batch));
}

// Includes batches still waiting for the server, which are counted as in flight.
size_t add_batches_in_flight() { return add_batch_queue().in_flight(); }
