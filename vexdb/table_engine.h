// One vector table: schema, documents, raw vectors and the approximate
// index. The engine behind every libvexdb handle (see vexdb_api.h for the
// contracts).
//
// Files in the data directory: "schema.json" (the TableInfo), "vectors.f32"
// (VectorFile), "docs.log" (DocLog), "ivfpq.trained" (the trained, empty
// IVF-PQ index) and "ivfpq.index" with "ivfpq.index.json" (the filled index
// and the log bytes it covers, saved after a build and every few thousand
// adds). A restart loads the filled index and encodes only the documents
// logged after it was saved, so the raw vectors are not read back; a table
// without it (older files) is encoded anew from the trained index in the
// background.
//
// Thread safety: all public members may be called concurrently. `mutex_`
// (reader/writer) guards the documents, the vector file and the installed
// index; the background builder thread trains without it and installs its
// index under the writer lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vexdb/doc_log.h"
#include "vexdb/fair_shared_mutex.h"
#include "vexdb/tig_gamma.h"
#include "vexdb/vector_file.h"

namespace faiss {
struct IndexIVFPQ;
}

class TableEngine {
 public:
  TableEngine(std::string log_dir, std::string data_dir);
  ~TableEngine();  // stops and joins the builder
  TableEngine(const TableEngine&) = delete;
  TableEngine& operator=(const TableEngine&) = delete;

  int createTable(const tig_gamma::TableInfo& table);
  int loadFromLocal();
  int addDoc(const tig_gamma::Doc& doc);
  int search(const tig_gamma::Request& request, tig_gamma::Response& response);
  int64_t docCount() const;
  bool waitIndexReady();
  // Drops the approximate index and trains a new one in the background
  // (exact search answers meanwhile): for vectors of another model. 0 when
  // started, 1 while a build runs.
  int retrain();

 private:
  enum class Metric { kInnerProduct, kL2 };
  struct Candidate {
    float score;
    uint32_t slot;
  };

  int openFiles_locked();
  bool loadSavedIndex_locked();
  // Serialises the installed index with the log bytes it covers (under a
  // lock), and writes it out (without one).
  struct SavedIndex {
    std::vector<uint8_t> bytes;
    uint64_t log_bytes = 0;
    size_t rows = 0;
  };
  SavedIndex serializeIndex_locked() const;
  void writeSavedIndex(const SavedIndex& saved);
  void maybeSaveIndex_locked();
  void log(const std::string& line);
  void maybeStartBuilder_locked();
  void buildIndex();
  std::vector<Candidate> exactTopN_locked(const float* query, size_t n, Metric metric) const;
  std::vector<Candidate> approximateTopN_locked(const float* query, size_t n, Metric metric) const;
  float score(const float* query, uint32_t slot, Metric metric) const;

  const std::string log_dir_;
  const std::string data_dir_;
  std::mutex log_mutex_;

  mutable FairSharedMutex mutex_;
  bool ready_ = false;  // schema known and files open
  tig_gamma::TableInfo info_;
  size_t dim_ = 0;
  std::string vector_name_;
  int nlist_ = 256;
  int nsubvector_ = 16;
  int nbits_ = 8;  // bits per sub-vector code ("nbits" in index_options)
  VectorFile vectors_;
  DocLog doc_log_;
  std::vector<StoredDoc> docs_;  // by slot
  std::unordered_map<std::string, uint32_t> slot_of_key_;
  std::unique_ptr<faiss::IndexIVFPQ> index_;  // installed approximate index
  // Builder state: slots encoded by the builder so far, and slots replaced
  // below that mark while it ran (re-encoded at installation).
  bool building_ = false;
  size_t build_done_ = 0;
  std::vector<uint32_t> replaced_during_build_;
  // Rows below this were let go from resident memory after being written.
  size_t released_rows_ = 0;
  // Log bytes the saved index covers (read at load), slots whose records
  // were logged after them, adds since the last save, and the saver.
  uint64_t saved_log_bytes_ = 0;
  size_t saved_rows_ = 0;
  bool saved_index_found_ = false;
  std::vector<uint32_t> logged_after_save_;
  size_t adds_since_save_ = 0;
  bool saving_ = false;
  std::thread saver_;

  std::atomic<bool> stop_{false};
  std::thread builder_;
  std::mutex build_wait_mutex_;
  std::condition_variable build_done_cv_;
};
