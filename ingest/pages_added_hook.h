// Pages added to the general or the private full-text index, handed to
// whoever start-up connects (page embedding). Ingestion calls
// `report_pages_added` after the pages are in the index, so the hook never
// delays indexing; the hook must only queue work.
//
// Thread safety: `set_pages_added_hook` and `report_pages_added` may be
// called from any thread; the hook runs on the reporting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "text_search/document.h"

class InvertedIndex;

struct AddedPage {
  int32_t index_doc_id = -1;  // the id the index assigned to the page
  std::string text;
};

using PagesAddedHook = std::function<void(bool is_private, std::vector<AddedPage> pages)>;

void set_pages_added_hook(PagesAddedHook hook);

// Hands `pages` to the hook when `index` is the general or the private
// index and a hook is set; otherwise does nothing.
void report_pages_added(const InvertedIndex& index, std::vector<AddedPage> pages);

// Adds the pages of one source together (InvertedIndex::addDocuments) and
// reports them with the ids they were given. The page texts are moved out
// of `docs`.
void add_source_pages(InvertedIndex& index, std::vector<Document>& docs, const std::vector<DocumentMeta>& metas);
