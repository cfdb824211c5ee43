#include "ingest/pdf_worker.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ingest/pdf_pipe_protocol.h"
#include "ingest/pdf_text.h"

namespace {

void lower_priority(int32_t nice_value) {
  if (nice_value <= 0) return;  // keep the inherited value
  ::setpriority(PRIO_PROCESS, 0, nice_value);
}

bool write_reply(std::FILE* out, bool failed, const std::string& title, const std::vector<std::string>& pages) {
  static const std::string kNoTitle;
  const std::string& sent_title = failed ? kNoTitle : title;
  uint32_t page_count = failed ? 0 : static_cast<uint32_t>(pages.size());
  uint8_t failed_byte = failed ? 1 : 0;
  if (!pdf_pipe::write_bytes(out, &failed_byte, 1) || !pdf_pipe::write_u32(out, page_count) ||
      !pdf_pipe::write_string(out, sent_title)) {
    return false;
  }
  for (uint32_t i = 0; i < page_count; ++i) {
    if (!pdf_pipe::write_u32(out, i + 1) || !pdf_pipe::write_string(out, pages[i])) return false;
  }
  return std::fflush(out) == 0;
}

}  // namespace

int pdf_worker_main_loop(int32_t nice_value) {
  ensurePdfiumInitialized();
  lower_priority(nice_value);

  // The replies get a descriptor of their own and standard output is pointed
  // at standard error, so a stray print anywhere cannot corrupt the protocol.
  int reply_fd = ::dup(STDOUT_FILENO);
  std::FILE* out = reply_fd >= 0 ? ::fdopen(reply_fd, "wb") : nullptr;
  if (out == nullptr) return 0;
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  std::FILE* in = stdin;

  std::vector<std::string> pages;
  std::string title;
  std::string path;
  for (;;) {
    uint32_t length = 0;
    if (!pdf_pipe::read_u32(in, &length)) break;
    if (!pdf_pipe::read_exact(in, length, &path)) break;
    pages.clear();
    int32_t rc = parse_pdf_pages_only(path, pages, title);
    if (!write_reply(out, rc != 0, title, pages)) break;
  }
  std::fclose(out);
  return 0;
}
