#include "app/rest_routes.h"

#include "app/init_route.h"
#include "base/settings.h"
#include "base/platform.h"
#include "app/rest_envelope.h"
#include "models/model_routes.h"
#include "text_search/inverted_index.h"

namespace {

using httplib::Request;
using httplib::Response;

void not_implemented(const Request&, Response& res) {
  send_rest_answer(res, rest_envelope(404, "not implemented yet!"));
}

void options_preflight(const Request&, Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
  res.status = 204;
}

void ping(const Request&, Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS, PUT, DELETE");
  static const std::string device_id = getUniqueID();
  nlohmann::json body = rest_envelope(200, "Success!");
  body["Active"] = true;
  body["Version"] = lumenfold_version;
  body["DeviceId"] = device_id;
  body["TotalIndexedDocs"] = get_total_docs();
  send_rest_answer(res, body);
}

void check_env(const Request&, Response& res) { send_rest_answer(res, check_env_answer()); }
void network(const Request&, Response& res) { send_rest_answer(res, network_answer()); }
void check_network(const Request& req, Response& res) { send_rest_answer(res, check_network_answer(req.body)); }
void latest_llms(const Request&, Response& res) {
  static const std::string device_id = getUniqueID();
  send_rest_answer(res, latest_llms_answer(device_id));
}
void check_server(const Request& req, Response& res) {
  send_rest_answer(res, check_server_answer(req.get_header_value("model")));
}
void select_model(const Request& req, Response& res) {
  send_rest_answer(res, select_model_answer(req.get_header_value("publisher"), req.get_header_value("model")));
}
void current_model(const Request&, Response& res) { res.set_content(kCurrentModelText, "text/plain"); }
void test_route(const Request& req, Response& res) {
  send_rest_answer(res, test_route_answer(req.has_param("v1"), req.has_param("v2")));
}
void download_progress(const Request& req, Response& res) {
  send_rest_answer(res, download_progress_answer(req.get_header_value("publisher"), req.get_header_value("model")));
}

}  // namespace

int32_t get_total_docs() { return mydocs_text_index().docCount_.load() + mydocs_private_text_index().docCount_.load(); }

void register_rest_routes(httplib::Server& server) {
  server.Options(".*", options_preflight);                   // 1
  server.Post("/ping", ping);                                // 2
  server.Get("/checkEnv", check_env);                        // 3
  server.Post("/add", not_implemented);                      // 4
  server.Post("/init", handle_init_route);                   // 5
  server.Post("/getAllAgentTasks", not_implemented);         // 6
  server.Post("/getAIResultsByTaskId", not_implemented);     // 7
  server.Post("/getStatusByTaskIds", not_implemented);       // 8
  server.Post("/syncNoteGeneratedFromAI", not_implemented);  // 9
  server.Post("/updateSyncNoteStatus", not_implemented);     // 10
  server.Post("/agent", not_implemented);                    // 11
  server.Post("/searchContext", not_implemented);            // 12
  server.Post("/search", not_implemented);                   // 13
  server.Get("/network", network);                           // 14
  server.Post("/checkNetwork", check_network);               // 15
  server.Get("/getLatestLLMs", latest_llms);                 // 16
  server.Get("/checkServer", check_server);                  // 17
  server.Get("/selectModel", select_model);                  // 18
  server.Get("/getCurrentModel", current_model);             // 19
  server.Get("/test", test_route);                           // 20
  server.Get("/getLocalModelDownloadProgress", download_progress);  // 21
}
