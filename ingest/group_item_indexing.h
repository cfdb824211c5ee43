// Group library items into the general full-text index: each item's title,
// abstract, note and annotation become one page, recorded under the identity
// <group source> + ":" + <item key>. An item sent again unchanged is left as
// it is; one whose page text or metadata changed replaces its page; removed
// items and groups leave the index.
//
// Thread safety: callable from any thread; the identity is tested and
// recorded atomically by the index (see source_identity.h), and no lock is
// held while the page is added.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "text_search/document.h"

// The metadata and page text a group item indexes as (docId left unset).
struct GroupItemRecord {
  DocumentMeta meta;
  std::string text;
};

// Builds the record of an object with a string "key" (the caller checks).
GroupItemRecord group_item_record(const nlohmann::json& item, const std::string& source);

// 1 indexed (new, or changed and replaced), 0 skipped (not an object, no
// string "key", or indexed already with the same page and metadata), -1 the
// item is marked "deleted" true (nothing is done: see the next function).
// The caller serialises calls for one group (the group store lock). The
// source numbers of replaced pages are appended to `replaced` when given, for
// the caller to delete once the new pages are on disk; without it they are
// deleted at once.
int32_t quirewise_index_group_item(const nlohmann::json& item, const std::string& source,
                                   std::vector<int32_t>* replaced = nullptr);
// Deletes the sources `quirewise_index_group_item` replaced.
size_t quirewise_drop_replaced_group_items(const std::vector<int32_t>& replaced);

// Deletes the page of the group item `key` from the index; returns the
// number of pages deleted.
size_t quirewise_forget_group_item(const std::string& source, const std::string& key);
// Deletes the pages of every item of the group `source`.
size_t quirewise_forget_group(const std::string& source);
