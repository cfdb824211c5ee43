// Group library items into the general full-text index: each item's title,
// abstract, note and annotation become one page, recorded under the identity
// <group source> + ":" + <item key> so an item is indexed once.
//
// Thread safety: callable from any thread; the identity is tested and
// recorded atomically by the index (see source_identity.h), and no lock is
// held while the page is added.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "text_search/document.h"

// The metadata and page text a group item indexes as (docId left unset).
struct GroupItemRecord {
  DocumentMeta meta;
  std::string text;
};

// Builds the record of an object with a string "key" (the caller checks).
GroupItemRecord group_item_record(const nlohmann::json& item, const std::string& source);

// 1 indexed, 0 skipped (not an object, no string "key", or already
// indexed), -1 the item is marked "deleted" true.
int32_t quirewise_index_group_item(const nlohmann::json& item, const std::string& source);
