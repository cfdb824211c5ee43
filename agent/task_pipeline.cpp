#include "agent/task_pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "agent/agent_state.h"
#include "agent/provider_call_lanes.h"
#include "agent/provider_client.h"
#include "agent/secret_text.h"
#include "agent/task_answers.h"
#include "agent/task_store.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "ingest/pdf_text.h"
#include "semantic/context_search.h"

const char* const kPromptJoint = "Based on the above context information, answer the question: ";
const char* const kLocaleLead = "Reply in ";

namespace {

constexpr int kCollectionTopN = 10;

// The collection's context is what "/searchContext" answers for the prompt
// within the task's papers: the full-text ranking fused with the vector
// side, whose hits count from the floor the model in use declares (a fixed
// 0.7 suits the lexical embedder but leaves the sentence encoder no hit)
// and, like the full-text hits, come from the task's papers only.
std::string collection_context(const AgentTaskData& task) {
  SearchFilters filters;
  std::vector<std::string>& keys = filters["key"];
  for (const AgentProcessingDoc& doc : task.docs) keys.push_back(doc.key);
  const ContextAnswer answer =
      search_context(task.prompt, /*is_private=*/false, kCollectionTopN, filters, default_fusion_settings());
  return to_json_text(answer.context);
}

}  // namespace

std::string build_prompt(const std::string& context, const std::string& question, const std::string& locale) {
  return context + "\n" + kPromptJoint + question + "\n" + kLocaleLead + locale;
}

PaperText paper_text_for_prompt(const std::string& path) {
  PaperText paper;
  // O_NONBLOCK: opening a FIFO or a device must not wait for a writer; only
  // a regular file is read, through the descriptor that was checked, so the
  // path cannot be swapped for something else in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A missing or unreadable paper gives a prompt without its text, as a
    // PDF without pages does.
    log_warn("cannot open paper {}: {}", path, std::strerror(errno));
    return paper;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    paper.failure = "the paper's file is not a regular file: " + path;
    return paper;
  }
  std::vector<std::string> pages;
  parse_pdf_file("/proc/self/fd/" + std::to_string(fd), pages);
  ::close(fd);
  for (size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) paper.text += "\n";
    paper.text += pages[i];
    if (paper.text.size() > kMaxPaperTextBytes) break;
  }
  if (paper.text.size() > kMaxPaperTextBytes) paper.text.resize(kMaxPaperTextBytes);
  return paper;
}

void enqueue_agent_task(std::shared_ptr<AgentTaskData> task) { agent_state().agent_task_queue.push(std::move(task)); }

void agent_processing_task() {
  for (;;) {
    std::shared_ptr<AgentTaskData> task = agent_state().agent_task_queue.wait_front();
    // One task that cannot be prepared must not end the thread that serves
    // every later task.
    try {
      process_agent_task(task);
    } catch (const std::exception& e) {
      log_error("{}", mask_secret("agent task " + std::to_string(task->task_id) + " could not be prepared: " + e.what(),
                                  task->api_key));
    }
  }
}

namespace {

bool is_replaced(AgentTaskData& task) {
  std::lock_guard<std::mutex> lock(task.mutex);
  return task.replaced;
}

// Publishers outside the provider table (no endpoint) share one lane, so
// that made-up names cannot add threads without end.
void queue_call(const std::shared_ptr<AgentTaskData>& task, std::function<void()> call) {
  const std::string lane = task->api_url.empty() ? std::string() : task->publisher;
  submit_provider_call(lane, reinterpret_cast<int64_t>(task.get()), std::move(call),
                       provider_call_settings().concurrency);
}

}  // namespace

void process_agent_task(const std::shared_ptr<AgentTaskData>& task) {
  if (is_replaced(*task)) return;
  log_info("agent task {} ({}, {} papers, {}) started", task->task_id, task->chattype, task->docs.size(),
           task->publisher);
  set_task_status(*task, "Parsing and Searching");
  if (task->chattype == "PerFile") {
    std::vector<std::string> unreadable(task->docs.size());
    task->prompts.reserve(task->docs.size());
    for (size_t i = 0; i < task->docs.size(); ++i) {
      PaperText paper = paper_text_for_prompt(task->docs[i].path);
      unreadable[i] = std::move(paper.failure);
      task->prompts.push_back(build_prompt(paper.text, task->prompt, task->locale));
    }
    set_task_status(*task, "Asking " + task->publisher);
    if (task->docs.empty()) set_task_status(*task, "Completed");
    for (size_t i = 0; i < task->docs.size(); ++i) {
      if (!unreadable[i].empty()) {
        log_warn("agent task {}: {}", task->task_id, unreadable[i]);
        record_task_result(*task, i, false, unreadable[i]);
        continue;
      }
      queue_call(task, [i, task] { post_write_db_task(i, task); });
    }
    return;
  }
  std::string context = collection_context(*task);
  queue_call(task, [task, context = std::move(context)] { process_collection_files(task, context); });
}

void process_collection_files(std::shared_ptr<AgentTaskData> task, std::string context) {
  task->prompts.push_back(build_prompt(context, task->prompt, task->locale));
  set_task_status(*task, "Asking " + task->publisher);
  post_write_db_task(0, std::move(task));
}

void post_write_db_task(size_t index, std::shared_ptr<AgentTaskData> task) {
  if (index >= task->prompts.size() || is_replaced(*task)) return;
  ProviderReply reply;
  try {
    reply = ask_provider(task->api_url, task->publisher, task->model, task->api_key, task->prompts[index]);
  } catch (const std::exception& e) {
    // The lane would only log the exception: record the paper as failed
    // (logged below with the other failures).
    reply.failure = mask_secret(std::string("the provider call failed: ") + e.what(), task->api_key);
  }
  const bool success = reply.outcome == ProviderOutcome::kAnswered;
  // An invalid endpoint fails every paper of the task alike: recorded, so
  // the task ends instead of staying "Asking ..." for good.
  if (record_task_result(*task, index, success, success ? reply.answer : reply.failure)) {
    log_info("agent task {} completed", task->task_id);
  } else if (!success) {
    log_warn("agent task {}: paper {} failed: {}", task->task_id, index + 1, reply.failure);
  }
}
