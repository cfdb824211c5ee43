// The answers of agent tasks in the store: recording one paper's result,
// and the reads and the sync confirmation the task routes make, all on the
// store's one connection (agent/task_store.h).
//
// Thread safety: any thread. Recording holds the task's mutex from the count
// update to the status write, so the counts, the row and the status of one
// task move together and exactly one call sees the task complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct AgentTaskData;

// Records the result for paper `index` of `task` (collection mode: 0).
// Success stores the answer `text` in the paper row ("Finished") and raises
// the answered count; failure stores the reason `text` (already free of
// secrets) in the row, marks it "Failed" and raises the failed count. The
// task's status follows (task_progress_status): "Finished(k/n)" and
// "Completed" while nothing failed, "Finished(k/n, f failed)" and at the
// end "Failed(k/n, f failed)" once something did; it is written to the
// task row together with the paper row, in one transaction. Nothing is
// recorded for a task that has been replaced. Returns true for the one call
// that completed the task.
bool record_task_result(AgentTaskData& task, size_t index, bool success, const std::string& text);

// One answered, not yet synced paper row.
struct StoredAnswer {
  int64_t id = 0;
  int64_t task_id = 0;
  std::string paper_key;
  std::string paper_path;
  std::string response_from_ai;
};

// Rows "Finished" and not synced whose answer is not empty, of one task or
// (nullopt) of every task, in row order. nullopt when the query cannot be
// prepared (or the store never opened).
std::optional<std::vector<StoredAnswer>> unsynced_answers(std::optional<int64_t> task_id);

// Marks the rows `ids` synced in one transaction; false (and the transaction
// rolled back) when the update cannot be prepared.
bool mark_answers_synced(const std::vector<int64_t>& ids);
