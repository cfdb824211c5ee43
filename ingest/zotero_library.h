// The user's Zotero library into the full-text index: the "/init" route,
// storage-folder scans queued as documents jobs, the plug-in's item metadata
// (`extraDocsMeta`) and the indexing of one storage item (the pages of the
// attachment's PDF, or Zotero's own text cache of it as fallback).
//
// A storage item's identity is "zotero:" + item key; it is recorded only
// once the item has pages, so an unreadable or empty item is retried by the
// next job. A re-scan replaces or removes items whose files changed or went
// (library_rescan.h).
//
// Thread safety: every function may be called from any thread. The Zotero
// data directory is read and replaced through base/settings.h's locked accessors;
// `extraDocsMeta` is touched only under `g_extra_meta_mutex`; identities
// are tested and recorded by the index itself (source_identity.h).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ingest/source_identity.h"  // zotero_storage_folder
#include "ingest/storage_item_text.h"
#include "text_search/document.h"

// Scans the storage folder of the current Zotero data directory into a new
// documents job and queues it; false when the scan found no file. With
// `check_queue` (the "buildIndex" road) nothing is done while a job waits
// or runs, and an empty data directory setting means $HOME/Zotero
// (`default_zotero_data_dir`).
// File-system errors of the scan are thrown.
bool queue_storage_scan(bool check_queue);

// Stores the plug-in's metadata of each item under its key in
// `extraDocsMeta`: `read_extra_docs_meta` then `store_extra_docs_meta`.
// Throws (nlohmann::json::exception, std::invalid_argument) when "docs" is
// not an array or an item is not an object or lacks a member of the right
// type; then nothing is stored.
void getExtraDocsMeta(const nlohmann::json& docs);

// The metadata of every item of "docs", checked whole before anything is
// stored; throws as above.
std::vector<DocumentMeta> read_extra_docs_meta(const nlohmann::json& docs);
// Stores read items under their keys. An abstract under 100 bytes is
// replaced by the text of the first page of the item's PDF in the current
// data directory (at most 1,024 bytes, possibly empty).
void store_extra_docs_meta(std::vector<DocumentMeta> metas);
// True when an abstract is too short to stand for the item (under 100 bytes).
bool abstract_is_short(const std::string& abstract);
// The first 1,024 bytes of the first page of the item's PDF ("" when none).
std::string abstract_from_first_page(const std::string& key);

// Indexes one storage item (scan entry of type "zotero-ft"): `path` is the
// item folder's ".zotero-ft-cache" file or, when the folder has none, its
// PDF. The item's text is read as storage_item_text.h describes (the PDF's
// pages first, the cache as fallback). Returns the number of pages added, 0
// when the item was indexed before or yields nothing.
int32_t quirewise_index_storage_item(const std::string& key, bool is_private, const std::string& path);

// True when the item `key` is indexed in the private (`is_private`) or else
// the general index.
bool storage_item_recorded(const std::string& key, bool is_private);

// Indexes text already read for the item `key` under "zotero:" + key: one
// document number for all pages, each page under its own number, `fileName`
// the key, title the text's own or else the key, the plug-in's metadata
// copied. Returns the number of pages added; 0 when `text` has no pages or
// the identity is recorded already (then nothing is added).
int32_t index_storage_item_text(const std::string& key, bool is_private, StorageItemText text);

// Adds the item's pages as index_storage_item_text does, without testing or
// recording the identity: for an item whose identity is recorded and whose
// files changed (the caller deletes the old source once the new pages are
// committed). Returns the number of pages added.
int32_t add_storage_item_pages(const std::string& key, bool is_private, StorageItemText text);

// Title of a text cache: its first line that is not blank once trailing
// "\r", " ", "\t" and leading " ", "\t" are stripped, cut to 200 bytes; ""
// when every line is blank.
std::string storage_cache_title(const std::string& text);
