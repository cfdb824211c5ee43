/*
 * Maps each REST path to a thin handler. The handler passes the body, a header or a query flag to
 * route logic in other layers and sends the returned JSON through send_rest_answer. Registration
 * goes through GuardedRoutes, so POST bodies are checked before their handler runs. The numbered
 * order fixes the sequence in which the routes are added.
 */
#include "app/rest_routes.h"

#include "agent/task_routes.h"
#include "app/guarded_routes.h"
#include "app/init_route.h"
#include "base/settings.h"
#include "base/platform.h"
#include "app/rest_envelope.h"
#include "models/model_routes.h"
#include "semantic/vector_routes.h"
#include "rpc/library_index.h"

namespace {

using httplib::Request;
using httplib::Response;

void options_preflight(const Request&, Response& res) {
  // Answers every CORS preflight with 204 and no body, allowing any origin and the Content-Type
  // and Authorization headers.
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
  res.status = 204;
}

// The machine's identity, read once.
const std::string& device_id() {
  // A function-local static is initialised once, even under concurrent first calls, so getUniqueID
  // runs once per process and ping and latest_llms send the same id.
  static const std::string id = getUniqueID();
  return id;
}

void ping(const Request&, Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS, PUT, DELETE");
  nlohmann::json body = rest_envelope(200, "Success!");
  // Starts from the envelope's Code 200 and Message, then adds the version, device id and
  // indexed-document count, all read on each ping.
  body["Active"] = true;
  body["Version"] = lumenfold_version;
  body["DeviceId"] = device_id();
  body["TotalIndexedDocs"] = get_total_docs();
  send_rest_answer(res, body);
}

// The agent task routes: their logic is in agent/task_routes.h.
void agent_tasks(const Request& req, Response& res) { send_rest_answer(res, agent_route(req.body)); }
void all_agent_tasks(const Request&, Response& res) { send_rest_answer(res, get_all_agent_tasks_route()); }
void ai_results_by_task_id(const Request& req, Response& res) {
  send_rest_answer(res, get_ai_results_by_task_id_route(req.body));
}
void status_by_task_ids(const Request& req, Response& res) {
  send_rest_answer(res, get_status_by_task_ids_route(req.body));
}
void sync_notes(const Request&, Response& res) { send_rest_answer(res, sync_note_generated_from_ai_route()); }
void update_sync_note_status(const Request& req, Response& res) {
  if (std::optional<nlohmann::json> answer = update_sync_note_status_route(req.body)) {
    send_rest_answer(res, *answer);
  } else {
    // An empty optional leaves the body unset, so the reply is status 200 with no content.
    res.status = 200;  // the plug-in expects an empty body here
  }
}
void check_env(const Request&, Response& res) { send_rest_answer(res, check_env_answer()); }
void network(const Request&, Response& res) { send_rest_answer(res, network_answer()); }
void check_network(const Request& req, Response& res) { send_rest_answer(res, check_network_answer(req.body)); }
void latest_llms(const Request&, Response& res) {
  send_rest_answer(res, latest_llms_answer(device_id()));
}
void check_server(const Request& req, Response& res) {
  // The model name comes from a request header, not the query string; a missing header gives an
  // empty string.
  send_rest_answer(res, check_server_answer(req.get_header_value("model")));
}
void select_model(const Request& req, Response& res) {
  send_rest_answer(res, select_model_answer(req.get_header_value("publisher"), req.get_header_value("model")));
}
// Answers plain text, not the JSON envelope.
void current_model(const Request&, Response& res) { res.set_content(kCurrentModelText, "text/plain"); }
void test_route(const Request& req, Response& res) {
  // Passes only whether v1 and v2 are present, not their values.
  send_rest_answer(res, test_route_answer(req.has_param("v1"), req.has_param("v2")));
}
void download_progress(const Request& req, Response& res) {
  send_rest_answer(res, download_progress_answer(req.get_header_value("publisher"), req.get_header_value("model")));
}
void add_pages(const Request& req, Response& res) { send_rest_answer(res, add_route_answer(req.body)); }

void search_pages(const Request& req, Response& res) { send_rest_answer(res, search_route_answer(req.body)); }

void search_context(const Request& req, Response& res) {
  // Besides ping and the preflight, this is the only handler that sets the allow-origin header
  // itself.
  res.set_header("Access-Control-Allow-Origin", "*");
  send_rest_answer(res, search_context_route_answer(req.body));
}

}  // namespace

// Evaluated on every call, so each ping reports the current count.
int32_t get_total_docs() { return quirewise_rpc::library_total_docs(); }

void register_rest_routes(httplib::Server& http) {
  GuardedRoutes server(http);  // every POST body is checked before its route runs
  // The pattern matches every path, so an OPTIONS request to any path, registered or not, gets the
  // preflight answer.
  server.Options(".*", options_preflight);                   // 1
  server.Post("/ping", ping);                                // 2
  server.Get("/checkEnv", check_env);                        // 3
  server.Post("/add", add_pages);                            // 4
  // Registered directly; it does its own checks of the data directory and the docs.
  server.Post("/init", handle_init_route);                   // 5
  server.Post("/getAllAgentTasks", all_agent_tasks);         // 6
  server.Post("/getAIResultsByTaskId", ai_results_by_task_id);  // 7
  server.Post("/getStatusByTaskIds", status_by_task_ids);    // 8
  server.Post("/syncNoteGeneratedFromAI", sync_notes);       // 9
  server.Post("/updateSyncNoteStatus", update_sync_note_status);  // 10
  server.Post("/agent", agent_tasks);                        // 11
  server.Post("/searchContext", search_context);             // 12
  server.Post("/search", search_pages);                      // 13
  server.Get("/network", network);                           // 14
  server.Post("/checkNetwork", check_network);               // 15
  server.Get("/getLatestLLMs", latest_llms);                 // 16
  server.Get("/checkServer", check_server);                  // 17
  server.Get("/selectModel", select_model);                  // 18
  server.Get("/getCurrentModel", current_model);             // 19
  server.Get("/test", test_route);                           // 20
  server.Get("/getLocalModelDownloadProgress", download_progress);  // 21
}
