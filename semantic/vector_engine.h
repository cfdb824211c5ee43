// The vector engine as the service uses it: the library loaded at start-up
// and its function table, the registry of open tables `vdb_engines`, the
// table directories under <root>/vectors/default, the two table schemas and
// the standard search.
//
// Thread safety: the function table is written once by
// `load_vector_engine_library` before any other thread uses it. The
// registry is guarded by one mutex held only for lookups and insertions;
// engine calls are made outside it (the engine accepts concurrent calls on
// one handle). Handles live until the process ends.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vexdb/vexdb_api.h"

extern void* vexdb_handler;
extern InitV2Fn InitV2Func;
extern CreateTableV2Fn CreateTableV2Func;
extern AddDocV2Fn AddDocV2Func;
extern DoSearchV2Fn DoSearchV2Func;
extern LoadFromLocalV2Fn LoadFromLocalV2Func;
extern PackResultsV2Fn PackResultsV2Func;

extern const std::string kMyDocsVecDB;         // "LumenFoldGeneral"
extern const std::string kMyDocsPrivateVecDB;  // "LumenFoldPrivate"
constexpr int32_t kEmbeddingDim = 768;

// Opens libvexdb by bare name, else from <root>, and resolves the six
// operations; before loading it sets OMP_WAIT_POLICY to PASSIVE unless the
// environment has a value (idle OpenMP threads sleep instead of spinning).
// Call it before other threads read the environment. False (with `error` holding the loader's text) when the
// library or an operation is missing; the library is then closed.
bool load_vector_engine_library(const std::string& root_dir, std::string& error);

// Registry `vdb_engines`.
void* find_vdb_engine(const std::string& name);
void register_vdb_engine(const std::string& name, void* engine);

// Opens every table directory under <root>/vectors/default and registers it.
// A table whose schema is missing or unreadable gets it written again over
// its readable documents; one that still cannot be opened is moved to
// <root>/vectors/damaged/<name>-<time> and reported once (log and standard
// error), and is created again, empty, by the next open_or_create_vdb_engine.
bool init_vdb_engines();
// The table registered under `name`; otherwise opens its folder (repaired as
// above) or creates it (a local-documents table for "LumenFoldGeneral" and
// "LumenFoldPrivate", a page table for any other name) and registers it.
// One lock serialises openings and creations, so concurrent first users all
// get the same table. Null when no table can be had.
void* open_or_create_vdb_engine(const std::string& name);
// Create a new page table / local-documents table (the caller registers).
void* init_single_vdb_engine(const std::string& name);
void* init_mydocs_vdb_engine(const std::string& name);

tig_gamma::TableInfo page_table_info(const std::string& name);
tig_gamma::TableInfo mydocs_table_info(const std::string& name);

// Builds a field of the given type code over raw bytes.
tig_gamma::Field make_field(const std::string& name, int16_t type_code, const void* bytes, size_t size);

// The standard search: one query named "embedding", `top_n` hits within the
// score window, metric "L2" or "InnerProduct". Returns DoSearchV2's result;
// on 0 the response has been packed with `fields` (names joined by ':').
int vdb_search(void* engine, const std::vector<float>& vector, int32_t top_n, double score_floor,
               double score_ceiling, const std::string& metric, const char* fields,
               tig_gamma::Response& response);
