// The PDF worker process (spoken to through its pipe protocol) and the PDF
// stage of a documents job, with real worker processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ingest/documents_jobs.h"
#include "ingest/folder_scan.h"
#include "ingest/indexing_state.h"
#include "ingest/ingest_state.h"
#include "ingest/job_progress.h"
#include "ingest/ocr_settings.h"
#include "ingest/page_recognizer.h"
#include "ingest/pdf_pipe_protocol.h"
#include "ingest/pdf_stage.h"
#include "ingest/pdf_text.h"
#include "base/file_digest.h"
#include "ingest/zotero_library.h"
#include "tests/ingest/pdf_fixtures.h"
#include "base/settings.h"
#include "base/platform.h"
#include "tests/support/process_threads.h"
#include "tests/support/temp_dir.h"
#include "text_search/inverted_index.h"
#include "text_search/searcher.h"

namespace {

using pdf_fixtures::Document;
using pdf_fixtures::Line;

struct Reply {
  std::string header;  // failed byte, page count, title length as sent
  uint8_t failed = 0;
  std::string title;
  std::vector<uint32_t> numbers;
  std::vector<std::string> pages;
};

// A worker process started from the real executable.
class Worker {
 public:
  Worker() {
    auto child = start_child_process({LUMENFOLD_AGENT_EXE, "--pdf-worker"}, true, true);
    EXPECT_TRUE(child.has_value());
    child_ = *child;
    replies_ = ::fdopen(child_.stdout_fd, "rb");
  }
  ~Worker() {
    close_input();
    if (replies_ != nullptr) std::fclose(replies_);
    wait_child(child_.pid);
  }
  pid_t pid() const { return child_.pid; }
  void close_input() {
    if (child_.stdin_fd >= 0) ::close(child_.stdin_fd);
    child_.stdin_fd = -1;
  }
  int finish() {
    close_input();
    int status = wait_child(child_.pid);
    child_.pid = -1;
    return status;
  }
  Reply ask(const std::string& path) {
    std::string request(4, '\0');
    for (int i = 0; i < 4; ++i) request[i] = static_cast<char>((path.size() >> (8 * i)) & 0xFF);
    request += path;
    EXPECT_EQ(::write(child_.stdin_fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    Reply reply;
    reply.header.resize(9);
    EXPECT_EQ(std::fread(reply.header.data(), 1, 9, replies_), 9u);
    reply.failed = static_cast<uint8_t>(reply.header[0]);
    auto u32_at = [&](size_t at) {
      uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(reply.header[at + i]);
      return v;
    };
    uint32_t page_count = u32_at(1);
    EXPECT_TRUE(pdf_pipe::read_exact(replies_, u32_at(5), &reply.title));
    for (uint32_t p = 0; p < page_count; ++p) {
      uint32_t number = 0;
      uint32_t length = 0;
      std::string text;
      EXPECT_TRUE(pdf_pipe::read_u32(replies_, &number) && pdf_pipe::read_u32(replies_, &length) &&
                  pdf_pipe::read_exact(replies_, length, &text));
      reply.numbers.push_back(number);
      reply.pages.push_back(text);
    }
    return reply;
  }

 private:
  ChildProcess child_;
  std::FILE* replies_ = nullptr;
};

TEST(PdfWorker, AnswersThePipeProtocol) {
  TempDir dir;
  std::string paper = dir.file("paper.pdf");
  pdf_fixtures::write_pdf(paper, pdf_fixtures::make_paper({"Sparse Attention Models", "for Long Documents"}, 4, 2, 3));
  pdf_fixtures::write_damaged_pdf(dir.file("damaged.pdf"));

  Worker worker;
  Reply missing = worker.ask(dir.file("missing.pdf"));
  EXPECT_EQ(missing.header, std::string("\x01\0\0\0\0\0\0\0\0", 9));

  Reply parsed = worker.ask(paper);
  std::vector<std::string> pages;
  std::string title;
  ASSERT_EQ(parse_pdf_pages_only(paper, pages, title), 0);
  EXPECT_EQ(parsed.failed, 0);
  EXPECT_EQ(parsed.title, "Sparse Attention Models for Long Documents");
  EXPECT_EQ(parsed.pages, pages);
  EXPECT_EQ(parsed.numbers, (std::vector<uint32_t>{1, 2, 3}));  // page 3 holds only references

  EXPECT_EQ(worker.ask(dir.file("damaged.pdf")).header, std::string("\x01\0\0\0\0\0\0\0\0", 9));
  EXPECT_EQ(worker.ask(paper).pages, pages);  // the next request starts afresh
  EXPECT_EQ(worker.finish(), 0);               // end of input ends the worker
}

// A worker process starts no thread: it parses on its main thread only.
TEST(PdfWorker, RunsOnOneThread) {
  TempDir dir;
  const std::string paper = dir.file("paper.pdf");
  pdf_fixtures::write_pdf(paper, pdf_fixtures::make_paper({"One Thread"}, 2, 1, -1));
  Worker worker;
  EXPECT_EQ(worker.ask(paper).failed, 0);  // parsed, so start-up is over
  EXPECT_EQ(thread_count(worker.pid()), 1);
  EXPECT_EQ(worker.finish(), 0);
}

int nice_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(content.substr(content.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) fields >> field;  // field 19 is the nice value
  return std::stoi(field);
}

TEST(PdfWorker, LowersItsPriority) {
  const int inherited = nice_of(::getpid());
  const char* saved = std::getenv("LUMENFOLD_INDEX_NICE");
  std::string saved_value = saved ? saved : "";
  struct Case {
    const char* value;  // null: unset
    int expected;
  };
  const std::vector<Case> cases = {{nullptr, 10}, {"abc", 10}, {"0", inherited}, {"-3", inherited}, {"15", 15}};
  for (const Case& c : cases) {
    if (c.value) ::setenv("LUMENFOLD_INDEX_NICE", c.value, 1); else ::unsetenv("LUMENFOLD_INDEX_NICE");
    Worker worker;
    worker.ask("/nonexistent");  // answered once the priority is set
    EXPECT_EQ(nice_of(worker.pid()), std::max(c.expected, inherited)) << (c.value ? c.value : "unset");
  }
  if (saved) ::setenv("LUMENFOLD_INDEX_NICE", saved_value.c_str(), 1); else ::unsetenv("LUMENFOLD_INDEX_NICE");
}

TEST(PdfStage, WorkerCount) {
  struct Case {
    WorkerCountInputs inputs;
    int expected;
  };
  const std::vector<Case> cases = {
      {{16, 0, false, 14, 50}, 3},
      {{16, 0, false, 3, 50}, 8},
      {{8, 0, true, 3, 50}, 2},
      {{8, 0, true, 14, 50}, 2},
      {{8, 0, false, 3, 50}, 4},
      {{0, 0, false, 3, 50}, 2},    // unknown thread count counts as 4
      {{48, 0, false, 14, 50}, 8},
      {{16, 1, false, 3, 40}, 2},   // the floor applies after the PDF count
      {{16, 6, true, 14, 40}, 6},   // a configured count ignores battery and hour
      {{16, 6, false, 14, 4}, 4},
      {{16, 0, false, 3, 0}, 2},    // even a job without PDFs starts two
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pdf_worker_count(c.inputs), c.expected)
        << c.inputs.hardware_threads << " threads, configured " << c.inputs.configured << ", battery "
        << c.inputs.on_battery << ", hour " << c.inputs.local_hour << ", " << c.inputs.pdf_count << " PDFs";
  }
}

// The stage tests write to the private index; giving it a directory of its
// own makes `commit` seal what was added (the first call loads an empty
// index).
void use_private_index_dir() {
  static TempDir index_dir;
  static const bool loaded = (mydocs_private_text_index().load_index(index_dir.path()), true);
  (void)loaded;
}

// Pages of `index` added since `from` (an index document id), after sealing.
std::vector<DocumentMeta> metas_since(InvertedIndex& index, int32_t from) {
  index.commit();
  std::vector<DocumentMeta> metas;
  for (int32_t id = from; id < index.nextDocId(); ++id) {
    if (const DocumentMeta* meta = index.getDocumentMeta(id)) metas.push_back(*meta);
  }
  return metas;
}

Document paper_with_word(const std::string& title, const std::string& word, int pages) {
  Document document = pdf_fixtures::make_paper({title}, pages, -1, -1);
  document.pages[0].emplace_back("The " + word + " appears here.");
  return document;
}

class PdfStageTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_worker_path_ = k_pdf_worker_path;
    saved_workers_ = k_indexing_workers;
    k_pdf_worker_path = LUMENFOLD_AGENT_EXE;
    k_indexing_workers = 2;  // the same split of files on every machine
    use_private_index_dir();
  }
  void TearDown() override {
    k_pdf_worker_path = saved_worker_path_;
    k_indexing_workers = saved_workers_;
  }
  std::string saved_worker_path_;
  int32_t saved_workers_ = 0;
};

TEST_F(PdfStageTest, IndexesPdfsOnceWithItemMetadata) {
  std::mutex& g_extra_meta_mutex = ingest_state().item_metadata.g_extra_meta_mutex;
  std::map<std::string, DocumentMeta>& extraDocsMeta = ingest_state().item_metadata.extraDocsMeta;
  TempDir dir;
  // Two copies of one paper in two item folders, a damaged file and a
  // second paper; an Office file in the list is not the stage's business.
  pdf_fixtures::write_pdf(dir.file("storage/AAAA1111/copy.pdf"), paper_with_word("Quokka Habitats in Winter", "quokkastage", 3));
  write_file(dir.file("storage/BBBB2222/copy.pdf"), read_file(dir.file("storage/AAAA1111/copy.pdf")));
  pdf_fixtures::write_damaged_pdf(dir.file("storage/CCCC3333/broken.pdf"));
  pdf_fixtures::write_pdf(dir.file("storage/DDDD4444/other.pdf"), paper_with_word("Wombat Burrow Engineering", "wombatstage", 2));
  write_file(dir.file("storage/EEEE5555/notes.docx"), "not a pdf");
  {
    std::lock_guard<std::mutex> lock(g_extra_meta_mutex);
    DocumentMeta extra;
    extra.title = "Title From The Plug-in";
    extra.creators = {"Ada Lovelace"};
    extra.tags = {"marsupials"};
    extra.notes = {"a note"};
    extra.collections = {"Zoology"};
    extra.annotation = "highlighted";
    extra.abstract = "An abstract.";
    extraDocsMeta["DDDD4444"] = extra;
  }
  std::vector<PdfStageFile> files = {
      {dir.file("storage/AAAA1111/copy.pdf"), "copy.pdf"},
      {dir.file("storage/EEEE5555/notes.docx"), "notes.docx"},
      {dir.file("storage/BBBB2222/copy.pdf"), "copy.pdf"},
      {dir.file("storage/CCCC3333/broken.pdf"), "broken.pdf"},
      {dir.file("storage/DDDD4444/other.pdf"), "other.pdf"},
  };
  InvertedIndex& index = mydocs_private_text_index();
  int32_t from = index.nextDocId();
  run_pdf_stage(files, {0, 2, 3, 4}, true);

  std::vector<DocumentMeta> metas = metas_since(index, from);
  ASSERT_EQ(metas.size(), 5u);  // 3 pages of one copy, 2 of the other paper
  std::set<std::string> keys;
  std::set<int32_t> doc_ids;
  for (const DocumentMeta& meta : metas) {
    keys.insert(meta.key);
    doc_ids.insert(meta.docId);
    if (meta.key == "DDDD4444") {
      EXPECT_EQ(meta.title, "Wombat Burrow Engineering");  // the detected title is kept
      EXPECT_EQ(meta.creators, std::vector<std::string>{"Ada Lovelace"});
      EXPECT_EQ(meta.tags, std::vector<std::string>{"marsupials"});
      EXPECT_EQ(meta.collections, std::vector<std::string>{"Zoology"});
      EXPECT_EQ(meta.abstract, "An abstract.");
      EXPECT_EQ(meta.totalPages, 2);
      EXPECT_EQ(meta.fileName, "other.pdf");
    } else {
      EXPECT_EQ(meta.title, "Quokka Habitats in Winter");
      EXPECT_TRUE(meta.creators.empty());
    }
  }
  EXPECT_EQ(keys.size(), 2u);     // one copy of the duplicated paper only
  EXPECT_EQ(doc_ids.size(), 5u);  // one number per page
  EXPECT_TRUE(index.hasSourceIdentity(getFileSHA256(dir.file("storage/AAAA1111/copy.pdf"))));

  Searcher searcher(index);
  EXPECT_EQ(searcher.search("quokkastage", 10, 0).size(), 1u);
  EXPECT_EQ(searcher.search("wombatstage", 10, 0).size(), 1u);

  // A second job over the same files adds nothing.
  from = index.nextDocId();
  run_pdf_stage(files, {0, 2, 3, 4}, true);
  EXPECT_TRUE(metas_since(index, from).empty());
}

TEST_F(PdfStageTest, ItemPdfsParsedByWorkersMatchTheInProcessParse) {
  std::mutex& g_extra_meta_mutex = ingest_state().item_metadata.g_extra_meta_mutex;
  std::map<std::string, DocumentMeta>& extraDocsMeta = ingest_state().item_metadata.extraDocsMeta;
  TempDir dir;
  // The same paper twice: one item indexed in this process, one (beside a
  // cache) by a documents job; caches stand in for PDFs without text.
  pdf_fixtures::write_pdf(dir.file("storage/INPROC01/paper.pdf"), paper_with_word("Numbat Foraging Ecology", "numbatitem", 3));
  write_file(dir.file("storage/WORKER01/paper.pdf"), read_file(dir.file("storage/INPROC01/paper.pdf")));
  write_file(dir.file("storage/WORKER01/.zotero-ft-cache"), "cache never indexed");
  pdf_fixtures::write_textless_pdf(dir.file("storage/WORKER02/scan.pdf"), 2);
  write_file(dir.file("storage/WORKER02/.zotero-ft-cache"), "Scanned Bilby Survey\fbilbyocr words");
  pdf_fixtures::write_damaged_pdf(dir.file("storage/WORKER03/broken.pdf"));
  write_file(dir.file("storage/WORKER03/.zotero-ft-cache"), "damaged pdf fallback");
  {
    std::lock_guard<std::mutex> lock(g_extra_meta_mutex);
    DocumentMeta extra;
    extra.tags = {"dasyurids"};
    extra.abstract = "A long enough abstract sent by the plug-in for this item, kept as it is.";
    extraDocsMeta["INPROC01"] = extra;
    extraDocsMeta["WORKER01"] = extra;
  }
  InvertedIndex& index = mydocs_private_text_index();
  int32_t from = index.nextDocId();
  ASSERT_EQ(quirewise_index_storage_item("INPROC01", true, dir.file("storage/INPROC01/paper.pdf")), 3);
  MyDocsData job;
  job.is_private = true;
  scanDirectory(dir.file("storage"), job);
  run_documents_job(job);

  std::map<std::string, std::vector<std::pair<int32_t, std::string>>> pages;
  std::map<std::string, DocumentMeta> metas;
  index.commit();
  for (int32_t id = from; id < index.nextDocId(); ++id) {
    const DocumentMeta* meta = index.getDocumentMeta(id);
    const auto* doc = index.getDocument(id);
    if (meta == nullptr || doc == nullptr) continue;
    pages[meta->key].emplace_back(doc->pageNo, getDocText(doc));
    metas[meta->key] = *meta;
  }
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages["WORKER01"], pages["INPROC01"]);
  EXPECT_EQ(metas["WORKER01"].title, metas["INPROC01"].title);
  EXPECT_EQ(metas["WORKER01"].tags, metas["INPROC01"].tags);
  EXPECT_EQ(metas["WORKER01"].abstract, metas["INPROC01"].abstract);
  EXPECT_EQ(metas["WORKER01"].totalPages, 3);
  EXPECT_EQ(metas["WORKER01"].fileName, "WORKER01");
  EXPECT_EQ(metas["WORKER01"].fileHash, "zotero:WORKER01");
  EXPECT_EQ(pages["WORKER02"], (std::vector<std::pair<int32_t, std::string>>{{1, "Scanned Bilby Survey"}, {2, "bilbyocr words"}}));
  EXPECT_EQ(metas["WORKER02"].title, "Scanned Bilby Survey");
  EXPECT_EQ(pages["WORKER03"].at(0).second, "damaged pdf fallback");
  // Every file found is counted finished, the recorded item too.
  const JobProgress progress = job_progress();
  EXPECT_FALSE(progress.running);
  EXPECT_EQ(progress.total, static_cast<int64_t>(job.files.size()));
  EXPECT_EQ(progress.done, progress.total);
  EXPECT_EQ(progress.pages, 6);

  // A second job finds every item recorded.
  from = index.nextDocId();
  run_documents_job(job);
  EXPECT_TRUE(metas_since(index, from).empty());
}

// Scanned PDFs are recognised by the workers: the words are indexed, the
// recognised pages are counted in the job's progress and cached under the
// root directory; with recognition turned off nothing is indexed.
TEST_F(PdfStageTest, WorkersRecogniseScannedPages) {
  if (!PageRecognizer("eng").load()) GTEST_SKIP() << "English OCR data missing (install tesseract-ocr-eng)";
  TempDir dir;
  const std::string saved_root = local_llm_root_dir;
  local_llm_root_dir = dir.file("root");
  pdf_fixtures::write_scanned_pdf(dir.file("scans/a.pdf"), {"Echidna electroreception in streams"});
  pdf_fixtures::write_scanned_pdf(dir.file("scans/b.pdf"), {"Platypus electroreception in rivers"});
  const std::vector<PdfStageFile> files = {{dir.file("scans/a.pdf"), "a.pdf"}, {dir.file("scans/b.pdf"), "b.pdf"}};
  InvertedIndex& index = mydocs_private_text_index();

  begin_job_progress(1);
  run_pdf_stage(files, {0}, true);
  JobProgress progress = job_progress();
  end_job_progress();
  EXPECT_EQ(progress.ocr_done, 1);
  EXPECT_EQ(progress.ocr_left, 0);
  index.commit();
  Searcher searcher(index);
  EXPECT_EQ(searcher.search("echidna electroreception", 10, 0).size(), 1u);
  const std::string digest = getFileSHA256(files[0].first);
  EXPECT_TRUE(std::ifstream(local_llm_root_dir + "/ocr-cache/" + digest + "/1.eng.txt").good());

  k_ocr_enabled = false;
  run_pdf_stage(files, {1}, true);
  k_ocr_enabled = true;
  index.commit();
  EXPECT_TRUE(Searcher(index).search("platypus", 10, 0).empty());
  local_llm_root_dir = saved_root;
}

TEST_F(PdfStageTest, CrashedWorkerLosesOnlyItsOwnFiles) {
  TempDir dir;
  // The first worker started runs normally; the second dies at once.
  std::string script = dir.file("worker.sh");
  write_file(script, "#!/bin/sh\nif mkdir '" + dir.file("first") + "' 2>/dev/null; then exec '" +
                         LUMENFOLD_AGENT_EXE + "' \"$@\"; fi\nkill -SEGV $$\n");
  ::chmod(script.c_str(), 0755);
  k_pdf_worker_path = script;

  std::vector<PdfStageFile> files;
  std::vector<size_t> positions;
  for (int i = 0; i < 6; ++i) {
    std::string word = "crashstage" + std::string(1, static_cast<char>('a' + i)) + "word";
    std::string path = dir.file("folder" + std::to_string(i) + "/paper.pdf");
    pdf_fixtures::write_pdf(path, paper_with_word("Crash Test Paper Number " + std::to_string(i), word, 1));
    files.push_back({path, "paper.pdf"});
    positions.push_back(files.size() - 1);
  }
  InvertedIndex& index = mydocs_private_text_index();
  int32_t from = index.nextDocId();
  run_pdf_stage(files, positions, true);  // returns although a worker died

  std::set<int> indexed;
  for (const DocumentMeta& meta : metas_since(index, from)) indexed.insert(meta.key.back() - '0');
  // Worker j was given files j, j + 2, j + 4: exactly one of the two sets.
  EXPECT_TRUE(indexed == (std::set<int>{0, 2, 4}) || indexed == (std::set<int>{1, 3, 5}))
      << "indexed " << indexed.size() << " files";

  // No worker can be started at all: the stage still returns, and the
  // files left over are indexed by the next job that has workers.
  k_pdf_worker_path = dir.file("no-such-worker");
  from = index.nextDocId();
  run_pdf_stage(files, positions, true);
  EXPECT_TRUE(metas_since(index, from).empty());
  k_pdf_worker_path = LUMENFOLD_AGENT_EXE;
  run_pdf_stage(files, positions, true);
  EXPECT_EQ(metas_since(index, from).size(), 3u);
}

TEST_F(PdfStageTest, TornReplyLeavesTheFileForTheNextJob) {
  TempDir dir;
  // The worker answers the first request with a whole header (one page,
  // title "Title") and the first 14 of the page's 40 bytes, then exits.
  std::string script = dir.file("worker.sh");
  write_file(script, "#!/bin/sh\nhead -c 4 >/dev/null\n"
                     "printf '\\000\\001\\000\\000\\000\\005\\000\\000\\000Title"
                     "\\001\\000\\000\\000\\050\\000\\000\\000tornreplyword ' 2>/dev/null\n");
  ::chmod(script.c_str(), 0755);
  k_pdf_worker_path = script;

  const std::string path = dir.file("torn/paper.pdf");
  pdf_fixtures::write_pdf(path, paper_with_word("Torn Reply Paper", "tornstageword", 1));
  const std::vector<PdfStageFile> files = {{path, "paper.pdf"}};
  InvertedIndex& index = mydocs_private_text_index();
  int32_t from = index.nextDocId();
  run_pdf_stage(files, {0}, true);
  EXPECT_TRUE(metas_since(index, from).empty());

  k_pdf_worker_path = LUMENFOLD_AGENT_EXE;
  run_pdf_stage(files, {0}, true);
  std::vector<DocumentMeta> metas = metas_since(index, from);
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].title, "Torn Reply Paper");
  Searcher searcher(index);
  EXPECT_EQ(searcher.search("tornstageword", 10, 0).size(), 1u);
  EXPECT_TRUE(searcher.search("tornreplyword", 10, 0).empty());
}

}  // namespace
