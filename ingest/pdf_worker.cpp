#include "ingest/pdf_worker.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

bool read_exact(std::FILE* in, void* buffer, size_t size) {
  return std::fread(buffer, 1, size, in) == size;
}

void write_u32(std::FILE* out, uint32_t value) {
  unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  std::fwrite(bytes, 1, 4, out);
}

}  // namespace

// Until PDF parsing lands, every request is answered as a failed parse.
int pdf_worker_main_loop() {
  for (;;) {
    unsigned char length_bytes[4];
    if (!read_exact(stdin, length_bytes, 4)) break;
    uint32_t length = length_bytes[0] | (length_bytes[1] << 8) | (length_bytes[2] << 16) |
                      (static_cast<uint32_t>(length_bytes[3]) << 24);
    std::string path(length, '\0');
    if (length > 0 && !read_exact(stdin, path.data(), length)) break;
    std::fputc(1, stdout);
    write_u32(stdout, 0);
    write_u32(stdout, 0);
    std::fflush(stdout);
  }
  return 0;
}
