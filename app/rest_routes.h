// The REST route table: registers the routes on the server in their fixed
// order (after the JSON-RPC route), including the OPTIONS catch-all and
// POST "/ping".
#pragma once

#include <httplib.h>

void register_rest_routes(httplib::Server& server);

// Sum of the indexed-file counters of both full-text indexes.
int32_t get_total_docs();
