// Source identities: the strings under which an index records a source once
// (a file's SHA-256, "zotero:" + item key, group source + ":" + key), and the
// small path and text helpers every ingestion road shares.
//
// Thread safety: every function may be called from any thread. The index
// guards its identity set itself: `record_identity` tests and records in one
// step, so one source is indexed once even when two threads meet it
// together. Adding documents needs no lock.
#pragma once

#include "base/utf8.h"

#include <string>

#include "text_search/inverted_index.h"

// `mydocs_private_text_index()` when `is_private`, else `mydocs_text_index()`.
InvertedIndex& documents_index(bool is_private);

// True when `index` already holds a source with this identity.
bool identity_recorded(InvertedIndex& index, const std::string& identity);

// Records the identity and counts the source; false (and
// nothing changed) when it was recorded already.
bool record_identity(InvertedIndex& index, const std::string& identity);

// The name of the folder that holds the file: the part of the path between
// its last two "/", or "" when the path has fewer than two.
std::string containing_folder_name(const std::string& path);

// The storage folder of a Zotero data directory: `dir` + "/storage", unless
// `dir` already names it (trailing slashes ignored).
std::string zotero_storage_folder(std::string dir);

