// The PDF stage's reader of worker replies: a stream of replies, each read
// until the stream breaks, as a dying or confused worker might send them.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ingest/pdf_pipe_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::FILE* in = ::fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (in == nullptr) return 0;
  pdf_pipe::Reply reply;
  while (pdf_pipe::read_reply(in, &reply) == pdf_pipe::ReplyRead::kWhole) {
  }
  std::fclose(in);
  return 0;
}
