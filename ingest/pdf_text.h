// PDF text extraction.
//
// - parse_pdf_file: the text of every page that has text (agent tasks).
// - parse_pdf_pages_only: one slot per page with the reference list cut away
//   (appendices kept) plus the paper's title (PDF workers, Zotero items).
// - get_first_page_content_by_key: text of the first PDF in a Zotero item's
//   storage folder (short abstracts).
//
// The file helpers these rest on (ReadFile, get_files_of_dir_in_mac_mcp,
// getFileSHA256, Utf16leToUtf8) live in base/ (file_reading.h, file_digest.h,
// utf16.h).
//
// A page's text is what the PDF layer returns (line breaks, spacing and
// hyphens included), as UTF-8, with broken ligatures repaired
// (text_layer_repair.h).
//
// Thread safety: every function may be called from any thread. Extractions
// hold `g_pdfium_mutex` from loading a document until it is released, since
// the PDF library is not safe in parallel; nothing survives a call.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct PageOcr;

// Initialises the PDF library once per process; every caller returns only
// after the initialisation has completed (pdf::initialize_library). The
// lock every extraction holds is `g_pdfium_mutex` of pdf::PdfLibrary.
void ensurePdfiumInitialized();

// Start-up step: -1 when `zotero_data_dir` is empty (nothing done), else 0
// after the PDF library is initialised.
int32_t init_lumenfold_mcp_server(const std::string& zotero_data_dir);

// Appends the text of every page that has text. 0 done, -1 document not
// loadable, -2 error (file missing or unreadable). Messages go to stderr.
int32_t parse_pdf_file(const std::string& path, std::vector<std::string>& pages);

// Clears both outputs, then fills `title` and one slot per page up to the
// reference list (slots after it only from the first appendix-like heading
// on; pages that keep nothing there have no slot). 0 done, -1 document not
// loadable, -2 error (file unreadable, title conversion failed; `pages`
// empty). Writes nothing to any stream.
// With `ocr`, pages whose text layer is empty or nearly so are recognised
// (scanned_pages.h) before the title and the cut are found; a page whose
// recognition fails keeps its text layer.
int32_t parse_pdf_pages_only(const std::string& path, std::vector<std::string>& pages,
                             std::string& title, PageOcr* ocr = nullptr);

// Text of the first PDF directly inside <storage folder>/<key> (the storage
// folder of the Zotero data directory setting, see zotero_storage_folder), its
// pages joined without separator; with `first_page_only`, only the first page
// that has text. "" when nothing could be read.
std::string get_first_page_content_by_key(const std::string& key, bool first_page_only);
