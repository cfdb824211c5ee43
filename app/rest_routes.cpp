#include "app/rest_routes.h"

#include "app/guarded_routes.h"
#include "app/init_route.h"
#include "base/settings.h"
#include "base/platform.h"
#include "app/rest_envelope.h"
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

}  // namespace

int32_t get_total_docs() { return mydocs_text_index().docCount_.load() + mydocs_private_text_index().docCount_.load(); }

void register_rest_routes(httplib::Server& http) {
  GuardedRoutes server(http);  // every POST body is checked before its route runs
  server.Options(".*", options_preflight);                   // 1
  server.Post("/ping", ping);                                // 2
  server.Get("/checkEnv", not_implemented);                  // 3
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
  server.Get("/network", not_implemented);                   // 14
  server.Post("/checkNetwork", not_implemented);             // 15
  server.Get("/getLatestLLMs", not_implemented);             // 16
  server.Get("/checkServer", not_implemented);               // 17
  server.Get("/selectModel", not_implemented);               // 18
  server.Get("/getCurrentModel", not_implemented);           // 19
  server.Get("/test", not_implemented);                      // 20
  server.Get("/getLocalModelDownloadProgress", not_implemented);  // 21
}
