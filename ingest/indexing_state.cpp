#include "ingest/indexing_state.h"

std::atomic<int32_t> global_docid{0};
std::mutex g_indexed_docs_mutex;
std::mutex g_extra_meta_mutex;
std::map<std::string, DocumentMeta> extraDocsMeta;
