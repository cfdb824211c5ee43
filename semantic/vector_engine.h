// The vector engine as the service uses it: the library loaded at start-up
// (vexdb_library.h), the registry of open tables `vdb_engines` and the
// table folders under <root>/vectors/default (text_search/
// vector_table_names.h). One instance, owned by the semantic state
// (semantic_state.h).
//
// Thread safety: `load_library` runs on the main thread before any other
// thread uses the engine. The registry is guarded by one mutex held only
// for lookups and insertions; table operations run outside it. Openings and
// creations are serialised by a second mutex, taken before the registry's.
// Lifetime: registered tables live as long as the engine (until the process
// ends); the pointers handed out stay valid as long.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/status.h"
#include "semantic/vector_table.h"
#include "semantic/vexdb_library.h"
#include "text_search/vector_table_names.h"

class VectorEngine {
 public:
  VectorEngine() = default;
  VectorEngine(const VectorEngine&) = delete;
  VectorEngine& operator=(const VectorEngine&) = delete;

  // See `VexdbLibrary::load`.
  bool load_library(const std::string& root_dir, std::string& error) { return library_.load(root_dir, error); }
  const VexdbLibrary& library() const { return library_; }

  // Opens every table directory under <root>/vectors/default and registers
  // it. A table whose schema is missing or unreadable gets it written again
  // over its readable documents; one that still cannot be opened is moved to
  // <root>/vectors/damaged/<name>-<time> and reported once (log and standard
  // error), and is created again, empty, by the next `open`. False when the
  // library is not loaded or the tables' folder cannot be made or read.
  bool init_vdb_engines();

  // The table registered under `name`, or null.
  const VectorTable* find(const std::string& name) const;

  // The table registered under `name`; otherwise opens its folder (repaired
  // as above) or creates it with the schema its name calls for
  // (`schema_of_table`) and registers it. Concurrent first users all get the
  // same table. Failure when no table can be had (the reason has been
  // printed and logged).
  StatusOr<const VectorTable*> open(const std::string& name);

  // Creates a new page table / local-documents table in a new folder; the
  // caller registers it (the service's own paths go through `open`).
  StatusOr<std::unique_ptr<VectorTable>> init_single_vdb_engine(const std::string& name);
  StatusOr<std::unique_ptr<VectorTable>> init_mydocs_vdb_engine(const std::string& name);

 private:
  // The folder's table, opened (and repaired) or created; called under
  // table_creation_mutex_.
  StatusOr<std::unique_ptr<VectorTable>> open_existing_table(const std::string& name);
  StatusOr<std::unique_ptr<VectorTable>> create_table(const std::string& name, VectorSchema schema, bool verbose);
  const VectorTable* register_table(std::unique_ptr<VectorTable> table);

  VexdbLibrary library_;

  // Held while a table is opened from its folder or created, so that two
  // first users of one name (concurrent "/add" batches, the embedding
  // worker) share one table instead of racing for its folder.
  std::mutex table_creation_mutex_;

  mutable std::mutex vdb_engines_mutex_;
  // `vdb_engines`: table name -> open table; entries are only added.
  // Guarded by vdb_engines_mutex_.
  std::map<std::string, std::unique_ptr<VectorTable>> vdb_engines;
};
