#include "agent/task_routes.h"

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "agent/agent_messages.h"
#include "agent/agent_state.h"
#include "agent/agent_task.h"
#include "agent/provider_endpoints.h"
#include "agent/secret_text.h"
#include "agent/task_answers.h"
#include "agent/task_pipeline.h"
#include "agent/task_store.h"
#include "base/json_numbers.h"
#include "base/json_text.h"

using json = nlohmann::json;

namespace {

constexpr const char* kSuccess = "Success!";

// The task number of a request, when it is a whole number 1..1024.
std::optional<int32_t> valid_task_id(const json& value) {
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (task_slot(number)) return static_cast<int32_t>(number);
    return std::nullopt;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (number == std::floor(number) && task_slot(static_cast<int64_t>(number))) return static_cast<int32_t>(number);
    return std::nullopt;
  }
  value.get<int64_t>();  // raises the library's type error for a non-number
  return std::nullopt;
}

// A task number as sent; a number no 64-bit integer holds is refused, not
// wrapped into another task's number.
int64_t task_id_number(const json& value) {
  if (!value.is_number()) return value.get<int64_t>();  // the library's type error
  const std::optional<int64_t> number = json_integer<int64_t>(value);
  if (!number) throw std::out_of_range(whole_number_range_text("task id", INT64_MIN, INT64_MAX));
  return *number;
}

// Publisher, model and prompt of a task from the status table ("" for a
// number without an element).
struct TaskHeader {
  std::string publisher, model, prompt;
};
TaskHeader task_header(int64_t task_id) {
  TaskHeader header;
  if (const std::optional<size_t> slot = task_slot(task_id)) {
    std::lock_guard<std::mutex> lock(task_store().all_tasks_status_mutex);
    const TaskDetail& detail = task_store().all_tasks_status[*slot];
    header = {detail.publisher, detail.model, detail.prompt};
  }
  return header;
}

std::string task_status_text(int64_t task_id) {
  const std::optional<size_t> slot = task_slot(task_id);
  if (!slot) return "";
  std::lock_guard<std::mutex> lock(task_store().all_tasks_status_mutex);
  return task_store().all_tasks_status[*slot].status;
}

// Whether a route prints the text of a request it could not read ("/agent"
// and "/getAIResultsByTaskId" always have) or only logs it.
enum class RequestErrorEcho { kConsoleAndLog, kLogOnly };

// The parser's message quotes the text it last read, which in "/agent" may
// be the API key: the answer, the log and the console get the message
// without the quote (the plug-in may show or keep the answer).
json answer_with_error_text(int code, const std::exception& e, RequestErrorEcho echo) {
  const std::string message = without_parser_quote(e.what());
  if (echo == RequestErrorEcho::kConsoleAndLog) {
    say_out(message);
  } else {
    log_info("{}", message);
  }
  return rest_envelope(code, message);
}

}  // namespace

json agent_route(const std::string& body) {
  try {
    const json request = json::parse(body);
    if (!request.is_object() || !request.contains("taskid")) return rest_envelope(400, "taskid field is required!");
    if (!request.contains("publisher")) return rest_envelope(400, "publisher field is required!");
    if (!request.contains("model")) return rest_envelope(401, "model field is required!");
    if (!request.contains("apikey")) return rest_envelope(402, "api key field is required!");
    if (!request.contains("prompt")) return rest_envelope(403, "prompt field is required!");
    if (!request.contains("docs")) return rest_envelope(404, "docs field is required!");

    auto task = std::make_shared<AgentTaskData>();
    const std::optional<int32_t> task_id = valid_task_id(request["taskid"]);
    task->publisher = request["publisher"].get<std::string>();
    task->model = request["model"].get<std::string>();
    task->api_key = request["apikey"].get<std::string>();
    task->prompt = request["prompt"].get<std::string>();
    task->api_url = endpoint_for_publisher(task->publisher);
    if (request.contains("chattype")) task->chattype = request["chattype"].get<std::string>();
    if (request.contains("collectionkey")) task->collection_key = request["collectionkey"].get<std::string>();
    if (request.contains("collectionname")) task->collection_name = request["collectionname"].get<std::string>();
    if (request.contains("locale")) task->locale = request["locale"].get<std::string>();
    const json& docs = request["docs"];
    // Papers are read before anything is changed, so a bad paper leaves the
    // status table as it was.
    if (docs.is_array()) {
      for (const json& doc : docs) {
        task->docs.push_back({doc.at("id").get<std::string>(), doc.at("path").get<std::string>(),
                              doc.at("name").get<std::string>()});
      }
    }
    if (!task_id) {
      log_warn("agent task refused: taskid {} is outside 1..1024", request["taskid"].dump());
      return rest_envelope(406, "taskid must be between 1 and 1024!");
    }
    task->task_id = *task_id;
    if (!docs.is_array()) {
      // Neither stored nor queued: an earlier task of this number stays.
      task_store().max_taskid.store(task->task_id);
      return rest_envelope(405, "Doc data format error!");
    }

    // A number already in use is taken over whole: the earlier task stops,
    // its rows are replaced in one transaction, its status entry is reset.
    agent_state().live_tasks.take_task_number(task);
    task_store().max_taskid.store(task->task_id);
    {
      std::lock_guard<std::mutex> lock(task_store().all_tasks_status_mutex);
      TaskDetail& detail = task_store().all_tasks_status[*task_slot(task->task_id)];
      detail = TaskDetail{};
      detail.publisher = task->publisher;
      detail.model = task->model;
      detail.prompt = task->prompt;
      detail.status = "Waiting";
      for (const AgentProcessingDoc& doc : task->docs) {
        detail.paper_keys.push_back(doc.key);
        detail.paper_names.push_back(doc.name);
      }
    }
    persist_task_info(*task);
    log_info("agent task {} accepted: {} {} papers for {} ({})", task->task_id, task->chattype, task->docs.size(),
             task->publisher, task->model);
    enqueue_agent_task(std::move(task));
    return rest_envelope(200, "Agent receive and processing data!");
  } catch (const std::exception& e) {
    return answer_with_error_text(407, e, RequestErrorEcho::kConsoleAndLog);
  }
}

json get_all_agent_tasks_route() {
  const int32_t last = task_store().max_taskid.load();
  json answer = rest_envelope(200, kSuccess);
  json tasks;  // null when there is none
  {
    std::lock_guard<std::mutex> lock(task_store().all_tasks_status_mutex);
    for (int32_t n = 1; n <= last; ++n) {
      const TaskDetail& detail = task_store().all_tasks_status[static_cast<size_t>(n - 1)];
      json papers;  // null for a task without papers
      for (size_t i = 0; i < detail.paper_keys.size() && i < detail.paper_names.size(); ++i) {
        papers.push_back({{"PaperKey", detail.paper_keys[i]}, {"PaperName", detail.paper_names[i]}});
      }
      tasks.push_back({{"TaskId", n},
                       {"Status", detail.status},
                       {"Publisher", detail.publisher},
                       {"Model", detail.model},
                       {"Prompt", detail.prompt},
                       {"Papers", std::move(papers)}});
    }
  }
  answer["TaskStatus"] = std::move(tasks);
  answer["TotalTasks"] = last;
  return answer;
}

json get_status_by_task_ids_route(const std::string& body) {
  try {
    const json request = json::parse(body);
    if (!request.is_object() || !request.contains("taskids") || !request["taskids"].is_array()) {
      return rest_envelope(400, "taskids field is required!");
    }
    json statuses;
    for (const json& id : request["taskids"]) {
      const int64_t task_id = task_id_number(id);
      statuses.push_back({{"TaskId", task_id}, {"Status", task_status_text(task_id)}});
    }
    json answer = rest_envelope(200, kSuccess);
    answer["TaskStatus"] = std::move(statuses);
    return answer;
  } catch (const std::exception& e) {
    return answer_with_error_text(402, e, RequestErrorEcho::kLogOnly);
  }
}

json get_ai_results_by_task_id_route(const std::string& body) {
  try {
    const json request = json::parse(body);
    if (!request.is_object() || !request.contains("taskid")) return rest_envelope(400, "taskid field is required!");
    const int64_t task_id = task_id_number(request["taskid"]);
    const TaskHeader header = task_header(task_id);
    std::vector<StoredAnswer> rows;
    // Numbers outside 1..1024 never have rows: the list stays empty.
    if (task_slot(task_id)) {
      std::optional<std::vector<StoredAnswer>> stored = unsynced_answers(task_id);
      if (!stored) return rest_envelope(201, "SELECT DB failed!");
      rows = std::move(*stored);
    }
    json results;
    for (const StoredAnswer& row : rows) {
      results.push_back(
          {{"PaperKey", row.paper_key}, {"PaperPath", row.paper_path}, {"ResponseFromAI", row.response_from_ai}});
    }
    json answer = rest_envelope(200, kSuccess);
    answer["TaskId"] = task_id;
    answer["Publisher"] = header.publisher;
    answer["Model"] = header.model;
    answer["Prompt"] = header.prompt;
    answer["AIResults"] = std::move(results);
    answer["TotalNotes"] = rows.size();
    return answer;
  } catch (const std::exception& e) {
    return answer_with_error_text(402, e, RequestErrorEcho::kConsoleAndLog);
  }
}

json sync_note_generated_from_ai_route() {
  std::optional<std::vector<StoredAnswer>> rows = unsynced_answers(std::nullopt);
  if (!rows) return rest_envelope(201, "SELECT DB failed!");
  json results;
  for (const StoredAnswer& row : *rows) {
    const TaskHeader header = task_header(row.task_id);
    results.push_back({{"Id", row.id},
                       {"TaskId", row.task_id},
                       {"Publisher", header.publisher},
                       {"Model", header.model},
                       {"Prompt", header.prompt},
                       {"PaperKey", row.paper_key},
                       {"PaperPath", row.paper_path},
                       {"ResponseFromAI", row.response_from_ai}});
  }
  json answer = rest_envelope(200, kSuccess);
  answer["AIResults"] = std::move(results);
  answer["TotalNotes"] = rows->size();
  return answer;
}

std::optional<json> update_sync_note_status_route(const std::string& body) {
  json request;
  try {
    request = json::parse(body);
  } catch (const std::exception& e) {
    log_info("/updateSyncNoteStatus: {}", without_parser_quote(e.what()));
    return rest_envelope(201, "Parse json!");
  }
  if (!request.is_object() || !request.contains("ids") || !request["ids"].is_array()) {
    log_warn("/updateSyncNoteStatus without an \"ids\" array: empty answer");
    return std::nullopt;
  }
  std::vector<int64_t> ids;
  for (const json& id : request["ids"]) {
    // A row id no 64-bit integer holds is refused, not wrapped onto another row.
    const std::optional<int64_t> row = id.is_number_integer() ? json_integer<int64_t>(id) : std::nullopt;
    if (!row) {
      log_warn("/updateSyncNoteStatus: ids must be 64-bit integers");
      return rest_envelope(201, "ids must be an array of integers!");
    }
    ids.push_back(*row);
  }
  if (!mark_answers_synced(ids)) return std::nullopt;
  return rest_envelope(200, "update agent_task_detail is_response_sync success!");
}
