// Parsing of a free-text query into the boolean tree of query_nodes.h.
//
// Words are split at whitespace; "AND" / "OR" combine the operands around
// them, binding from the right without precedence (a AND b OR c is
// a AND (b OR c)); "NOT" negates the next word; operands left without
// operators become one node that needs `minShouldMatch` of them;
// "field:text" searches one field, and a word that the tokenizer splits into
// several terms becomes a node needing `minShouldMatch` of those terms.
//
// Thread safety: a pure function of its arguments; any thread may call it.
// The returned tree is owned by the caller.
#pragma once

#include <memory>
#include <string>

#include "text_search/query_nodes.h"

// The query tree, or null when the query yields no term.
std::unique_ptr<QueryNode> parse_query(const std::string& query, double minShouldMatch);
