/*
 * Keeps one table. Vectors sit in a row file indexed by slot, scalar fields in an append-only
 * document log, and in memory there are `docs_` and `slot_of_key_`, with a key's slot fixed once
 * given. Searches scan every row exactly until the table reaches `indexing_count` documents. Then
 * a background builder trains (or reuses) an IVF-PQ quantizer and encodes rows a chunk at a time.
 * After that, adds go straight into the index, and a saver thread writes it, with the log bytes it
 * covers, every `kSaveEvery` adds. Loading reads that saved index and encodes only the records
 * logged after it. All table state is guarded by `mutex_`.
 */
#include "vexdb/table_engine.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <faiss/utils/distances.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Approximate search: lists probed per query, and candidates re-ranked with
// exact distances from the raw vectors (at least this many, or a hundred per
// wanted hit). 16-byte PQ codes of 768 dimensions order near neighbours
// coarsely: with 256 candidates recall@10 stayed near 0.6 on clustered data;
// exact distances for 1,000 candidates cost well under a millisecond.
constexpr size_t kProbes = 32;
// For example, 10 wanted hits give max(1000, 10×100) = 1000 candidates, and 20 give 2000; either
// is capped at the document count.
constexpr size_t kMinRerank = 1000;
constexpr size_t kRerankPerHit = 100;
// Vectors the quantizers are trained on at most (a strided sample).
constexpr size_t kMaxTrainRows = 65536;
// Rows written between two releases of their resident pages.
constexpr size_t kReleaseRows = 1024;
// Vectors encoded per step while the builder fills its index.
constexpr size_t kEncodeChunk = 4096;
// Adds after which the filled index is saved again.
constexpr size_t kSaveEvery = 4096;
// Each starts with a slash so it can be appended directly to `data_dir_`.
constexpr const char* kSavedIndexFile = "/ivfpq.index";
constexpr const char* kSavedIndexMeta = "/ivfpq.index.json";
constexpr const char* kTrainedFile = "/ivfpq.trained";

// The schema file's form. `table_from_json` reads back exactly these keys, and `at` throws on a
// missing one.
json table_to_json(const tig_gamma::TableInfo& t) {
  json scalars = json::array();
  for (const auto& f : t.scalars) scalars.push_back({{"name", f.name}, {"type", f.type_code}, {"indexed", f.indexed}});
  json vectors = json::array();
  for (const auto& v : t.vectors)
    vectors.push_back({{"name", v.name}, {"type", v.type_code}, {"indexed", v.indexed}, {"dim", v.dim},
                       {"model", v.embedding_model}, {"storage", v.storage_kind},
                       {"storage_options", v.storage_options}, {"keeps_source", v.keeps_source}});
  return {{"name", t.name}, {"scalars", scalars}, {"vectors", vectors}, {"indexing_count", t.indexing_count},
          {"index_kind", t.index_kind}, {"index_options", t.index_options}};
}

tig_gamma::TableInfo table_from_json(const json& j) {
  tig_gamma::TableInfo t;
  t.name = j.at("name").get<std::string>();
  for (const auto& f : j.at("scalars"))
    t.scalars.push_back({f.at("name").get<std::string>(), f.at("type").get<int16_t>(), f.at("indexed").get<bool>()});
  for (const auto& v : j.at("vectors")) {
    tig_gamma::VectorInfo info;
    info.name = v.at("name").get<std::string>();
    info.type_code = v.at("type").get<int16_t>();
    info.indexed = v.at("indexed").get<bool>();
    info.dim = v.at("dim").get<int32_t>();
    info.embedding_model = v.at("model").get<std::string>();
    info.storage_kind = v.at("storage").get<std::string>();
    info.storage_options = v.at("storage_options").get<std::string>();
    info.keeps_source = v.at("keeps_source").get<bool>();
    t.vectors.push_back(info);
  }
  t.indexing_count = j.at("indexing_count").get<int32_t>();
  t.index_kind = j.at("index_kind").get<std::string>();
  t.index_options = j.at("index_options").get<std::string>();
  return t;
}

// Integers stored as 8 or 4 raw bytes become decimal text; for example, the four bytes of int32 7
// give "7". Any other type or size is returned as its raw bytes.
std::string field_text(const StoredField& f) {
  if (f.type_code == tig_gamma::kInteger) {
    if (f.value.size() == 8) {
      int64_t v;
      std::memcpy(&v, f.value.data(), 8);
      return std::to_string(v);
    }
    if (f.value.size() == 4) {
      int32_t v;
      std::memcpy(&v, f.value.data(), 4);
      return std::to_string(v);
    }
  }
  return f.value;
}

}  // namespace

TableEngine::TableEngine(std::string log_dir, std::string data_dir)
    : log_dir_(std::move(log_dir)), data_dir_(std::move(data_dir)) {}

// `stop_` makes the builder's chunk loop throw and end. Both threads are joined before the members
// they use are destroyed.
TableEngine::~TableEngine() {
  stop_ = true;
  if (builder_.joinable()) builder_.join();
  if (saver_.joinable()) saver_.join();
}

// Opens the file for each line under its own mutex, with a UTC stamp. It does not take `mutex_`,
// so callers may hold it or not.
void TableEngine::log(const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  std::ofstream out(log_dir_ + "/vexdb.log", std::ios::app);
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", std::gmtime(&now));
  out << stamp << " " << info_.name << ": " << line << "\n";
}

// Codes: -1 when the table is already open; -2 unless there is exactly one float vector with a
// positive dimension; -3 when a schema is already on disk; -4 when the schema cannot be written;
// otherwise those of `openFiles_locked`.
int TableEngine::createTable(const tig_gamma::TableInfo& table) {
  std::unique_lock<FairSharedMutex> lock(mutex_);
  if (ready_) return -1;
  if (table.vectors.size() != 1 || table.vectors[0].dim <= 0 || table.vectors[0].type_code != tig_gamma::kFloat)
    return -2;
  std::error_code ec;
  if (fs::exists(data_dir_ + "/schema.json", ec)) return -3;
  info_ = table;
  {
    std::ofstream out(data_dir_ + "/schema.json", std::ios::trunc);
    out << table_to_json(table).dump();
    if (!out) return -4;
  }
  return openFiles_locked();
}

// Codes: -1 when the table is already open; -2 when there is no schema; -3 when it does not parse;
// -4 unless it has exactly one vector with a positive dimension; otherwise those of
// `openFiles_locked`.
int TableEngine::loadFromLocal() {
  std::unique_lock<FairSharedMutex> lock(mutex_);
  if (ready_) return -1;
  try {
    std::ifstream in(data_dir_ + "/schema.json");
    if (!in) return -2;
    info_ = table_from_json(json::parse(in));
  } catch (const std::exception& e) {
    log(std::string("unreadable schema: ") + e.what());
    return -3;
  }
  if (info_.vectors.size() != 1 || info_.vectors[0].dim <= 0) return -4;
  // The log bytes the saved index covers: records past them are encoded
  // into it again at load.
  try {
    std::ifstream meta(data_dir_ + kSavedIndexMeta);
    if (meta) {
      const json j = json::parse(meta);
      saved_log_bytes_ = j.at("log_bytes").get<uint64_t>();
      saved_rows_ = j.at("rows").get<size_t>();
      // This must be set before `openFiles_locked`, because the replay callback relies on it to
      // collect the slots logged after the save.
      saved_index_found_ = true;
    }
  } catch (const std::exception& e) {
    log(std::string("unreadable saved index description: ") + e.what());
  }
  const int rc = openFiles_locked();
  if (rc == 0) {
    log("loaded " + std::to_string(docs_.size()) + " documents");
    // Without a usable saved index, the index is built from scratch once the table is large
    // enough.
    if (!loadSavedIndex_locked()) maybeStartBuilder_locked();
  }
  // The list only serves `loadSavedIndex_locked`, so its memory is given back here.
  logged_after_save_.clear();
  logged_after_save_.shrink_to_fit();
  return rc;
}

// Options default to 256 lists, 16 subvectors and 8 bits; a parse error leaves the three values as
// they were. For example, dimension 768 with 16 subvectors gives 48 dimensions each, while 10
// subvectors (768 % 10 = 8) fall back to 1.
int TableEngine::openFiles_locked() {
  dim_ = static_cast<size_t>(info_.vectors[0].dim);
  vector_name_ = info_.vectors[0].name;
  try {
    const json options = json::parse(info_.index_options.empty() ? "{}" : info_.index_options);
    nlist_ = options.value("ncentroids", 256);
    nsubvector_ = options.value("nsubvector", 16);
    nbits_ = options.value("nbits", 8);
  } catch (const std::exception&) {
  }
  if (nlist_ < 1) nlist_ = 1;
  if (nbits_ < 1 || nbits_ > 8) nbits_ = 8;
  if (nsubvector_ < 1 || dim_ % static_cast<size_t>(nsubvector_) != 0) nsubvector_ = 1;
  std::string error;
  if (!vectors_.open(data_dir_ + "/vectors.f32", dim_, error)) {
    log(error);
    return -10;
  }
  const bool opened = doc_log_.open(data_dir_ + "/docs.log", [this](uint32_t slot, StoredDoc&& doc, uint64_t offset) {
    // A record whose vector slot lies beyond the vector file lost its
    // vector: it is dropped.
    if (slot >= vectors_.capacity() || slot > docs_.size()) return;
    if (saved_index_found_ && offset >= saved_log_bytes_) logged_after_save_.push_back(slot);
    // Slots only ever equal the current size (a new document) or lie below it (a replacement), so
    // `docs_` stays dense and a slot is its index.
    if (slot == docs_.size()) docs_.emplace_back();
    auto old = slot_of_key_.find(docs_[slot].key);
    // The old key's entry is erased only if it still points at this slot and the record carries a
    // different key.
    if (old != slot_of_key_.end() && old->second == slot && docs_[slot].key != doc.key) slot_of_key_.erase(old);
    slot_of_key_[doc.key] = slot;
    docs_[slot] = std::move(doc);
  });
  if (!opened) {
    log("cannot open the document log");
    return -11;
  }
  ready_ = true;
  return 0;
}

// Codes: -2 for no key or not exactly one vector (checked before locking), -1 when not open, -3
// for a wrong vector name or size, -4 when the vector file cannot grow, and -5 when the log write
// fails.
int TableEngine::addDoc(const tig_gamma::Doc& doc) {
  if (doc.key.empty() || doc.vectors.size() != 1) return -2;
  std::unique_lock<FairSharedMutex> lock(mutex_);
  if (!ready_) return -1;
  const tig_gamma::Field& vec = doc.vectors[0];
  if (vec.name != vector_name_ || vec.value.size() != dim_ * sizeof(float)) return -3;
  StoredDoc stored;
  stored.key = doc.key;
  for (const auto& f : doc.scalars) stored.fields.push_back({f.name, f.type_code, f.value});

  auto existing = slot_of_key_.find(doc.key);
  const bool replacing = existing != slot_of_key_.end();
  // A known key keeps its slot, so its index id and vector row stay the same.
  const uint32_t slot = replacing ? existing->second : static_cast<uint32_t>(docs_.size());
  if (!vectors_.reserve(static_cast<size_t>(slot) + 1)) return -4;
  // The vector first: a record in the log always has its vector on file.
  std::memcpy(vectors_.row(slot), vec.value.data(), vec.value.size());
  if (!doc_log_.append(slot, stored)) return -5;
  // A written row stays resident through the shared mapping; the rows are
  // let go a few MiB at a time, so that a growing table does not keep them
  // all (searches map back the ones they read).
  if (slot + 1 >= released_rows_ + kReleaseRows) {
    vectors_.release_rows(released_rows_, slot + 1);
    released_rows_ = slot + 1;
  }
  if (replacing) {
    docs_[slot] = std::move(stored);
  } else {
    docs_.push_back(std::move(stored));
    slot_of_key_.emplace(doc.key, slot);
  }

  // The index uses slot numbers as ids. A replaced document's old code is removed before the new
  // vector is encoded under the same id.
  if (index_) {
    const faiss::Index::idx_t id = slot;
    if (replacing) {
      faiss::IDSelectorBatch one(1, &id);
      index_->remove_ids(one);
    }
    index_->add_with_ids(1, vectors_.row(slot), &id);
    ++adds_since_save_;
    maybeSaveIndex_locked();
  } else if (building_ && replacing && slot < build_done_) {
    replaced_during_build_.push_back(slot);
  }
  // This is where crossing `indexing_count` starts the first build.
  maybeStartBuilder_locked();
  return 0;
}

// The caller holds `mutex_`, at least shared, so the index bytes, `log_bytes` and `rows` describe
// the same moment.
TableEngine::SavedIndex TableEngine::serializeIndex_locked() const {
  SavedIndex saved;
  if (!index_) return saved;
  faiss::VectorIOWriter writer;
  faiss::write_index(index_.get(), &writer);
  saved.bytes = std::move(writer.data);
  saved.log_bytes = doc_log_.size();
  saved.rows = static_cast<size_t>(index_->ntotal);
  return saved;
}

// Writes to `.tmp` files and renames them into place, so a stop halfway leaves the earlier pair in
// place. It runs without `mutex_`.
void TableEngine::writeSavedIndex(const SavedIndex& saved) {
  if (saved.bytes.empty()) return;
  const std::string index_path = data_dir_ + kSavedIndexFile;
  const std::string meta_path = data_dir_ + kSavedIndexMeta;
  std::error_code ec;
  {
    std::ofstream out(index_path + ".tmp", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(saved.bytes.data()), static_cast<std::streamsize>(saved.bytes.size()));
    if (!out) {
      log("cannot write the saved index");
      return;
    }
  }
  {
    std::ofstream out(meta_path + ".tmp", std::ios::trunc);
    out << json{{"rows", saved.rows}, {"log_bytes", saved.log_bytes}, {"dim", dim_}}.dump();
    if (!out) {
      log("cannot write the saved index description");
      return;
    }
  }
  // The index first: a description names at most the rows its index holds
  // (at load both must agree, or the index is built anew).
  fs::rename(index_path + ".tmp", index_path, ec);
  if (!ec) fs::rename(meta_path + ".tmp", meta_path, ec);
  if (ec) log("cannot install the saved index: " + ec.message());
}

// At most one save runs at a time, and only after `kSaveEvery` adds into a live index.
void TableEngine::maybeSaveIndex_locked() {
  if (saving_ || adds_since_save_ < kSaveEvery || !index_) return;
  // The last saver cleared `saving_` as its final locked step: joining it
  // here cannot wait for this lock.
  if (saver_.joinable()) saver_.join();
  saving_ = true;
  adds_since_save_ = 0;
  // The reader lock is held only while serialising; writing the files happens outside it, so adds
  // and searches continue.
  saver_ = std::thread([this] {
    SavedIndex saved;
    {
      std::shared_lock<FairSharedMutex> lock(mutex_);
      saved = serializeIndex_locked();
    }
    writeSavedIndex(saved);
    std::unique_lock<FairSharedMutex> lock(mutex_);
    saving_ = false;
  });
}

// False means the caller should build the index. The saved index must be IVF-PQ with the table's
// dimension, trained, holding exactly the described rows, and no more rows than there are
// documents.
bool TableEngine::loadSavedIndex_locked() {
  if (!saved_index_found_ || info_.indexing_count <= 0) return false;
  const std::string path = data_dir_ + kSavedIndexFile;
  std::unique_ptr<faiss::IndexIVFPQ> index;
  const size_t rows = saved_rows_;
  try {
    std::unique_ptr<faiss::Index> read(faiss::read_index(path.c_str()));
    auto* ivf = dynamic_cast<faiss::IndexIVFPQ*>(read.get());
    if (ivf == nullptr || ivf->d != static_cast<int>(dim_) || !ivf->is_trained ||
        static_cast<size_t>(ivf->ntotal) != rows || rows > docs_.size()) {
      log("saved IVF-PQ index does not match the table: built anew");
      return false;
    }
    read.release();
    index.reset(ivf);
    // Documents logged after the save: replaced ones are encoded again, new
    // ones added (only these rows of the vector file are read).
    std::vector<faiss::Index::idx_t> again;
    // Slots below `rows` logged after the save were replacements of rows already encoded. They are
    // deduplicated, removed and encoded again, while slots from `rows` up are added by the loop
    // below.
    for (uint32_t slot : logged_after_save_)
      if (slot < rows) again.push_back(slot);
    std::sort(again.begin(), again.end());
    again.erase(std::unique(again.begin(), again.end()), again.end());
    if (!again.empty()) {
      faiss::IDSelectorBatch selector(again.size(), again.data());
      index->remove_ids(selector);
      for (auto id : again) index->add_with_ids(1, vectors_.row(static_cast<size_t>(id)), &id);
    }
    for (size_t slot = rows; slot < docs_.size(); ++slot) {
      const faiss::Index::idx_t id = static_cast<faiss::Index::idx_t>(slot);
      index->add_with_ids(1, vectors_.row(slot), &id);
    }
    index->nprobe = std::min<size_t>(kProbes, static_cast<size_t>(nlist_));
    // Counting these as unsaved adds makes a large catch-up get saved sooner. For example, 10
    // re-encoded plus 5000 − 4000 new slots gives 1010.
    const size_t encoded = again.size() + (docs_.size() - rows);
    index_ = std::move(index);
    adds_since_save_ = encoded;
    vectors_.release_pages();
    log("IVF-PQ index loaded over " + std::to_string(docs_.size()) + " vectors (" + std::to_string(encoded) +
        " encoded again)");
    return true;
  } catch (const std::exception& e) {
    log(std::string("saved IVF-PQ index not loaded: ") + e.what());
    return false;
  }
}

// Returns 1 when the table is not open or a build is running. It drops the index together with the
// trained, saved and description files, so the next build trains on current vectors.
int TableEngine::retrain() {
  std::thread finished;
  {
    std::unique_lock<FairSharedMutex> lock(mutex_);
    if (!ready_ || building_) return 1;
    index_.reset();
    std::error_code ec;
    for (const char* name : {kTrainedFile, kSavedIndexFile, kSavedIndexMeta}) fs::remove(data_dir_ + name, ec);
    finished = std::move(builder_);
  }
  // Joined after the lock is let go, so waiting for the last builder does not block adds and
  // searches.
  if (finished.joinable()) finished.join();
  std::unique_lock<FairSharedMutex> lock(mutex_);
  log("IVF-PQ index dropped: trained again for the table's new vectors");
  maybeStartBuilder_locked();
  return 0;
}

// A build starts only when there is no index, no build is running, indexing is enabled and there
// are at least `indexing_count` documents.
void TableEngine::maybeStartBuilder_locked() {
  if (index_ || building_ || info_.indexing_count <= 0) return;
  if (docs_.size() < static_cast<size_t>(info_.indexing_count)) return;
  if (builder_.joinable()) builder_.join();  // an earlier builder that failed
  building_ = true;
  build_done_ = 0;
  replaced_during_build_.clear();
  builder_ = std::thread([this] { buildIndex(); });
}

// Runs on `builder_`. It reuses the trained-but-empty index file when it matches the dimension;
// otherwise it trains on a sample, and it saves the trained state so that a failed or retried
// build skips training.
void TableEngine::buildIndex() {
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<faiss::IndexIVFPQ> index;
  const std::string trained_path = data_dir_ + kTrainedFile;
  try {
    std::error_code ec;
    if (fs::exists(trained_path, ec)) {
      std::unique_ptr<faiss::Index> read(faiss::read_index(trained_path.c_str()));
      auto* ivf = dynamic_cast<faiss::IndexIVFPQ*>(read.get());
      if (ivf != nullptr && ivf->d == static_cast<int>(dim_) && ivf->is_trained && ivf->ntotal == 0) {
        read.release();
        index.reset(ivf);
      }
    }
    if (!index) {
      std::vector<float> sample;
      size_t rows = 0;
      {
        std::shared_lock<FairSharedMutex> lock(mutex_);
        const size_t n = docs_.size();
        // For example, 200,000 documents give a step of 3 and up to 65,536 rows (slots 0, 3, 6,
        // …), while 1,000 give a step of 1 and all rows.
        const size_t step = std::max<size_t>(1, n / kMaxTrainRows);
        // Sized once: grown by doubling, the sample's peak was twice its size.
        sample.reserve(std::min(kMaxTrainRows, (n + step - 1) / step) * dim_);
        for (size_t slot = 0; slot < n && rows < kMaxTrainRows; slot += step, ++rows)
          sample.insert(sample.end(), vectors_.row(slot), vectors_.row(slot) + dim_);
      }
      auto* quantizer = new faiss::IndexFlatL2(static_cast<int>(dim_));
      index = std::make_unique<faiss::IndexIVFPQ>(quantizer, static_cast<int>(dim_),
                                                 static_cast<size_t>(nlist_), static_cast<size_t>(nsubvector_),
                                                 static_cast<size_t>(nbits_));
      // The index then deletes the quantizer it was given.
      index->own_fields = true;
      // faiss clustering samples at most lists × this many points, which is 65,536 for the default
      // 256 lists and matches `kMaxTrainRows`.
      index->cp.max_points_per_centroid = 256;
      index->verbose = false;
      index->train(static_cast<faiss::Index::idx_t>(rows), sample.data());
      faiss::write_index(index.get(), (trained_path + ".tmp").c_str());
      fs::rename(trained_path + ".tmp", trained_path, ec);
    }
    index->nprobe = std::min<size_t>(kProbes, static_cast<size_t>(nlist_));
    // Encode what is stored, a chunk at a time under the reader lock, so
    // adds and searches go on meanwhile.
    for (;;) {
      if (stop_) throw std::runtime_error("stopped");
      std::shared_lock<FairSharedMutex> lock(mutex_);
      const size_t n = docs_.size();
      const size_t from = build_done_;
      // The final partial chunk is left to the writer-locked step below.
      if (n - from < kEncodeChunk) break;
      std::vector<faiss::Index::idx_t> ids(kEncodeChunk);
      for (size_t i = 0; i < kEncodeChunk; ++i) ids[i] = static_cast<faiss::Index::idx_t>(from + i);
      // Reads `kEncodeChunk` consecutive rows starting at `row(from)`, with ids equal to their
      // slots.
      index->add_with_ids(kEncodeChunk, vectors_.row(from), ids.data());
      lock.unlock();
      // `build_done_` changes only under the writer lock, because `addDoc` reads it to decide
      // whether a replacement must be encoded again.
      std::unique_lock<FairSharedMutex> write(mutex_);
      build_done_ = from + kEncodeChunk;
    }
    // The remaining rows, the re-encoding and installing the index all happen under one writer
    // lock, so no add falls between them.
    std::unique_lock<FairSharedMutex> lock(mutex_);
    const size_t n = docs_.size();
    std::vector<faiss::Index::idx_t> ids;
    for (size_t slot = build_done_; slot < n; ++slot) ids.push_back(static_cast<faiss::Index::idx_t>(slot));
    if (!ids.empty()) index->add_with_ids(static_cast<faiss::Index::idx_t>(ids.size()), vectors_.row(build_done_), ids.data());
    // Duplicate slots are removed first, because one slot may have been replaced several times
    // during the build.
    if (!replaced_during_build_.empty()) {
      std::vector<faiss::Index::idx_t> again(replaced_during_build_.begin(), replaced_during_build_.end());
      std::sort(again.begin(), again.end());
      again.erase(std::unique(again.begin(), again.end()), again.end());
      faiss::IDSelectorBatch selector(again.size(), again.data());
      index->remove_ids(selector);
      for (auto id : again) index->add_with_ids(1, vectors_.row(static_cast<size_t>(id)), &id);
    }
    index_ = std::move(index);
    // Set together with `index_` under the same lock, so `addDoc` sees either a running build or a
    // live index.
    building_ = false;
    // Building read every stored vector; from now on searches read only
    // their re-ranked candidates, so the rest need not stay resident.
    vectors_.release_pages();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log("IVF-PQ index ready over " + std::to_string(n) + " vectors in " + std::to_string(seconds) + " s");
    // Saved at once, so that the next start loads it instead of encoding
    // every vector again.
    const SavedIndex saved = serializeIndex_locked();
    adds_since_save_ = 0;
    lock.unlock();
    writeSavedIndex(saved);
  } catch (const std::exception& e) {
    std::unique_lock<FairSharedMutex> lock(mutex_);
    building_ = false;
    log(std::string("IVF-PQ index not built: ") + e.what());
  }
  // Notifying under `build_wait_mutex_` means a waiter cannot miss the signal between checking
  // `building_` and starting to wait.
  std::lock_guard<std::mutex> lock(build_wait_mutex_);
  build_done_cv_.notify_all();
}

// Returns at once when no build is running, including when none was ever started.
bool TableEngine::waitIndexReady() {
  std::unique_lock<std::mutex> wait(build_wait_mutex_);
  build_done_cv_.wait(wait, [this] {
    std::shared_lock<FairSharedMutex> lock(mutex_);
    return !building_;
  });
  std::shared_lock<FairSharedMutex> lock(mutex_);
  return index_ != nullptr;
}

int64_t TableEngine::docCount() const {
  std::shared_lock<FairSharedMutex> lock(mutex_);
  return static_cast<int64_t>(docs_.size());
}

// Raw inner product or squared L2 distance against the stored row.
float TableEngine::score(const float* query, uint32_t slot, Metric metric) const {
  return metric == Metric::kInnerProduct ? faiss::fvec_inner_product(query, vectors_.row(slot), dim_)
                                         : faiss::fvec_L2sqr(query, vectors_.row(slot), dim_);
}

std::vector<TableEngine::Candidate> TableEngine::exactTopN_locked(const float* query, size_t n,
                                                                  Metric metric) const {
  // Larger is better for inner product, smaller for L2: rank by a key where
  // larger is better, keeping the n best in a min-heap on that key.
  const float sign = metric == Metric::kInnerProduct ? 1.0f : -1.0f;
  // With this order the heap's front is the worst kept key. For example, with n = 2 and keys 5 and
  // 3 kept, a key of 4 replaces 3.
  auto worse = [](const Candidate& a, const Candidate& b) { return a.score > b.score; };
  std::vector<Candidate> heap;
  if (n == 0) return heap;
  heap.reserve(n + 1);
  const size_t count = docs_.size();
  for (uint32_t slot = 0; slot < count; ++slot) {
    const float key = sign * score(query, slot, metric);
    if (heap.size() < n) {
      heap.push_back({key, slot});
      std::push_heap(heap.begin(), heap.end(), worse);
    } else if (key > heap.front().score) {
      std::pop_heap(heap.begin(), heap.end(), worse);
      heap.back() = {key, slot};
      std::push_heap(heap.begin(), heap.end(), worse);
    }
  }
  // Ties go to the lower slot. The sign is then undone, so callers get real inner products or
  // distances.
  std::sort(heap.begin(), heap.end(), [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.slot < b.slot;
  });
  for (auto& c : heap) c.score *= sign;
  return heap;
}

std::vector<TableEngine::Candidate> TableEngine::approximateTopN_locked(const float* query, size_t n,
                                                                        Metric metric) const {
  // The index is asked for many more candidates than wanted, then they are re-ranked exactly. For
  // example, with 500 documents and 10 hits, all 500 are asked for.
  const size_t wanted = std::min<size_t>(docs_.size(), std::max(kMinRerank, n * kRerankPerHit));
  std::vector<float> distances(wanted);
  std::vector<faiss::Index::idx_t> labels(wanted);
  faiss::SearchParametersIVF params;
  params.nprobe = index_->nprobe;
  index_->search(1, query, static_cast<faiss::Index::idx_t>(wanted), distances.data(), labels.data(), &params);
  std::vector<Candidate> candidates;
  for (auto label : labels) {
    // faiss fills missing results with -1 when it finds fewer than asked.
    if (label < 0 || static_cast<size_t>(label) >= docs_.size()) continue;
    candidates.push_back({score(query, static_cast<uint32_t>(label), metric), static_cast<uint32_t>(label)});
  }
  const bool larger_better = metric == Metric::kInnerProduct;
  std::sort(candidates.begin(), candidates.end(), [larger_better](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return larger_better ? a.score > b.score : a.score < b.score;
    return a.slot < b.slot;
  });
  if (candidates.size() > n) candidates.resize(n);
  return candidates;
}

// Codes: -3 for unreadable options or an unknown metric, -2 for a negative `top_n` or no queries,
// -1 when not open, and -4 for a query of the wrong size, in which case `raw_results` keeps the
// results of the earlier queries.
int TableEngine::search(const tig_gamma::Request& request, tig_gamma::Response& response) {
  Metric metric = Metric::kInnerProduct;
  try {
    const json options = json::parse(request.search_options.empty() ? "{}" : request.search_options);
    const std::string name = options.value("metric_type", "InnerProduct");
    if (name == "L2") {
      metric = Metric::kL2;
    } else if (name != "InnerProduct") {
      return -3;
    }
  } catch (const std::exception&) {
    return -3;
  }
  if (request.top_n < 0 || request.queries.empty()) return -2;
  std::shared_lock<FairSharedMutex> lock(mutex_);
  if (!ready_) return -1;
  response.raw_results.clear();
  for (const auto& query : request.queries) {
    if (query.value.size() != dim_ * sizeof(float)) return -4;
    std::vector<float> q(dim_);
    std::memcpy(q.data(), query.value.data(), query.value.size());
    const size_t n = static_cast<size_t>(request.top_n);
    std::vector<Candidate> hits = index_ ? approximateTopN_locked(q.data(), n, metric)
                                         : exactTopN_locked(q.data(), n, metric);
    tig_gamma::RawResult result;
    // The total is the table's document count, not the number of hits.
    result.total = static_cast<int32_t>(docs_.size());
    for (const Candidate& hit : hits) {
      // The floor and ceiling are applied after the top n are chosen, so fewer than n hits may
      // come back.
      if (hit.score < query.score_floor || hit.score > query.score_ceiling) continue;
      tig_gamma::RawHit raw;
      raw.score = hit.score;
      for (const StoredField& f : docs_[hit.slot].fields) {
        raw.field_names.push_back(f.name);
        raw.field_values.push_back(field_text(f));
      }
      result.hits.push_back(std::move(raw));
    }
    response.raw_results.push_back(std::move(result));
  }
  return 0;
}
