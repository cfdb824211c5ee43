// POST "/init": {"zotero_data_dir": string, "docs": [items]}, both optional.
// Answers {"Code":200,"Message":"Success!"} once the scan is queued (or found
// nothing), or {"Code":402,"Message":<error>}. The whole body is checked
// before anything changes: a data directory that does not exist, is not a
// directory, is the file-system root or holds a NUL byte, and a bad "docs"
// item, are refused and the previous data directory stays. An accepted data
// directory is remembered under the root for the next start. Runs on HTTP
// worker threads.
#pragma once

#include <httplib.h>

void handle_init_route(const httplib::Request& req, httplib::Response& res);
