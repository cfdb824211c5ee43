// The logic of the six agent task routes. Each takes the request body and
// returns the answer body ("Code", "Message" and the route's keys); app/
// registers the routes and sends the answers.
//
// Thread safety: any HTTP worker thread, concurrently.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// POST "/agent": validates, stores and queues a task.
nlohmann::json agent_route(const std::string& body);
// POST "/getAllAgentTasks": tasks 1 to max_taskid.
nlohmann::json get_all_agent_tasks_route();
// POST "/getStatusByTaskIds": {"taskids": [n, ...]}.
nlohmann::json get_status_by_task_ids_route(const std::string& body);
// POST "/getAIResultsByTaskId": {"taskid": n}.
nlohmann::json get_ai_results_by_task_id_route(const std::string& body);
// POST "/syncNoteGeneratedFromAI": every answer not yet synced.
nlohmann::json sync_note_generated_from_ai_route();
// POST "/updateSyncNoteStatus": {"ids": [row id, ...]}. nullopt: the route
// answers with an empty body (no "ids" array, or the update could not run).
std::optional<nlohmann::json> update_sync_note_status_route(const std::string& body);
