// How an InvertedIndex is built and where it reports: its sealing and merge
// thresholds, the realtime interval, the resident budget and the message
// sink. A plain value copied into the index at construction; the engine
// reads no environment, so start-up fills the options of the two
// process-wide indexes from it (set_mydocs_index_options) and a test builds
// whatever index it needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

enum class IndexLogLevel { kInfo, kWarning, kError };

// Receives every diagnostic line of an index ("[Index] ..."). Called on the
// thread that found the condition (a writer, the flusher or the merge
// thread), with index locks held: it must not call back into the index.
using IndexLog = std::function<void(IndexLogLevel level, const std::string& line)>;

struct IndexOptions {
  // The active segment is sealed and written once it holds this many pages.
  size_t maxSealDocs = 32768;
  size_t sealThresholdDocs = 32768;
  // The flusher seals and writes everything this often; 0 or less: no
  // flusher thread (pages are sealed by size or `commit` only).
  std::chrono::milliseconds flushInterval{180000};
  // Sealed segments beyond which the merge thread merges.
  size_t mergeThreshold = 32;
  // How soon (ms) added pages become searchable without being written; 0 or
  // less turns realtime sealing off.
  int32_t realtimeSealMs = 5000;
  // Bytes of stored segments above which the index leaves texts and
  // metadata on disk (when loaded, and from the moment it grows past them);
  // an eighth of it bounds the sealed segments not yet written, another
  // the pages not yet sealed.
  size_t residentBudget = 734003200;  // 700 MiB
  // Where the index's diagnostics go besides standard output/error; empty:
  // nowhere else.
  IndexLog log;
};
