/*
 * Keeps the registry of open vector tables and the folders behind them. `init_vdb_engines` lists
 * the table folders at start-up and opens each through `open_existing_table`. `open` looks a name
 * up, then opens its folder or creates it through `create_table`, and registers the result.
 * Opening and creating run under `table_creation_mutex_`, with a second lookup inside it, so
 * concurrent first users of a name share one table; the registry itself is touched only in `find`
 * and `register_table`, under `vdb_engines_mutex_`. A folder that fails to load gets its schema
 * written again, and one that still fails is renamed aside so the name can be created afresh.
 */
#include "semantic/vector_engine.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <vector>

#include "base/logging.h"
#include "base/settings.h"
#include "text_search/vector_table_names.h"

namespace {

// Both helpers derive their paths from `parsed_pages_vdb_dir`, so every folder this file checks,
// makes or renames sits under that one root.
std::string tables_dir() { return vector_tables_dir(parsed_pages_vdb_dir); }
std::string table_dir(const std::string& name) { return vector_table_dir(parsed_pages_vdb_dir, name); }

bool is_directory(const std::string& path) {
  struct stat st {};
  // A failing stat (missing path, no permission) counts as "not a directory".
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  // Any entry counts here, a plain file as well as a directory.
  return ::stat(path.c_str(), &st) == 0;
}

// "create dir <path> error!", printed and logged; the failure carries it.
Status cannot_create(const std::string& path) {
  const std::string line = "create dir " + path + " error!";
  print_console_line(ConsoleStream::kError, line, spdlog::level::err);
  return Status::failure(line);
}

// Moves a table folder that cannot be opened out of the tables' parent, to
// <root>/vectors/damaged/<name>-<seconds since 1970>, so the name can be
// created again and nothing of the old folder is deleted.
void set_damaged_table_aside(const std::string& name, const std::string& reason) {
  const std::string from = table_dir(name);
  const std::string damaged_dir = parsed_pages_vdb_dir + "/damaged";
  ::mkdir(damaged_dir.c_str(), 0755);
  // The suffix is the current time in whole seconds, e.g. name "pages" at second 1000 goes to
  // damaged/pages-1000.
  const std::string to = damaged_dir + "/" + name + "-" + std::to_string(static_cast<long long>(::time(nullptr)));
  // When the rename fails the folder stays where it was, so the next `init_vdb_engines` or `open`
  // tries to load it again.
  if (::rename(from.c_str(), to.c_str()) == 0) {
    print_console_line(ConsoleStream::kError,
                       "vector table " + name + " is damaged (" + reason + "): moved to " + to +
                           "; it is created again, empty, when pages are next added to it",
                       spdlog::level::err);
  } else {
    print_console_line(ConsoleStream::kError,
                       "vector table " + name + " is damaged (" + reason + ") and cannot be moved to " + to,
                       spdlog::level::err);
  }
}

}  // namespace

const VectorTable* VectorEngine::register_table(std::unique_ptr<VectorTable> table) {
  std::lock_guard<std::mutex> lock(vdb_engines_mutex_);
  // The name is read before the unique_ptr is handed to emplace, which moves from it.
  const std::string name = table->name();
  // emplace leaves an existing entry in place, so for a name already registered the returned
  // pointer is that entry's table, not the one passed in.
  return vdb_engines.emplace(name, std::move(table)).first->second.get();
}

const VectorTable* VectorEngine::find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(vdb_engines_mutex_);
  auto it = vdb_engines.find(name);
  // The raw pointer stays usable after the lock is released because entries are only ever added.
  return it == vdb_engines.end() ? nullptr : it->second.get();
}

// Creates the table directory (which must be new), opens the engine over it
// and creates the table. `verbose` prints the page-table messages.
StatusOr<std::unique_ptr<VectorTable>> VectorEngine::create_table(const std::string& name, VectorSchema schema,
                                                                  bool verbose) {
  // With `verbose` the line goes to the console; otherwise it goes only to the agent logger, and
  // is dropped when no logger is set.
  auto tell = [verbose](spdlog::level::level_enum level, const std::string& line, const std::string& context) {
    if (verbose) {
      print_console_line(ConsoleStream::kOutput, line, level, context);
    } else if (auto logger = lumenfold_agent_logger) {
      logger->log(level, "{}{}", context, line);
    }
  };
  // The tables' folder must already exist; `create_table` never makes it, `init_vdb_engines` does.
  if (!is_directory(tables_dir())) {
    tell(spdlog::level::warn, tables_dir() + " not created!", "");
    return Status::failure(tables_dir() + " not created!");
  }
  const std::string dir = table_dir(name);
  // mkdir fails on an existing folder, so creation never reuses one; existing folders go through
  // `open_existing_table`.
  if (::mkdir(dir.c_str(), 0755) != 0) return cannot_create(dir);
  const VexdbFunctions& engine = library_.functions();
  // The engine keeps its log and data in two subfolders of the table folder; `open_existing_table`
  // passes the same two paths.
  void* handle = engine.InitV2Func((dir + "/log").c_str(), (dir + "/data").c_str());
  // The folder made above stays behind, so a later `open` finds it and takes the
  // `open_existing_table` path.
  if (handle == nullptr) {
    tell(spdlog::level::err, "vdb engine init failed!", name + ": ");
    return Status::failure("vdb engine init failed!");
  }
  if (verbose) std::cout << "vdb engine init successfully!" << std::endl;
  tig_gamma::TableInfo table = table_info(schema, name);
  if (engine.CreateTableV2Func(handle, &table) != 0) {
    tell(spdlog::level::err, "CreateTableV2Func failed!", name + ": ");
    return Status::failure("CreateTableV2Func failed!");
  }
  if (verbose) std::cout << "CreateTableV2Func success!" << std::endl;
  log_info("vector table {} created", name);
  return std::unique_ptr<VectorTable>(new VectorTable(library_, name, handle));
}

// Opens the table in an existing folder. A folder whose schema is missing
// or unreadable (a crash while the table was created or its schema written)
// gets its schema written again (the schema of a name is fixed), keeping
// every readable document; a folder that still cannot be opened is set
// aside.
StatusOr<std::unique_ptr<VectorTable>> VectorEngine::open_existing_table(const std::string& name) {
  const VexdbFunctions& engine = library_.functions();
  const std::string dir = table_dir(name);
  void* handle = engine.InitV2Func((dir + "/log").c_str(), (dir + "/data").c_str());
  if (handle == nullptr) {
    set_damaged_table_aside(name, "the engine cannot open its folders");
    return Status::failure("vector table " + name + " cannot be opened");
  }
  // Zero means the folder loaded as it is; any other value is kept to be reported.
  const int load = engine.LoadFromLocalV2Func(handle);
  if (load == 0) {
    log_info("vector table {} loaded", name);
    return std::unique_ptr<VectorTable>(new VectorTable(library_, name, handle));
  }
  const std::string schema = dir + "/data/schema.json";
  // The old schema is renamed to schema.json.damaged rather than deleted; a .damaged file left by
  // an earlier repair is replaced by the rename.
  if (path_exists(schema)) ::rename(schema.c_str(), (schema + ".damaged").c_str());
  // The schema is derived again from the name alone, through the same mapping `open` uses when it
  // creates the table.
  tig_gamma::TableInfo info = table_info(schema_of_table(name), name);
  // The table is created on the handle whose load failed, so the documents the engine could read
  // stay in it.
  if (engine.CreateTableV2Func(handle, &info) == 0) {
    print_console_line(ConsoleStream::kOutput, "Load vdb table " + name + " failed!", spdlog::level::warn,
                       "error " + std::to_string(load) +
                           " (its schema was written again; the table keeps the documents that were readable): ");
    return std::unique_ptr<VectorTable>(new VectorTable(library_, name, handle));
  }
  // The handle is left open: the library offers no close to the service,
  // and a damaged table happens rarely.
  set_damaged_table_aside(name, "load error " + std::to_string(load));
  // The folder has been moved, so the next `open` of this name finds no folder and creates the
  // table empty.
  return Status::failure("vector table " + name + " is damaged");
}

bool VectorEngine::init_vdb_engines() {
  if (!library_.loaded()) return false;
  // A failure here is only reported; making the tables' folder below then fails too, and false is
  // returned.
  if (!path_exists(parsed_pages_vdb_dir) && ::mkdir(parsed_pages_vdb_dir.c_str(), 0755) != 0)
    (void)cannot_create(parsed_pages_vdb_dir);
  const std::string dir = tables_dir();
  if (!path_exists(dir)) {
    // A tables' folder made just now holds no tables, which counts as success.
    if (::mkdir(dir.c_str(), 0755) == 0) return true;  // nothing to load
    (void)cannot_create(dir);
    return false;
  }
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    print_console_line(ConsoleStream::kOutput, "open dir failed!", spdlog::level::err, dir + ": ");
    return false;
  }
  std::vector<std::string> names;
  // Names are collected and the listing closed before any table is opened, because opening can
  // rename folders out of this directory; entries that are not directories are ignored.
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (is_directory(dir + "/" + name)) names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    // The lock is taken per name, so an `open` on another thread can run between two names; the
    // `find` below skips any name it already registered.
    std::lock_guard<std::mutex> creating(table_creation_mutex_);
    if (find(name) != nullptr) continue;
    StatusOr<std::unique_ptr<VectorTable>> table = open_existing_table(name);
    // A table that fails is not registered; its reason has already been printed.
    if (table.ok()) register_table(std::move(table).value());
  }
  return true;
}

StatusOr<std::unique_ptr<VectorTable>> VectorEngine::init_single_vdb_engine(const std::string& name) {
  if (!library_.loaded()) return Status::failure("the vector engine library is not loaded");
  // Page tables are created with verbose messages; the local-documents variant below creates them
  // quietly.
  return create_table(name, VectorSchema::kPages, true);
}

StatusOr<std::unique_ptr<VectorTable>> VectorEngine::init_mydocs_vdb_engine(const std::string& name) {
  if (!library_.loaded()) return Status::failure("the vector engine library is not loaded");
  return create_table(name, VectorSchema::kLocalDocuments, false);
}

StatusOr<const VectorTable*> VectorEngine::open(const std::string& name) {
  // Fast path without the creation mutex, for names already registered.
  if (const VectorTable* table = find(name)) return table;
  if (!library_.loaded()) return Status::failure("the vector engine library is not loaded");
  std::lock_guard<std::mutex> creating(table_creation_mutex_);
  // Checked again under the mutex: another thread may have registered the name while this one
  // waited.
  if (const VectorTable* table = find(name)) return table;
  const VectorSchema schema = schema_of_table(name);
  StatusOr<std::unique_ptr<VectorTable>> table = Status::failure("no table");
  if (is_directory(tables_dir()) && path_exists(table_dir(name))) table = open_existing_table(name);
  // Creation also follows a failed open: when the folder was set aside, a new empty table is made;
  // when it could not be moved, mkdir fails and "create dir ... error!" is the result.
  if (!table.ok()) table = create_table(name, schema, schema == VectorSchema::kPages);
  if (!table.ok()) return table.status();
  return register_table(std::move(table).value());
}
