#include "semantic/vector_engine.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "base/logging.h"
#include "base/settings.h"

void* vexdb_handler = nullptr;
InitV2Fn InitV2Func = nullptr;
CreateTableV2Fn CreateTableV2Func = nullptr;
AddDocV2Fn AddDocV2Func = nullptr;
DoSearchV2Fn DoSearchV2Func = nullptr;
LoadFromLocalV2Fn LoadFromLocalV2Func = nullptr;
PackResultsV2Fn PackResultsV2Func = nullptr;

const std::string kMyDocsVecDB = "LumenFoldGeneral";
const std::string kMyDocsPrivateVecDB = "LumenFoldPrivate";

namespace {

constexpr const char* kLibraryName = "libvexdb.so";

std::mutex vdb_engines_mutex;
std::map<std::string, void*>& vdb_engines() {
  static std::map<std::string, void*> engines;
  return engines;
}

std::string tables_dir() { return parsed_pages_vdb_dir + "/default"; }

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void* open_table(const std::string& name) {
  const std::string dir = tables_dir() + "/" + name;
  return InitV2Func((dir + "/log").c_str(), (dir + "/data").c_str());
}

tig_gamma::TableInfo base_table_info(const std::string& name) {
  tig_gamma::TableInfo table;
  table.name = name;
  tig_gamma::VectorInfo vector;
  vector.name = "embedding";
  vector.type_code = tig_gamma::kFloat;
  vector.indexed = true;
  vector.dim = kEmbeddingDim;
  vector.embedding_model = "nomic";
  vector.storage_kind = "Mmap";
  vector.storage_options = "{\"cache_size\":2000}";
  vector.keeps_source = false;
  table.vectors.push_back(vector);
  table.indexing_count = 10000;
  table.index_kind = "IVFPQ";
  table.index_options = "{\"ncentroids\":256, \"nsubvector\":16}";
  return table;
}

// Creates the table directory (which must be new), opens the engine over it
// and creates the table; null on any failure. `verbose` prints the
// page-table messages.
void* create_table(const std::string& name, const tig_gamma::TableInfo& info, bool verbose) {
  if (!is_directory(tables_dir())) {
    if (verbose) std::cout << tables_dir() << " not created!" << std::endl;
    log_warn("{} not created!", tables_dir());
    return nullptr;
  }
  const std::string dir = tables_dir() + "/" + name;
  if (::mkdir(dir.c_str(), 0755) != 0) {
    std::cerr << "create dir " << dir << " error!" << std::endl;
    log_error("create dir {} error!", dir);
    return nullptr;
  }
  void* engine = open_table(name);
  if (engine == nullptr) {
    if (verbose) std::cout << "vdb engine init failed!" << std::endl;
    log_error("vdb engine init failed! ({})", name);
    return nullptr;
  }
  if (verbose) std::cout << "vdb engine init successfully!" << std::endl;
  tig_gamma::TableInfo table = info;
  if (CreateTableV2Func(engine, &table) != 0) {
    if (verbose) std::cout << "CreateTableV2Func failed!" << std::endl;
    log_error("CreateTableV2Func failed! ({})", name);
    return nullptr;
  }
  if (verbose) std::cout << "CreateTableV2Func success!" << std::endl;
  log_info("vector table {} created", name);
  return engine;
}

// Held while a table is opened from its folder or created, so that two
// first users of one name (concurrent "/add" batches, the embedding worker)
// share one table instead of racing for its folder. Never held together
// with the registry mutex's callers' locks; the registry mutex is taken
// inside it.
std::mutex table_creation_mutex;

bool is_local_documents_table(const std::string& name) {
  return name == kMyDocsVecDB || name == kMyDocsPrivateVecDB;
}

tig_gamma::TableInfo known_table_info(const std::string& name) {
  return is_local_documents_table(name) ? mydocs_table_info(name) : page_table_info(name);
}

// Moves a table folder that cannot be opened out of the tables' parent, to
// <root>/vectors/damaged/<name>-<seconds since 1970>, so the name can be
// created again and nothing of the old folder is deleted.
void set_damaged_table_aside(const std::string& name, const std::string& reason) {
  const std::string from = tables_dir() + "/" + name;
  const std::string damaged_dir = parsed_pages_vdb_dir + "/damaged";
  ::mkdir(damaged_dir.c_str(), 0755);
  const std::string to = damaged_dir + "/" + name + "-" + std::to_string(static_cast<long long>(::time(nullptr)));
  if (::rename(from.c_str(), to.c_str()) == 0) {
    std::cerr << "vector table " << name << " is damaged (" << reason << "): moved to " << to
              << "; it is created again, empty, when pages are next added to it" << std::endl;
    log_error("vector table {} is damaged ({}): moved to {}; it is created again, empty, when pages are next added "
              "to it",
              name, reason, to);
  } else {
    std::cerr << "vector table " << name << " is damaged (" << reason << ") and cannot be moved to " << to << std::endl;
    log_error("vector table {} is damaged ({}) and cannot be moved to {}", name, reason, to);
  }
}

// Opens the table in an existing folder. A folder whose schema is missing
// or unreadable (a crash while the table was created or its schema written)
// gets its schema written again (the schema of a name is fixed), keeping
// every readable document; a folder that still cannot be opened is set
// aside. Null when there is no usable table. Called under
// table_creation_mutex.
void* open_existing_table(const std::string& name) {
  void* engine = open_table(name);
  if (engine == nullptr) {
    set_damaged_table_aside(name, "the engine cannot open its folders");
    return nullptr;
  }
  const int load = LoadFromLocalV2Func(engine);
  if (load == 0) {
    log_info("vector table {} loaded", name);
    return engine;
  }
  const std::string schema = tables_dir() + "/" + name + "/data/schema.json";
  if (path_exists(schema)) ::rename(schema.c_str(), (schema + ".damaged").c_str());
  tig_gamma::TableInfo info = known_table_info(name);
  if (CreateTableV2Func(engine, &info) == 0) {
    std::cout << "Load vdb table " << name << " failed!" << std::endl;
    log_warn("Load vdb table {} failed (error {}): its schema was written again; the table keeps the documents "
             "that were readable",
             name, load);
    return engine;
  }
  // The handle is left open: the library offers no close to the service,
  // and a damaged table happens rarely.
  set_damaged_table_aside(name, "load error " + std::to_string(load));
  return nullptr;
}

void* create_or_open_table(const std::string& name, bool verbose) {
  std::lock_guard<std::mutex> creating(table_creation_mutex);
  if (void* engine = find_vdb_engine(name)) return engine;
  void* engine = nullptr;
  if (is_directory(tables_dir()) && path_exists(tables_dir() + "/" + name)) engine = open_existing_table(name);
  if (engine == nullptr) engine = create_table(name, known_table_info(name), verbose);
  if (engine != nullptr) register_vdb_engine(name, engine);
  return engine;
}

}  // namespace

bool load_vector_engine_library(const std::string& root_dir, std::string& error) {
  // Between the parallel steps of an index training, FAISS's idle OpenMP
  // threads would spin on a barrier by default, taking a core from indexing
  // for as long as the training lasts. The OpenMP runtime reads this once,
  // when it comes in with the library; a value set by the user stays.
  ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
  vexdb_handler = ::dlopen(kLibraryName, RTLD_LAZY);
  if (vexdb_handler == nullptr) vexdb_handler = ::dlopen((root_dir + "/" + kLibraryName).c_str(), RTLD_LAZY);
  if (vexdb_handler == nullptr) {
    const char* text = ::dlerror();
    error = text != nullptr ? text : "cannot open libvexdb";
    return false;
  }
  auto resolve = [&error](const char* name) -> void* {
    ::dlerror();
    void* symbol = ::dlsym(vexdb_handler, name);
    const char* text = ::dlerror();
    if (text != nullptr || symbol == nullptr) {
      error = text != nullptr ? text : std::string(name) + " not found";
      return nullptr;
    }
    return symbol;
  };
  const char* names[] = {"InitV2", "CreateTableV2", "AddDocV2", "DoSearchV2", "LoadFromLocalV2", "PackResultsV2"};
  void* symbols[6];
  for (int i = 0; i < 6; ++i) {
    symbols[i] = resolve(names[i]);
    if (symbols[i] == nullptr) {
      ::dlclose(vexdb_handler);
      vexdb_handler = nullptr;
      return false;
    }
  }
  InitV2Func = reinterpret_cast<InitV2Fn>(symbols[0]);
  CreateTableV2Func = reinterpret_cast<CreateTableV2Fn>(symbols[1]);
  AddDocV2Func = reinterpret_cast<AddDocV2Fn>(symbols[2]);
  DoSearchV2Func = reinterpret_cast<DoSearchV2Fn>(symbols[3]);
  LoadFromLocalV2Func = reinterpret_cast<LoadFromLocalV2Fn>(symbols[4]);
  PackResultsV2Func = reinterpret_cast<PackResultsV2Fn>(symbols[5]);
  return true;
}

void* find_vdb_engine(const std::string& name) {
  std::lock_guard<std::mutex> lock(vdb_engines_mutex);
  auto it = vdb_engines().find(name);
  return it == vdb_engines().end() ? nullptr : it->second;
}

void register_vdb_engine(const std::string& name, void* engine) {
  std::lock_guard<std::mutex> lock(vdb_engines_mutex);
  vdb_engines()[name] = engine;
}

bool init_vdb_engines() {
  if (InitV2Func == nullptr) return false;
  if (!path_exists(parsed_pages_vdb_dir) && ::mkdir(parsed_pages_vdb_dir.c_str(), 0755) != 0) {
    std::cerr << "create dir " << parsed_pages_vdb_dir << " error!" << std::endl;
    log_error("create dir {} error!", parsed_pages_vdb_dir);
  }
  const std::string dir = tables_dir();
  if (!path_exists(dir)) {
    if (::mkdir(dir.c_str(), 0755) != 0) {
      std::cerr << "create dir " << dir << " error!" << std::endl;
      log_error("create dir {} error!", dir);
      return false;
    }
    return true;
  }
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    std::cout << "open dir failed!" << std::endl;
    log_error("open dir failed! ({})", dir);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (is_directory(dir + "/" + name)) names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    std::lock_guard<std::mutex> creating(table_creation_mutex);
    if (find_vdb_engine(name) != nullptr) continue;
    if (void* engine = open_existing_table(name)) register_vdb_engine(name, engine);
  }
  return true;
}

tig_gamma::TableInfo page_table_info(const std::string& name) {
  tig_gamma::TableInfo table = base_table_info(name);
  table.scalars = {{"_id", tig_gamma::kInteger, true},
                   {"page_content", tig_gamma::kText, false},
                   {"page_no", tig_gamma::kInteger, false},
                   {"source", tig_gamma::kText, false}};
  return table;
}

tig_gamma::TableInfo mydocs_table_info(const std::string& name) {
  tig_gamma::TableInfo table = base_table_info(name);
  table.scalars = {{"_id", tig_gamma::kInteger, true}};
  return table;
}

void* init_single_vdb_engine(const std::string& name) {
  if (InitV2Func == nullptr) return nullptr;
  return create_table(name, page_table_info(name), true);
}

void* init_mydocs_vdb_engine(const std::string& name) {
  if (InitV2Func == nullptr) return nullptr;
  return create_table(name, mydocs_table_info(name), false);
}

void* open_or_create_vdb_engine(const std::string& name) {
  if (void* engine = find_vdb_engine(name)) return engine;
  if (InitV2Func == nullptr) return nullptr;
  return create_or_open_table(name, !is_local_documents_table(name));
}

tig_gamma::Field make_field(const std::string& name, int16_t type_code, const void* bytes, size_t size) {
  tig_gamma::Field field;
  field.name = name;
  field.type_code = type_code;
  field.value.assign(static_cast<const char*>(bytes), size);
  return field;
}

int vdb_search(void* engine, const std::vector<float>& vector, int32_t top_n, double score_floor,
               double score_ceiling, const std::string& metric, const char* fields,
               tig_gamma::Response& response) {
  tig_gamma::Request request;
  request.query_count = 1;
  request.top_n = top_n;
  request.search_mode = 1;
  tig_gamma::VectorQuery query;
  query.name = "embedding";
  query.value.assign(reinterpret_cast<const char*>(vector.data()), vector.size() * sizeof(float));
  query.score_floor = score_floor;
  query.score_ceiling = score_ceiling;
  query.weight = 1.0;
  query.use_weight = 1;
  request.queries.push_back(std::move(query));
  request.search_options = "{\"metric_type\":\"" + metric + "\"}";
  request.reserved_flag_a = true;
  request.reserved_int_a = 0;
  request.reserved_int_b = 0;
  request.reserved_flag_b = true;
  const int rc = DoSearchV2Func(engine, &request, &response);
  if (rc == 0) PackResultsV2Func(&response, fields);
  return rc;
}
