// One agent task: a prompt applied to the papers of a request (one prompt
// per paper) or to one collection (one prompt), with the provider to ask.
//
// Ownership: tasks are held through std::shared_ptr. The queue, the agent
// thread and every provider call that works on a task hold a reference, so
// the task lives until the last of them lets go, never shorter.
//
// Thread safety: the members above `mutex` are set by the "/agent" route
// before the task is queued and then only read, except `prompts`, which the
// agent thread (per-file mode) or the one collection worker fills before any
// call reads it. `answered`, `failed`, `status` and `replaced` are guarded
// by `mutex`.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct AgentProcessingDoc {
  std::string key;   // Zotero item key (request "id")
  std::string path;  // attachment file
  std::string name;  // paper name
};

struct AgentTaskData {
  int32_t task_id = 0;
  std::string publisher;
  std::string model;
  std::string api_url;  // the publisher's endpoint; empty for an unknown publisher
  std::string api_key;  // held only in memory: never stored, never logged
  std::string prompt;
  std::string chattype = "PerFile";
  std::string collection_key;
  std::string collection_name;
  std::vector<AgentProcessingDoc> docs;
  std::vector<std::string> prompts;  // prompt i belongs to paper i (collection: one prompt)
  std::string locale = "en-US";

  std::mutex mutex;
  int32_t answered = 0;         // guarded by mutex
  int32_t failed = 0;           // guarded by mutex
  std::string status = "Waiting";  // guarded by mutex
  // Set when a new task with the same number replaces this one: its calls
  // still queued are skipped and nothing more of it is recorded.
  bool replaced = false;  // guarded by mutex
};
