#include "ingest/pdf_stage.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "ingest/job_progress.h"
#include "ingest/ocr_settings.h"
#include "ingest/pages_added_hook.h"
#include "ingest/pdf_worker_launch.h"
#include "ingest/indexing_state.h"
#include "ingest/ingest_state.h"
#include "ingest/item_metadata.h"
#include "ingest/pdf_pipe_protocol.h"
#include "base/file_digest.h"
#include "ingest/source_identity.h"
#include "base/settings.h"
#include "base/logging.h"
#include "base/platform.h"
#include "text_search/inverted_index.h"

namespace {

// One parsed file on its way from a feeder thread to an apply thread.
struct ParseResult {
  size_t file_index = 0;  // position in the job's file list
  int32_t page_count = 0;
  std::string title;
  std::vector<std::string> pages;
};

constexpr size_t kMaxQueuedResults = 64;

// The hand-over between feeders and apply threads. The stage is finished
// when the queue is empty and no feeder runs any more.
struct ResultQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ParseResult> results;
  size_t running_feeders = 0;
};

struct WorkerRecord {
  pid_t pid = -1;
  int request_fd = -1;   // the worker's standard input
  int reply_fd = -1;     // the worker's standard output
  int progress_fd = -1;  // the worker's recognition progress
};

// A write to a worker that has died must fail with an error instead of
// ending this process. The service ignores the signal from start-up on;
// this covers other hosts of the stage (tests, benchmarks).
void ignore_broken_pipe() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string encode_request(const std::string& path) {
  std::string bytes(4, '\0');
  uint32_t length = static_cast<uint32_t>(path.size());
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return bytes + path;
}

// What the workers are told about scanned pages: the start-up settings,
// with the recognised texts cached under the root directory.
WorkerOcrOptions stage_ocr_options() {
  WorkerOcrOptions options;
  options.enabled = k_ocr_enabled;
  options.languages = k_ocr_languages;
  if (!local_llm_root_dir.empty()) options.cache_dir = local_llm_root_dir + "/ocr-cache";
  return options;
}

std::vector<WorkerRecord> start_workers(int count) {
  std::vector<WorkerRecord> workers;
  const WorkerOcrOptions ocr = stage_ocr_options();
  for (int i = 0; i < count; ++i) {
    std::optional<LaunchedWorker> child = launch_pdf_worker(k_pdf_worker_path, ocr);
    if (!child) {
      log_warn("[PDF] could not start worker {} ({}); going on with {}", i, k_pdf_worker_path, workers.size());
      break;
    }
    workers.push_back({child->pid, child->request_fd, child->reply_fd, child->progress_fd});
  }
  return workers;
}

// Reads a worker's progress lines until it ends ("+N": N scanned pages to
// recognise, "-1": one done, "!text": a message for the log) and counts
// them in the job's progress. Pages still announced when the worker ends
// will not be recognised in this job and leave the count.
void follow_worker_progress(WorkerRecord& worker) {
  std::FILE* lines = ::fdopen(worker.progress_fd, "r");
  if (lines == nullptr) {
    ::close(worker.progress_fd);
    worker.progress_fd = -1;
    return;
  }
  worker.progress_fd = -1;
  int64_t outstanding = 0;
  char line[512];
  while (std::fgets(line, sizeof line, lines) != nullptr) {
    if (line[0] == '+') {
      const int64_t pages = std::strtoll(line + 1, nullptr, 10);
      if (pages <= 0) continue;
      outstanding += pages;
      note_ocr_pages_found(pages);
    } else if (line[0] == '-') {
      if (outstanding > 0) --outstanding;
      note_ocr_page_done();
    } else if (line[0] == '!') {
      std::string message(line + 1);
      while (!message.empty() && message.back() == '\n') message.pop_back();
      log_warn("[PDF] worker {}: {}", worker.pid, message);
    }
  }
  std::fclose(lines);
  if (outstanding > 0) forget_ocr_pages(outstanding);
}

// Feeds worker `j` of `w` the files j, j + w, ... of the PDF list and queues
// what it answers. Stops at the first failed write or broken reply header:
// the worker is gone and its remaining files wait for a later job.
void feed_worker(WorkerRecord& worker, size_t j, size_t w, const std::vector<PdfStageFile>& files,
                 const std::vector<size_t>& pdf_positions, ResultQueue& queue) {
  std::FILE* replies = ::fdopen(worker.reply_fd, "rb");
  if (replies == nullptr) ::close(worker.reply_fd);
  worker.reply_fd = -1;
  for (size_t k = j; replies != nullptr && k < pdf_positions.size(); k += w) {
    size_t index = pdf_positions[k];
    if (index >= files.size()) continue;
    if (!write_all(worker.request_fd, encode_request(files[index].first))) break;

    pdf_pipe::Reply reply;
    const pdf_pipe::ReplyRead read = pdf_pipe::read_reply(replies, &reply);
    if (read == pdf_pipe::ReplyRead::kBroken) break;
    // A torn reply is not applied: the file waits for a later job. The
    // failed byte is not consulted: a file that failed has no pages.
    if (read == pdf_pipe::ReplyRead::kTorn) continue;
    ParseResult result;
    result.file_index = index;
    result.title = std::move(reply.title);
    result.pages = std::move(reply.pages);
    result.page_count = static_cast<int32_t>(reply.page_count);

    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.changed.wait(lock, [&] { return queue.results.size() < kMaxQueuedResults; });
    queue.results.push_back(std::move(result));
    lock.unlock();
    queue.changed.notify_all();
  }
  if (replies != nullptr) std::fclose(replies);
  // End of input ends the worker's loop.
  ::close(worker.request_fd);
  worker.request_fd = -1;
}

void apply_results(const ParsedPdfHandler& apply, ResultQueue& queue) {
  for (;;) {
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.changed.wait(lock, [&] { return !queue.results.empty() || queue.running_feeders == 0; });
    if (queue.results.empty()) return;
    ParseResult result = std::move(queue.results.front());
    queue.results.pop_front();
    lock.unlock();
    queue.changed.notify_all();
    apply(result.file_index, result.title, result.pages);
    queue.changed.notify_all();
  }
}

}  // namespace

int pdf_worker_count(const WorkerCountInputs& inputs) {
  int hc = inputs.hardware_threads > 0 ? inputs.hardware_threads : 4;
  int w = inputs.configured;
  if (w <= 0) {
    w = hc / 5;
    if (w < 3) w = 2;
    if (hc >= 40) w = 8;
    if (inputs.on_battery) {
      w = 2;
    } else if (inputs.local_hour >= 0 && inputs.local_hour <= 7) {
      int night = hc > 15 ? 8 : hc / 2;
      w = std::max(w, night);
    }
  }
  size_t workers = std::min(static_cast<size_t>(std::max(w, 0)), inputs.pdf_count);
  return workers < 3 ? 2 : static_cast<int>(workers);
}

WorkerCountInputs current_worker_count_inputs(size_t pdf_count) {
  WorkerCountInputs inputs;
  inputs.hardware_threads = hardware_threads();
  inputs.configured = k_indexing_workers;
  inputs.on_battery = is_battery_discharging();
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  inputs.local_hour = local.tm_hour;
  inputs.pdf_count = pdf_count;
  return inputs;
}

int32_t apply_parsed_pdf(const std::string& path, const std::string& name, bool is_private,
                         const std::string& title, const std::vector<std::string>& pages,
                         std::string* identity) {
  if (pages.empty()) return 0;
  std::string digest = getFileSHA256(path);
  if (digest.empty() || digest.starts_with("Error")) return 0;
  if (identity) *identity = digest;
  InvertedIndex& index = documents_index(is_private);
  if (!record_identity(index, digest)) return 0;

  DocumentMeta meta;
  meta.fileHash = digest;
  meta.key = containing_folder_name(path);
  meta.fileName = name;
  meta.totalPages = static_cast<int32_t>(pages.size());
  meta.title = title;
  copy_plugin_metadata(meta);
  std::vector<Document> docs(pages.size());
  std::vector<DocumentMeta> metas;
  metas.reserve(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    docs[i].docId = ingest_state().global_docid.fetch_add(1);
    docs[i].pageNo = static_cast<int32_t>(i + 1);
    docs[i].text = pages[i];
    meta.docId = docs[i].docId;
    metas.push_back(meta);
  }
  add_source_pages(index, docs, metas);
  return static_cast<int32_t>(pages.size());
}

void run_pdf_stage(const std::vector<PdfStageFile>& files, const std::vector<size_t>& pdf_positions,
                   bool is_private) {
  run_pdf_stage(files, pdf_positions,
                [&files, is_private](size_t index, const std::string& title, const std::vector<std::string>& pages) {
                  apply_parsed_pdf(files[index].first, files[index].second, is_private, title, pages);
                });
}

void run_pdf_stage(const std::vector<PdfStageFile>& files, const std::vector<size_t>& pdf_positions,
                   const ParsedPdfHandler& apply) {
  ignore_broken_pipe();
  int wanted = pdf_worker_count(current_worker_count_inputs(pdf_positions.size()));
  std::vector<WorkerRecord> workers = start_workers(wanted);
  log_info("[PDF] {} PDF files, {} workers", pdf_positions.size(), workers.size());

  ResultQueue queue;
  queue.running_feeders = workers.size();
  std::vector<std::thread> feeders;
  std::vector<std::thread> appliers;
  std::vector<std::thread> followers;
  for (size_t j = 0; j < workers.size(); ++j) {
    followers.emplace_back([&, j] {
      name_current_thread("lf-pdf-ocr");
      follow_worker_progress(workers[j]);
    });
  }
  for (size_t j = 0; j < workers.size(); ++j) {
    feeders.emplace_back([&, j] {
      name_current_thread("lf-pdf-feed");
      feed_worker(workers[j], j, workers.size(), files, pdf_positions, queue);
      {
        std::lock_guard<std::mutex> lock(queue.mutex);
        --queue.running_feeders;
      }
      queue.changed.notify_all();
    });
  }
  for (size_t j = 0; j < workers.size(); ++j) {
    appliers.emplace_back([&] {
      name_current_thread("lf-pdf-apply");
      apply_results(apply, queue);
    });
  }
  for (std::thread& t : feeders) t.join();
  queue.changed.notify_all();
  for (std::thread& t : appliers) t.join();
  // A worker's progress pipe ends with the worker.
  for (std::thread& t : followers) t.join();
  for (const WorkerRecord& worker : workers) {
    if (worker.pid > 0) wait_child(worker.pid);
  }
}
