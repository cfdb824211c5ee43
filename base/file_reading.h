// Reading whole files (as text, or as bytes for the PDF layer) and listing the PDF files of a folder, shared by the
// PDF extraction (ingest/pdf_text.h), its benchmarks and tests.
//
// Thread safety: both functions may be called from any thread; they share no
// state.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The whole file as text; none when it cannot be opened or reading fails.
std::optional<std::string> read_file_text(const std::string& path);

// The whole file. Raises std::runtime_error "Failed to open file: <path>" or
// "Failed to read file: <path>".
std::vector<char> ReadFile(const char* path);

// Appends the names of the regular files directly inside `directory` whose
// first ".pdf" ends the name (case-sensitive), in directory order. A folder
// that cannot be opened appends nothing.
void get_files_of_dir_in_mac_mcp(const std::string& directory, std::vector<std::string>& names);
