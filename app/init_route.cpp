#include "app/init_route.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "app/rest_envelope.h"
#include "base/logging.h"
#include "base/settings.h"
#include "ingest/zotero_library.h"

using json = nlohmann::json;

void handle_init_route(const httplib::Request& req, httplib::Response& res) {
  try {
    const json body = json::parse(req.body);
    if (body.is_object()) {
      if (body.contains("zotero_data_dir")) set_zotero_data_dir(body["zotero_data_dir"].get<std::string>());
      if (body.contains("docs")) getExtraDocsMeta(body["docs"]);
    }
    queue_storage_scan(false);
    send_rest_answer(res, rest_envelope(200, "Success!"));
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    log_info("{}", e.what());
    send_rest_answer(res, rest_envelope(402, e.what()));
  }
}
