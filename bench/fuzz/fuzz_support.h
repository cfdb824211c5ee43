// Shared set-up of the fuzz targets: a private root directory (so that
// nothing a target runs writes outside it) and splitting one input into
// several byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Creates a fresh temporary directory once per process and points the
// service's root and Zotero data directory settings into it.
const std::string& fuzz_root();

// Splits `data` at every occurrence of the 4 bytes "\xff\xfe\xfd\xfc" into at
// most `parts` strings (the last one keeps the rest); missing parts are
// empty.
std::vector<std::string> split_input(const uint8_t* data, size_t size, size_t parts);
