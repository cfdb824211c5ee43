#include "semantic/page_embedding.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "base/platform.h"
#include "base/settings.h"
#include "base/thread_pool.h"
#include "semantic/embedding_service.h"
#include "semantic/semantic_state.h"
#include "semantic/passage_embedding.h"
#include "text_search/inverted_index.h"
#include "text_search/vector_table_names.h"

namespace {

constexpr size_t kMaxKeyBytes = 128;
// A failed embedding call is tried this many more times while the server
// still listens, before the page counts as failed.
constexpr int kEmbeddingRetries = 2;
constexpr auto kEmbeddingRetryPause = std::chrono::milliseconds(200);

bool embedding_server_listening() {
  return semantic_state().is_embedding_server_ok && tcp_port_listening(embedding_server_port) == 0;
}

// How long queued page embedding waits for start-up to open the vector
// tables and start the embedding server.
constexpr auto kStartupWait = std::chrono::minutes(2);

// Page embedding, and the vector table's index training that it starts (a
// thread created from this one, with FAISS's OpenMP threads below it),
// works at the lowest priority (`lower_embedding_thread_priority`):
// full-text indexing and the PDF workers (themselves lowered) come first,
// and the vectors catch up with the CPU they leave. On a small machine the
// training alone would otherwise take both cores from a documents job for
// tens of seconds.

bool wait_for_vector_startup() {
  return semantic_state().vector_startup().wait_for_tables(kStartupWait) && semantic_state().is_embedding_server_ok;
}

void after_milestone(bool both) {
  if (!both) return;
  // The pass embeds what the tables lack: pages indexed before a table
  // existed, pages still queued when the service stopped, and every page
  // after a change of model.
  queue_reembedding();
}

std::string table_of(bool is_private) { return is_private ? kMyDocsPrivateVecDB : kMyDocsVecDB; }

// The table `name`, opened or created; null after "init vdb engine failed!".
const VectorTable* open_table(const std::string& name) {
  StatusOr<const VectorTable*> table = semantic_state().vector_engine().open(name);
  if (table.ok()) return table.value();
  print_console_line(ConsoleStream::kOutput, "init vdb engine failed!", spdlog::level::err, name + ": ");
  return nullptr;
}

// A page is readable by id once the segment holding it is sealed: at most a
// realtime-seal interval after it was added, or at the commit that ends a
// job. Waits for that (a bounded time); pages deleted meanwhile are left out.
constexpr auto kSealWait = std::chrono::minutes(2);

std::vector<AddedPage> read_back_pages(InvertedIndex& index, const std::vector<int32_t>& ids) {
  const auto deadline = std::chrono::steady_clock::now() + kSealWait;
  std::vector<AddedPage> pages;
  pages.reserve(ids.size());
  size_t next = 0;
  while (next < ids.size()) {
    {
      const InvertedIndex::IndexView view = index.getView();  // keeps the pages alive
      for (; next < ids.size(); ++next) {
        const int32_t id = ids[next];
        if (view.isDeleted(id)) continue;
        const Document* doc = index.getDocument(id);
        if (doc == nullptr) break;  // not sealed yet
        pages.push_back({id, getDocText(doc)});
      }
    }
    if (next == ids.size()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      log_warn("{} added pages were not readable from the index after 2 minutes: not embedded", ids.size() - next);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pages;
}
}  // namespace

bool VectorStartup::wait_for_tables(std::chrono::steady_clock::duration limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // One deadline for the whole process: when start-up never opens the
  // tables, only the first tasks wait, the rest see the outcome at once.
  if (!deadline_) deadline_ = std::chrono::steady_clock::now() + limit;
  opened_.wait_until(lock, *deadline_, [this] { return tables_opened_; });
  return tables_opened_;
}

bool VectorStartup::tables_opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tables_opened_;
}

bool VectorStartup::mark(bool VectorStartup::*milestone) {
  bool both;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (this->*milestone) return false;
    this->*milestone = true;
    both = tables_opened_ && indexes_loaded_;
  }
  opened_.notify_all();
  return both;
}

bool VectorStartup::mark_tables_opened() { return mark(&VectorStartup::tables_opened_); }
bool VectorStartup::mark_indexes_loaded() { return mark(&VectorStartup::indexes_loaded_); }

void VectorStartup::warn_not_ready_once() {
  std::call_once(not_ready_logged_, [] { log_warn("embedding server not ready: indexed pages are not embedded"); });
}

void full_text_indexes_loaded() { after_milestone(semantic_state().vector_startup().mark_indexes_loaded()); }
void vector_tables_opened() { after_milestone(semantic_state().vector_startup().mark_tables_opened()); }

bool is_valid_table_key(const std::string& key) {
  if (key.empty() || key.size() > kMaxKeyBytes || key == "." || key == "..") return false;
  for (unsigned char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool vector_tables_are_open() { return semantic_state().vector_startup().tables_opened(); }

PageBatchOutcome write_to_vexdb(const std::string& key, const nlohmann::json& pages, size_t first) {
  PageBatchOutcome outcome;
  outcome.next = first;
  // Pages sent while start-up still prepares the tables' folder and the
  // server would otherwise be lost.
  if (!wait_for_vector_startup()) {
    if (!vector_tables_are_open()) outcome.no_table = true;
    return outcome;  // the server is down: nothing tried
  }
  const VectorTable* table = open_table(key);
  if (table == nullptr) {
    outcome.no_table = true;
    return outcome;
  }
  auto note_failure = [&outcome](const std::string& what) {
    if (outcome.failed++ == 0) outcome.first_error = what;
  };
  for (; outcome.next < pages.size(); ++outcome.next) {
    const nlohmann::json& page = pages[outcome.next];
    try {
      const std::string text = page.at("pageContent").get<std::string>();
      const auto& metadata = page.at("metadata");
      const int64_t id = metadata.at("id").get<int64_t>();
      const int32_t page_no = metadata.at("page_no").get<int32_t>();
      const std::string source = metadata.at("source").get<std::string>();
      EmbeddingReply reply = embed_page_text(text);
      for (int retry = 0; !reply.ok && retry < kEmbeddingRetries && embedding_server_listening(); ++retry) {
        std::this_thread::sleep_for(kEmbeddingRetryPause);
        reply = embed_page_text(text);
      }
      // A server that is down (being started again) leaves the rest of the
      // batch for when it is back.
      if (!reply.ok && !embedding_server_listening()) return outcome;
      if (!reply.ok) throw std::runtime_error(reply.error);
      if (!fit_to_table_dim(reply.vector)) {
        note_failure("the embedding reply holds no usable vector");
        continue;
      }
      const Status added = table->upsert(PageRecord{id, page_no, text, source, std::move(reply.vector)});
      if (!added.ok()) {
        note_failure(added.message());
        continue;
      }
      ++outcome.stored;
    } catch (const std::exception& e) {
      note_failure(e.what());
    }
  }
  // One line per batch, however many pages failed.
  if (outcome.failed > 0) std::cerr << "Add doc error! " << outcome.failed << " pages of " << key << " not stored: "
                                    << outcome.first_error << std::endl;
  return outcome;
}

const VectorTable* local_documents_table(bool is_private) { return open_table(table_of(is_private)); }

size_t process_embeddings_task(bool is_private, const std::vector<AddedPage>& pages) {
  return embed_pages_into(local_documents_table(is_private), pages);
}

void embed_added_pages(bool is_private, std::vector<AddedPage> pages) {
  // Embedding trails indexing, by a whole library when a large one is
  // indexed: the queue keeps page ids only, and the texts are read back from
  // the index when their turn comes.
  std::vector<int32_t> ids;
  ids.reserve(pages.size());
  for (const AddedPage& page : pages) ids.push_back(page.index_doc_id);
  mydocs_embedding_thread_pool().enqueue([is_private, ids = std::move(ids)] {
    lower_embedding_thread_priority();
    if (!wait_for_vector_startup()) {
      semantic_state().vector_startup().warn_not_ready_once();
      return;
    }
    InvertedIndex& index = is_private ? mydocs_private_text_index() : mydocs_text_index();
    process_embeddings_task(is_private, read_back_pages(index, ids));
  });
}
