// POST "/init": {"zotero_data_dir": string, "docs": [items]}, both optional.
// Answers {"Code":200,"Message":"Success!"} once the scan is queued (or found
// nothing), or {"Code":402,"Message":<error>}. Runs on HTTP worker threads.
#pragma once

#include <httplib.h>

void handle_init_route(const httplib::Request& req, httplib::Response& res);
