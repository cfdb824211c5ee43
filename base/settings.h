// Process settings: the values derived once at start-up from the command line
// and the environment (by app/config and app/environment), the paths built
// from the root directory, and the parser of command-line numbers. Numbers
// from the environment go through base/env_number.h. Nothing here is
// computed during static construction: until start-up sets them, the
// globals hold the defaults written next to them.
//
// Thread safety: every global here is written only by start-up before the
// start-up jobs are queued and is read-only afterwards, with one exception:
// the Zotero data directory, which the "/init" route may replace while
// requests run; it is reached only through get/set functions that take a
// mutex.
//
// Errors: parsers return std::nullopt for text they cannot read; nothing here
// throws or logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

extern int32_t port;
extern int32_t embedding_server_port;           // 9099, LUMENFOLD_EMBEDDING_PORT
extern int32_t local_llm_server_port;           // 8080, LUMENFOLD_LOCAL_LLM_PORT
extern std::string local_llm_root_dir;          // <root>
extern std::string log_file_path;               // <root>/lumenfold-agent.log
extern std::string parsed_pages_vdb_dir;        // <root>/vectors
extern std::string general_text_index_dir;      // <root>/standard-text-index
extern std::string private_text_index_dir;      // <root>/private-text-index
extern bool is_mac_apple_chip;
extern const std::string lumenfold_version;     // "v1.5.0"

// Program started as PDF worker; set by start-up (app/environment.h), "" until
// then.
extern std::string k_pdf_worker_path;
// Number of PDF worker processes, set by start-up; 0 = automatic.
extern int32_t k_indexing_workers;
// Recognition of scanned pages, set by start-up (ingest/ocr_settings.h has
// their rules); the defaults stand until then.
extern bool k_ocr_enabled;           // LUMENFOLD_OCR; true
extern std::string k_ocr_languages;  // LUMENFOLD_OCR_LANGUAGES; "eng"

// $HOME/Zotero, set by start-up: the data directory a scan falls back to
// when the setting above is empty.
extern std::string default_zotero_data_dir;

std::string get_zotero_data_dir();
void set_zotero_data_dir(const std::string& dir);

// Parses a whole command-line argument as a decimal integer (optional sign,
// digits only, nothing else, within int32 range).
std::optional<int32_t> parse_decimal_int(std::string_view text);

