#include "agent/task_pipeline.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "agent/agent_messages.h"
#include "agent/provider_client.h"
#include "agent/task_answers.h"
#include "agent/task_store.h"
#include "base/json_text.h"
#include "base/thread_pool.h"
#include "ingest/pdf_text.h"
#include "semantic/embedding_state.h"
#include "semantic/vector_retrieval.h"
#include "text_search/field_search.h"

const char* const kPromptJoint = "Based on the above context information, answer the question: ";
const char* const kLocaleLead = "Reply in ";

namespace {

constexpr const char* kGeneralVectorTable = "LumenFoldGeneral";
constexpr int kCollectionTopN = 10;
constexpr float kCollectionMinScore = 0.7f;
constexpr double kCollectionMinShouldMatch = 0.5;

// FIFO of queued tasks; created on first use.
class AgentTaskQueue {
 public:
  void push(std::shared_ptr<AgentTaskData> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  std::shared_ptr<AgentTaskData> wait_front() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !tasks_.empty(); });
    std::shared_ptr<AgentTaskData> task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<AgentTaskData>> tasks_;  // guarded by mutex_
};

AgentTaskQueue& agent_task_queue() {
  static AgentTaskQueue queue;
  return queue;
}

std::string collection_context(const AgentTaskData& task) {
  SearchFilters filters;
  std::vector<std::string>& keys = filters["key"];
  for (const AgentProcessingDoc& doc : task.docs) keys.push_back(doc.key);

  std::vector<int32_t> page_ids;
  if (is_embedding_server_ok.load()) {
    page_ids = retrieve_page_ids(kGeneralVectorTable, task.prompt, kCollectionTopN, kCollectionMinScore);
  }
  const nlohmann::json context =
      search_all_fields(task.prompt, false, kCollectionTopN, page_ids, kCollectionMinShouldMatch, filters);
  return to_json_text(context);
}

}  // namespace

std::string build_prompt(const std::string& context, const std::string& question, const std::string& locale) {
  return context + "\n" + kPromptJoint + question + "\n" + kLocaleLead + locale;
}

std::string paper_text_for_prompt(const std::string& path) {
  std::vector<std::string> pages;
  parse_pdf_file(path, pages);
  std::string text;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) text += "\n";
    text += pages[i];
    if (text.size() > kMaxPaperTextBytes) break;
  }
  if (text.size() > kMaxPaperTextBytes) text.resize(kMaxPaperTextBytes);
  return text;
}

void enqueue_agent_task(std::shared_ptr<AgentTaskData> task) { agent_task_queue().push(std::move(task)); }

void agent_processing_task() {
  for (;;) {
    std::shared_ptr<AgentTaskData> task = agent_task_queue().wait_front();
    // One task that cannot be prepared must not end the thread that serves
    // every later task.
    try {
      process_agent_task(task);
    } catch (const std::exception& e) {
      say_err("agent task " + std::to_string(task->task_id) + " could not be prepared: " + e.what());
    }
  }
}

void process_agent_task(const std::shared_ptr<AgentTaskData>& task) {
  log_info("agent task {} ({}, {} papers, {}) started", task->task_id, task->chattype, task->docs.size(),
           task->publisher);
  set_task_status(*task, "Parsing and Searching");
  if (task->chattype == "PerFile") {
    task->prompts.reserve(task->docs.size());
    for (const AgentProcessingDoc& doc : task->docs) {
      task->prompts.push_back(build_prompt(paper_text_for_prompt(doc.path), task->prompt, task->locale));
    }
    set_task_status(*task, "Asking " + task->publisher);
    for (size_t i = 0; i < task->docs.size(); ++i) agent_task_thread_pool().enqueue(post_write_db_task, i, task);
    return;
  }
  std::string context = collection_context(*task);
  agent_task_thread_pool().enqueue(process_collection_files, task, std::move(context));
}

void process_collection_files(std::shared_ptr<AgentTaskData> task, std::string context) {
  task->prompts.push_back(build_prompt(context, task->prompt, task->locale));
  set_task_status(*task, "Asking " + task->publisher);
  post_write_db_task(0, std::move(task));
}

void post_write_db_task(size_t index, std::shared_ptr<AgentTaskData> task) {
  if (index >= task->prompts.size()) return;
  ProviderReply reply;
  try {
    reply = ask_provider(task->api_url, task->publisher, task->model, task->api_key, task->prompts[index]);
  } catch (const std::exception& e) {
    // The pool would keep the exception in a future nobody reads: record
    // the paper as failed instead.
    say_err("agent task " + std::to_string(task->task_id) + ": provider call failed: " + e.what());
  }
  if (reply.outcome == ProviderOutcome::kInvalidEndpoint) return;
  const bool success = reply.outcome == ProviderOutcome::kAnswered;
  if (record_task_result(*task, index, success, reply.answer)) {
    log_info("agent task {} completed", task->task_id);
  } else if (!success) {
    log_warn("agent task {}: paper {} failed", task->task_id, index + 1);
  }
}
