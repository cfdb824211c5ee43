// The plug-in's item metadata on its way into indexed pages: copying it into
// a page's metadata, and abstracts taken from an item's first page.
//
// An item whose abstract is short gets the text of its PDF's first page as
// abstract. Reading first pages takes a while on a large library, so "/init"
// only marks such items (store_extra_docs_meta_later) and the documents job
// reads each first page just before the item's pages are indexed (through
// copy_plugin_metadata), and the rest when the job ends.
//
// Thread safety: every function may be called from any thread; the marks
// and `extraDocsMeta` are touched only under `g_extra_meta_mutex`, which is
// never held while a PDF is read.
#pragma once

#include <string>
#include <vector>

#include "text_search/document.h"

// Stores the items under their keys at once, as store_extra_docs_meta does,
// except that an abstract under 100 bytes is kept and the item marked: its
// first page is read later by settle_first_page_abstract.
void store_extra_docs_meta_later(std::vector<DocumentMeta> metas);

// When the item is marked, replaces its abstract by the text of the first
// page of its PDF (at most 1,024 bytes, possibly empty) and clears the mark.
void settle_first_page_abstract(const std::string& key);

// settle_first_page_abstract for every marked item.
void settle_first_page_abstracts();

// Settles `meta.key`, then copies the plug-in's metadata of that item, when
// it sent any, into `meta`: everything but the title, which the item's own
// text gives.
void copy_plugin_metadata(DocumentMeta& meta);
