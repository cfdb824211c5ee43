// Small result builders shared by the library query methods: publication
// years, creator objects, relevance rounding and item summaries.
//
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/json_text.h"  // string_member

namespace quirewise_rpc {

using json = nlohmann::json;

// The first run of four ASCII digits (tried at every start position, left to
// right) whose value lies in 1000..3000; 0 when there is none.
int year_of(const std::string& text);

// Creator objects from a creators array: objects are kept, strings become
// {"creatorType":"author","name":...}, anything else is dropped. A value that
// is not an array gives [].
json creators_as_objects(const json& creators);

// `value` rounded to 4 decimal places, halves away from zero.
double round4(double value);

// Item summary of a library meta: id, type "item", rounded relevance, title,
// authors, year (only when positive) and itemType "document".
json summary_from_meta(const json& meta, double relevance);

// True when `item` carries `deleted` equal to the boolean true.
bool marked_deleted(const json& item);

}  // namespace quirewise_rpc
