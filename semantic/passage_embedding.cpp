/*
 * Turns page text into page vectors: each page is split into passages, the passages are embedded
 * in batches, and their unit-length mean is stored in the vector table, while the passage vectors
 * go to a `PassageStore` tagged with a hash of the model id. `embed_pages_into` serves both
 * ingestion and the re-embedding pass. `note_model_in_use` sees a model that no pass has claimed
 * and calls `queue_reembedding`, which claims it in `ReembeddingPass` and walks the general index
 * and then the private one in `kPassStep`-page steps on the embedding pool. Pages the model
 * already made are skipped. `finish_pass` retrains a table's index when the pass replaced another
 * model's vectors there.
 */
#include "semantic/passage_embedding.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/logging.h"
#include "base/platform.h"
#include "base/settings.h"
#include "base/thread_pool.h"
#include "semantic/embedding_service.h"
#include "semantic/page_embedding.h"
#include "semantic/passage_store.h"
#include "semantic/passages.h"
#include "semantic/semantic_state.h"
#include "text_search/inverted_index.h"
#include "text_search/vector_table_names.h"

namespace {

// Passages sent to the server per call (a page's passages stay together),
// and passages kept of one page (the rest of a very long page is left out).
constexpr size_t kPassagesPerCall = 64;
// Passed to `split_passages` as the most passages one page yields.
constexpr size_t kMaxPassagesPerPage = 32;
// Page ids looked at per step of the re-embedding pass; pages that
// ingestion adds meanwhile get their turn between steps.
constexpr int32_t kPassStep = 128;
// Stand-in id of a server that does not name its model.
const char* const kUnnamedModel = "unnamed";

// The vector table's approximate index was trained on the old model's
// vectors: once a pass has replaced them, it is trained again (when the
// engine offers that).
void retrain_table_index(bool is_private) {
  const VectorTable* table = semantic_state().vector_engine().find(is_private ? kMyDocsPrivateVecDB : kMyDocsVecDB);
  if (table == nullptr) return;
  const StatusOr<int> rc = table->retrain_index();
  if (!rc.ok()) return;
  log_info("vector index of {} trained again for the new model ({})", is_private ? "private" : "general", rc.value());
}

// The model id of the server now: what "/v1/models" says, else what an
// embedding reply names; empty when the server does not answer.
std::string current_model_id() {
  // The model list is asked first. Only when it cannot tell is a one-word background call sent,
  // whose reply may name the model. An unnamed one becomes `kUnnamedModel`, so that server still
  // gets a non-empty id and a pass.
  if (std::optional<EmbeddingModel> model = embedding_model()) return model->id;
  EmbeddingBatch probe = embed_texts({"model"}, EmbeddingPriority::kBackground);
  if (!probe.ok) return std::string();
  return probe.model.empty() ? kUnnamedModel : probe.model;
}

void finish_pass(const std::string& model) {
  const std::optional<std::array<bool, 2>> retrain = semantic_state().reembedding_pass().finish(model);
  if (!retrain) return;
  // Slot 0 is the general table and slot 1 the private one, matching `is_private` = (t == 1).
  for (int t = 0; t < 2; ++t)
    if ((*retrain)[t]) retrain_table_index(t == 1);
}

// Each step queues the next one instead of looping, so on the pool's single worker the ingestion
// tasks queued meanwhile run between steps.
void pass_step(bool is_private, int32_t from, const std::string& model) {
  lower_embedding_thread_priority();
  ReembeddingPass& pass = semantic_state().reembedding_pass();
  if (!pass.is_current(model)) return;  // a pass for a newer model took over
  const std::string table_name = is_private ? kMyDocsPrivateVecDB : kMyDocsVecDB;
  InvertedIndex& index = is_private ? mydocs_private_text_index() : mydocs_text_index();
  PassageStore* store = passage_store_of(table_name);
  const VectorTable* table = local_documents_table(is_private);
  const uint32_t hash = model_hash(model);
  // When the store or the table is missing, `end` stays at `from` and nothing is embedded; the
  // pass moves on to the private index or finishes.
  int32_t end = from;
  if (store != nullptr && table != nullptr) {
    const InvertedIndex::IndexView view = index.getView();  // keeps the pages alive
    // Example: with `nextDocId` 300, a step from 0 covers ids 0 to 127, and a step from 256 covers
    // 256 to 299.
    end = std::min(view.nextDocId, from + kPassStep);
    std::vector<AddedPage> pages;
    int64_t other_model = 0;
    for (int32_t id = from; id < end; ++id) {
      if (view.isDeleted(id)) continue;
      const std::optional<uint32_t> made_by = store->model_of(id);
      // A page never embedded has no model (nullopt), which never equals the hash, so it is
      // embedded; a page made by this model is skipped.
      if (made_by == hash) continue;
      const Document* doc = index.getDocument(id);
      if (doc == nullptr) continue;
      pages.push_back({id, getDocText(doc)});
      // Counts pages whose stored vectors another model made; a positive total makes `finish`
      // retrain that table's index.
      if (made_by) ++other_model;
    }
    const size_t stored = embed_pages_into(table, pages);
    // Progress counts the pages tried, not the pages stored.
    pass.record_step(model, is_private, static_cast<int64_t>(pages.size()), other_model);
    if (stored < pages.size())
      log_warn("{} of {} pages of {} not embedded", pages.size() - stored, pages.size(), table_name);
    if (end < view.nextDocId) {
      mydocs_embedding_thread_pool().enqueue([is_private, end, model] { pass_step(is_private, end, model); });
      return;
    }
  }
  // The general index is walked first, then the private one from id 0, and the pass is finished
  // after the private one.
  if (!is_private) {
    mydocs_embedding_thread_pool().enqueue([model] { pass_step(true, 0, model); });
  } else {
    finish_pass(model);
  }
}

int64_t live_pages(bool is_private) {
  InvertedIndex& index = is_private ? mydocs_private_text_index() : mydocs_text_index();
  const InvertedIndex::IndexView view = index.getView();
  // Assumes ids run from 0 to `nextDocId` - 1: e.g. `nextDocId` 1000 with 40 deleted gives 960
  // live pages.
  return view.nextDocId - static_cast<int64_t>(view.deleted ? view.deleted->size() : 0);
}

int64_t pages_embedded(bool is_private, uint32_t hash) {
  PassageStore* store = passage_store_of(is_private ? kMyDocsPrivateVecDB : kMyDocsVecDB);
  return store != nullptr ? static_cast<int64_t>(store->pages_of_model(hash)) : 0;
}

int64_t pages_to_embed(bool is_private, uint32_t hash) {
  // Clamped so that a store counting more pages of the model than the index has live gives 0,
  // never a negative count.
  return std::max<int64_t>(0, live_pages(is_private) - pages_embedded(is_private, hash));
}

// The page's vector from its passages' vectors: each scaled to unit length
// (in place), then their mean, scaled to unit length. False when the
// vectors differ in size or there are none.
bool mean_of_passages(std::vector<std::vector<float>>& vectors, std::vector<float>& mean) {
  // Each passage is scaled to unit length before summing, so long and short passages weigh the
  // same. Example: [3,4] becomes [0.6,0.8]; added to [0,1] from [0,2], the sum [0.6,1.8] scales to
  // about [0.316,0.949]. A size mismatch returns false with `mean` half summed, and callers then
  // drop it.
  if (vectors.empty()) return false;
  mean.assign(vectors[0].size(), 0.0f);
  for (std::vector<float>& vector : vectors) {
    if (vector.size() != mean.size()) return false;
    normalizeFast(vector.data(), vector.size());
    for (size_t k = 0; k < mean.size(); ++k) mean[k] += vector[k];
  }
  normalizeFast(mean.data(), mean.size());
  return true;
}

}  // namespace

EmbeddingReply embed_page_text(const std::string& text) {
  const std::optional<EmbeddingModel> model = embedding_model();
  // A word count of 0 means no split, and the whole text goes in one call.
  const size_t words = passage_words_for(model ? model->max_tokens : 0);
  std::vector<std::string> passages = words > 0 ? split_passages(text, words, kMaxPassagesPerPage)
                                                : std::vector<std::string>{};
  // A page yielding one passage or none is sent whole through `embed_text`, so its vector is the
  // server's own, without scaling.
  if (passages.size() <= 1) return embed_text(text);
  EmbeddingReply reply;
  EmbeddingBatch batch = embed_texts(passages, EmbeddingPriority::kBackground);
  if (!batch.ok) {
    reply.error = batch.error;
    return reply;
  }
  if (!mean_of_passages(batch.vectors, reply.vector)) {
    reply.error = "the server's passage vectors differ in size";
    return reply;
  }
  reply.ok = true;
  return reply;
}

void lower_embedding_thread_priority() {
  // Thread-local, so each worker thread is renamed and set to nice 19 (the lowest priority) only
  // once.
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  name_current_thread("lf-embedding");
  if (!set_current_thread_nice(19)) log_warn("cannot lower the priority of page embedding");
}

PassageStores::PassageStores() = default;
PassageStores::~PassageStores() = default;

PassageStore* PassageStores::of(const std::string& table) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stores_.find(table);
  if (it != stores_.end()) return it->second.get();
  std::string error;
  std::unique_ptr<PassageStore> store = PassageStore::open(parsed_pages_vdb_dir + "/passages/" + table, error);
  // A failed open is cached as null under the table's name, so later calls return null at once
  // without opening or logging again.
  if (!store) log_error("passage vectors of {} unavailable: {}", table, error);
  PassageStore* result = store.get();
  stores_.emplace(table, std::move(store));
  return result;
}

PassageStore* passage_store_of(const std::string& table) { return semantic_state().passage_stores().of(table); }

size_t embed_pages_into(const VectorTable* vector_table, const std::vector<AddedPage>& pages) {
  if (vector_table == nullptr || pages.empty()) return 0;
  const std::string& table = vector_table->name();
  PassageStore* store = passage_store_of(table);
  if (store == nullptr) return 0;
  const std::optional<EmbeddingModel> model = embedding_model();
  const size_t words = passage_words_for(model ? model->max_tokens : 0);
  size_t stored = 0;
  size_t next = 0;
  while (next < pages.size()) {
    // One call: whole pages, up to kPassagesPerCall passages (at least one page).
    std::vector<std::string> texts;
    std::vector<std::pair<size_t, size_t>> spans;  // page index, passages
    // The check comes before each page is added, so a call always holds at least one page and may
    // pass 64 texts. Example: pages of 40 and 30 passages go together in one call of 70 texts.
    for (; next < pages.size() && (texts.empty() || texts.size() < kPassagesPerCall); ++next) {
      std::vector<std::string> passages = split_passages(pages[next].text, words, kMaxPassagesPerPage);
      spans.emplace_back(next, passages.size());
      for (std::string& passage : passages) texts.push_back(std::move(passage));
    }
    // When every page lacks words, `texts` is empty, and the call gives an empty, ok batch.
    EmbeddingBatch batch = embed_texts(texts, EmbeddingPriority::kBackground);
    if (!batch.ok) {
      log_warn("pages of {} not embedded: {}", table, batch.error);
      // `next` has already moved past these pages, so a failed call drops them from this run; they
      // are not retried here.
      continue;
    }
    // A call without text (pages without a word) names no model: the one
    // the server describes made nothing for them either.
    const std::string model_id =
        !batch.model.empty() ? batch.model : texts.empty() && model ? model->id : std::string(kUnnamedModel);
    // Only calls that sent text report their model, so a call of wordless pages cannot start a
    // pass.
    if (!texts.empty()) note_model_in_use(model_id);
    const uint32_t model_key = model_hash(model_id);
    size_t at = 0;
    // `spans` slices `batch.vectors` in input order; this relies on an ok batch holding exactly
    // one vector per text.
    for (const auto& [page, count] : spans) {
      std::vector<std::vector<float>> vectors(std::make_move_iterator(batch.vectors.begin() + static_cast<long>(at)),
                                              std::make_move_iterator(batch.vectors.begin() + static_cast<long>(at + count)));
      at += count;
      if (vectors.empty()) {
        // A wordless page is stored with no vectors under the model's key and counts as stored, so
        // the pass finds it made by this model and does not try it again.
        if (store->put(pages[page].index_doc_id, model_key, vectors)) ++stored;
        continue;
      }
      std::vector<float> mean;
      // `fit_to_table_dim` pads the mean with zeros up to the table's width and refuses a mean
      // longer than that width.
      if (!mean_of_passages(vectors, mean) || !fit_to_table_dim(mean)) {
        log_warn("page {} of {}: the server's vectors do not fit the table", pages[page].index_doc_id, table);
        continue;
      }
      const int32_t id = pages[page].index_doc_id;
      if (!store->put(id, model_key, vectors)) {
        log_error("page {} of {}: passage vectors not written", id, table);
        continue;
      }
      const Status added = vector_table->upsert(DocumentRecord{id, std::move(mean)});
      if (!added.ok()) {
        print_console_line(ConsoleStream::kError, added.message(), spdlog::level::err,
                           "page " + std::to_string(id) + ": ");
        continue;
      }
      ++stored;
    }
  }
  return stored;
}

void note_model_in_use(const std::string& model) {
  // Compares with the model last claimed, so each new model queues a pass, and a model already
  // claimed queues none.
  if (semantic_state().reembedding_pass().is_current(model)) return;
  // A model no pass has covered: the server changed its model.
  queue_reembedding();
}

void queue_reembedding() {
  mydocs_embedding_thread_pool().enqueue([] {
    lower_embedding_thread_priority();
    const std::string model = current_model_id();
    if (model.empty()) return;
    ReembeddingPass& pass = semantic_state().reembedding_pass();
    // Claiming is a check-and-set under the pass's mutex, so when several tasks are queued for the
    // same model, only the first goes on.
    if (!pass.claim(model)) return;
    const uint32_t hash = model_hash(model);
    const int64_t total = pages_to_embed(false, hash) + pages_to_embed(true, hash);
    // Recorded even when `total` is 0, so progress names the model while showing nothing running.
    pass.begin(model, total);
    if (total == 0) return;
    log_info("embedding {} pages with model {} in the background, oldest first", total, model);
    pass_step(false, 0, model);
  });
}

ReembeddingProgress reembedding_progress() {
  ReembeddingProgress result = semantic_state().reembedding_pass().progress();
  if (!result.model.empty()) {
    const uint32_t hash = model_hash(result.model);
    // Pages and embedded counts are taken live from the indexes and the stores, not from the
    // pass's own step counts.
    result.pages = live_pages(false) + live_pages(true);
    result.embedded = pages_embedded(false, hash) + pages_embedded(true, hash);
  }
  return result;
}

bool ReembeddingPass::is_current(const std::string& model) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_ == model;
}

bool ReembeddingPass::claim(const std::string& model) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (model_ == model) return false;
  model_ = model;
  return true;
}

void ReembeddingPass::begin(const std::string& model, int64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Running only when there is something to embed, with nothing done yet; the counts of replaced
  // vectors start again at 0.
  progress_ = {total > 0, model, 0, total};
  replaced_other_model_[0] = replaced_other_model_[1] = 0;
}

void ReembeddingPass::record_step(const std::string& model, bool is_private, int64_t pages, int64_t other_model) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Steps of a pass that a newer model has since claimed are ignored.
  if (model_ != model) return;
  progress_.done += pages;
  replaced_other_model_[is_private ? 1 : 0] += other_model;
}

std::optional<std::array<bool, 2>> ReembeddingPass::finish(const std::string& model) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A superseded pass gets nullopt, so neither its log line nor a retrain happens.
  if (model_ != model) return std::nullopt;
  progress_.running = false;
  log_info("page vectors of model {}: {} pages embedded again", model, progress_.done);
  std::array<bool, 2> retrain{};
  for (int t = 0; t < 2; ++t) {
    // Retrain only a table where the pass replaced vectors of another model; the counts are reset
    // for the next pass.
    retrain[t] = replaced_other_model_[t] > 0;
    replaced_other_model_[t] = 0;
  }
  return retrain;
}

ReembeddingProgress ReembeddingPass::progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}
