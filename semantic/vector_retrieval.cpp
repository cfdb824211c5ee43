#include "semantic/vector_retrieval.h"

std::vector<int32_t> retrieve_page_ids(const std::string&, const std::string&, int, float) { return {}; }
