// The Office XML reader: the text of a slide or document part.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ingest/office_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  extract_xml_text(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
