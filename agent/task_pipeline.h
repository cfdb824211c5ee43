// The agent task pipeline: the queue "/agent" fills, the agent thread that
// turns each task into prompts, and the provider calls in the lane of the
// task's provider (agent/provider_call_lanes.h) whose answers and failures
// go to the task store.
//
// Per-file tasks get one prompt per paper from the paper's PDF text (cut to
// 100,000 bytes); every other chat type gets one prompt from passages of
// the general local-documents index (vector hits, when the embedding server
// is up, fused with a full-text field search).
//
// Thread safety: `enqueue_agent_task` may be called from any thread; the
// queue is guarded by its own mutex and the agent thread sleeps on a
// condition variable until a task arrives. Tasks are shared: the queue,
// the agent thread and each call hold a reference (see agent/agent_task.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "agent/agent_task.h"

// The fixed texts that join a prompt's parts (each with its trailing blank).
extern const char* const kPromptJoint;  // "Based on the above context information, answer the question: "
extern const char* const kLocaleLead;   // "Reply in "
constexpr size_t kMaxPaperTextBytes = 100000;

// context + "\n" + kPromptJoint + question + "\n" + kLocaleLead + locale.
std::string build_prompt(const std::string& context, const std::string& question, const std::string& locale);

// A paper's PDF text for its prompt: the page texts joined with "\n", cut
// to its first kMaxPaperTextBytes bytes; "" when the file is missing or
// cannot be parsed. The file is opened without blocking and read only when
// it is a regular file; anything else (a FIFO, a device, a folder) sets
// `failure` and the paper fails without a call.
struct PaperText {
  std::string text;
  std::string failure;
};
PaperText paper_text_for_prompt(const std::string& path);

// Appends a task to the queue and wakes the agent thread.
void enqueue_agent_task(std::shared_ptr<AgentTaskData> task);

// The agent thread's body: takes tasks in arrival order and hands each to
// `process_agent_task`. Never returns.
[[noreturn]] void agent_processing_task();

// One task on the agent thread: "Parsing and Searching", its prompts, then
// its provider calls queued in the provider's lane without waiting for
// them. A task that has been replaced meanwhile is skipped.
void process_agent_task(const std::shared_ptr<AgentTaskData>& task);

// Collection mode, on a pool worker: builds the prompt from `context`, sets
// "Asking <publisher>" and makes the call for it.
void process_collection_files(std::shared_ptr<AgentTaskData> task, std::string context);

// The provider call for prompt `index` of `task`, then its answer or its
// failure (an invalid endpoint included) in the store.
void post_write_db_task(size_t index, std::shared_ptr<AgentTaskData> task);
