// Process-wide state shared by every ingestion road (PDF worker stage,
// Office files, Zotero storage items, group items).
//
// - `global_docid`: source document numbers, taken with fetch_add(1).
// - Source identities are not kept here: each index records its own
//   (`InvertedIndex::recordSourceIdentity`, an atomic test-and-record).
// - `extraDocsMeta`: the plug-in's item metadata by item key, replaced whole
//   per key, never removed; read and written only under `g_extra_meta_mutex`.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "text_search/document.h"

extern std::atomic<int32_t> global_docid;
extern std::mutex g_extra_meta_mutex;
extern std::map<std::string, DocumentMeta> extraDocsMeta;

// Start-up: loads the private index from `private_text_index_dir`, then the
// general index from `general_text_index_dir`, seeds `global_docid` past
// every source number stored in either index (so numbers stay unique across
// runs), and registers a shutdown hook that seals and writes both indexes.
void load_full_text_indexes();

// True once start-up has loaded the stored indexes (or has given up on
// loading them); until then the indexes look empty, and the library status
// says "building" instead of "missing" or "ready".
bool full_text_indexes_settled();
void mark_full_text_indexes_settled();

// Seals and writes what both full-text indexes hold unwritten (nothing for an
// index that has no directory yet). Run after every documents job, group
// batch and at shutdown.
void commit_documents_indexes();
