// Which text a Zotero item folder gives: the pages of its PDF, or Zotero's
// text cache (".zotero-ft-cache") when there is no PDF or the PDF gives no
// text (a scan whose cache holds Zotero's OCR text). The cache is Zotero's
// own extraction, normally without page breaks and cut at Zotero's page
// limit, so it is only the fallback; a cache that holds form feeds is split
// into pages at them.
//
// Thread safety: the functions keep no state; PDF parsing serialises itself
// (pdf_text.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One page of an item: its number (from 1) and its text.
struct NumberedPage {
  int32_t number = 0;
  std::string text;
};

// What an item folder gives: the title ("" when its source gives none) and
// the pages in order. No pages: nothing could be read.
struct StorageItemText {
  std::string title;
  std::vector<NumberedPage> pages;
};

// The files an item's text may come from; either may be "".
struct StorageItemSources {
  std::string pdf;
  std::string cache;
};

// True when `path` ends with ".pdf" in any letter case (paper.PDF too).
bool is_pdf_path(const std::string& path);

// The sources of the scan entry `entry_path`: a PDF entry stands alone (the
// scan gives the PDF only when the folder has no cache); a cache entry in a
// Zotero item folder (<...>/storage/<key>) adds the folder's first PDF by
// name, when there is one.
StorageItemSources storage_item_sources(const std::string& entry_path);

// A cache's pages: without form feeds (U+000C) the whole text is page 1;
// with them page n is the text before the nth form feed (the rest after the
// last one is the next page). Pages holding nothing but white space are
// left out; the others keep their numbers.
std::vector<NumberedPage> split_cache_pages(const std::string& text);

// The cache file's text: its pages and, as title, the first non-blank line
// of its first page (storage_cache_title). No pages when the file cannot be
// read or is empty.
StorageItemText cache_item_text(const std::string& cache_path);

// Parsed PDF pages as item text, one page per slot numbered from 1.
StorageItemText pdf_item_text(std::string title, std::vector<std::string> slots);

// True when some page holds more than white space.
bool has_text(const StorageItemText& text);

// The PDF's text when it has some, else the cache's (`cache_path` "": no
// cache, the PDF's pages stay even when they are empty).
StorageItemText pdf_text_or_cache(StorageItemText from_pdf, const std::string& cache_path);

// The text an item gives: the PDF's pages when the PDF has text, else the
// cache (a PDF without cache keeps its pages even when they are empty).
StorageItemText read_storage_item_text(const StorageItemSources& sources);
