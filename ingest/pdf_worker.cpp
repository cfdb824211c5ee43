#include "ingest/pdf_worker.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ingest/ocr_cache.h"
#include "ingest/page_recognizer.h"
#include "ingest/scanned_pages.h"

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

// One progress line; a reader that has gone away is not an error (the
// stage may stop listening before the worker ends).
void report_progress(int fd, const std::string& line) {
  if (fd < 0) return;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int pdf_worker_main_loop(int32_t nice_value, const WorkerOcrOptions& ocr_options) {
  ensurePdfiumInitialized();
  lower_priority(nice_value);

  // The replies get a descriptor of their own and standard output is pointed
  // at standard error, so a stray print anywhere cannot corrupt the protocol.
  int reply_fd = ::dup(STDOUT_FILENO);
  std::FILE* out = reply_fd >= 0 ? ::fdopen(reply_fd, "wb") : nullptr;
  if (out == nullptr) return 0;
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  std::FILE* in = stdin;

  // A closed progress pipe must end a write, not the worker.
  if (ocr_options.progress_fd >= 0) ::signal(SIGPIPE, SIG_IGN);
  PageRecognizer recognizer(ocr_options.languages);
  OcrCache cache(ocr_options.cache_dir);
  PageOcr ocr;
  ocr.recognizer = &recognizer;
  ocr.cache = &cache;
  const int progress_fd = ocr_options.progress_fd;
  ocr.on_pages_found = [progress_fd](int n) { report_progress(progress_fd, "+" + std::to_string(n) + "\n"); };
  ocr.on_page_done = [progress_fd] { report_progress(progress_fd, "-1\n"); };
  bool missing_data_reported = false;

  std::vector<std::string> pages;
  std::string title;
  std::string path;
  for (;;) {
    uint32_t length = 0;
    if (!pdf_pipe::read_u32(in, &length)) break;
    if (!pdf_pipe::read_exact(in, length, &path)) break;
    pages.clear();
    int32_t rc = parse_pdf_pages_only(path, pages, title, ocr_options.enabled ? &ocr : nullptr);
    if (ocr_options.enabled && !recognizer.error().empty() && !missing_data_reported) {
      // Once per worker: every later scanned page would fail the same way.
      // The stage writes the line to the service log.
      const std::string message = "scanned pages are not recognised: " + recognizer.error();
      if (progress_fd >= 0) {
        report_progress(progress_fd, "!" + message + "\n");
      } else {
        std::fprintf(stderr, "[PDF] %s\n", message.c_str());
      }
      missing_data_reported = true;
    }
    if (!write_reply(out, rc != 0, title, pages)) break;
  }
  std::fclose(out);
  return 0;
}
