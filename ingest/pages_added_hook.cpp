/*
 * Holds one process-wide hook for newly indexed pages and routes reports to it. add_source_pages
 * is the usual way in: it adds a source's pages, pairs each returned id with its text and calls
 * report_pages_added. That call tells the general index from the private one by object address and
 * reports nothing for any other index.
 */
#include "ingest/pages_added_hook.h"

#include <mutex>

#include "text_search/inverted_index.h"
#include "ingest/ingest_state.h"

void set_pages_added_hook(PagesAddedHook new_hook) { ingest_state().pages_added_hook.set(std::move(new_hook)); }

void report_pages_added(const InvertedIndex& index, std::vector<AddedPage> pages) {
  if (pages.empty()) return;
  // A local copy is taken, so a hook set by another thread during this call does not affect it.
  PagesAddedHook current = ingest_state().pages_added_hook.get();
  // Without a hook the process-wide indexes are not touched (they would be
  // created on first use).
  if (!current) return;
  bool is_private;
  // Indexes are told apart by address; any other index object is not reported.
  if (&index == &mydocs_text_index()) {
    is_private = false;
  } else if (&index == &mydocs_private_text_index()) {
    is_private = true;
  } else {
    return;
  }
  current(is_private, std::move(pages));
}

void add_source_pages(InvertedIndex& index, std::vector<Document>& docs, const std::vector<DocumentMeta>& metas) {
  const std::vector<int32_t> ids = index.addDocuments(docs, metas);
  std::vector<AddedPage> added;
  added.reserve(ids.size());
  // Each id is paired with the text at the same position, which is moved out of docs.
  for (size_t i = 0; i < ids.size(); ++i) added.push_back({ids[i], std::move(docs[i].text)});
  report_pages_added(index, std::move(added));
}
