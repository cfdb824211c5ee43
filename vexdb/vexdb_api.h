// The operations libvexdb exports (C linkage, resolved with dlsym by the
// service). An engine handle is one table: `InitV2` opens it over a log and a
// data directory, `CreateTableV2` gives a new table its schema,
// `LoadFromLocalV2` reads a table stored earlier.
//
// Contracts:
// - Documents are identified by their `key`: adding a document whose key is
//   already stored replaces the stored document (fields and vector).
// - Every added document reaches the table's files before `AddDocV2`
//   returns (the vectors live in a memory-mapped file, the fields in an
//   append-only log); nothing needs to be flushed at exit.
// - Index options (JSON): "ncentroids" (IVF lists), "nsubvector" (PQ
//   sub-vectors), "nbits" (bits per sub-vector code, default 8).
// - Search is exact until the table holds `indexing_count` vectors; then an
//   IVF-PQ index is trained in a background thread (exact search answers
//   meanwhile) and searches re-rank its candidates with exact distances.
// - Scores: "InnerProduct" gives the inner product (larger is closer), "L2"
//   the squared Euclidean distance (smaller is closer). Hits outside
//   [score_floor, score_ceiling] are dropped after the top-N is chosen.
//
// Thread safety: every operation may be called concurrently on one handle
// (adds and searches take a reader/writer lock per table). Handles live until
// `CloseV2` (the service never closes them).
#pragma once

#include "vexdb/tig_gamma.h"

#define VEXDB_EXPORT __attribute__((visibility("default")))

extern "C" {
VEXDB_EXPORT void* InitV2(const char* log_dir, const char* data_dir);
VEXDB_EXPORT int CreateTableV2(void* engine, tig_gamma::TableInfo* table);
VEXDB_EXPORT int AddDocV2(void* engine, tig_gamma::Doc* doc);
VEXDB_EXPORT int DoSearchV2(void* engine, tig_gamma::Request* request, tig_gamma::Response* response);
VEXDB_EXPORT int LoadFromLocalV2(void* engine);
// Fills `response->results` from the raw hits: one ResultItem per hit holding
// the fields named in `fields` (names joined by ':'), in the order named.
VEXDB_EXPORT void PackResultsV2(tig_gamma::Response* response, const char* fields);

// Optional for the service, which looks them up by name and does without
// them in a library that lacks them:
// - documents stored, -1 for a null handle (without it the service reads
//   the `total` of a search);
VEXDB_EXPORT int64_t DocCountV2(void* engine);
// - drops the table's approximate index and trains a new one in the
//   background, for vectors of another embedding model. 0 started, 1 a build
//   runs, negative on error.
VEXDB_EXPORT int RetrainIndexV2(void* engine);
// Not used by the service (tests, benchmarks): waits until a running index
// build ends (returns whether the IVF-PQ index serves searches); closes the
// handle, ending its background work.
VEXDB_EXPORT int WaitIndexReadyV2(void* engine);
VEXDB_EXPORT void CloseV2(void* engine);
}

// Types of the exported operations, for the service's function table.
using InitV2Fn = void* (*)(const char*, const char*);
using CreateTableV2Fn = int (*)(void*, tig_gamma::TableInfo*);
using AddDocV2Fn = int (*)(void*, tig_gamma::Doc*);
using DoSearchV2Fn = int (*)(void*, tig_gamma::Request*, tig_gamma::Response*);
using LoadFromLocalV2Fn = int (*)(void*);
using PackResultsV2Fn = void (*)(tig_gamma::Response*, const char*);
using DocCountV2Fn = int64_t (*)(void*);
using RetrainIndexV2Fn = int (*)(void*);
using WaitIndexReadyV2Fn = int (*)(void*);
using CloseV2Fn = void (*)(void*);
