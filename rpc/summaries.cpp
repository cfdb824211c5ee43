/*
 * Small JSON builders for the library query methods: year extraction, creator normalisation,
 * four-decimal rounding, a deleted check and item summaries. None of them keep state;
 * summary_from_meta combines string_member, round4 and year_of into one summary.
 */
#include "rpc/summaries.h"

#include <cmath>

namespace quirewise_rpc {

int year_of(const std::string& text) {
  if (text.size() < 4) return 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i + 4 <= text.size(); ++i) {
    if (!digit(text[i]) || !digit(text[i + 1]) || !digit(text[i + 2]) || !digit(text[i + 3])) continue;
    // For example, "0999-2020" first reads 999, which is out of range, so the scan moves on until
    // it finds 2020.
    const int value = (text[i] - '0') * 1000 + (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
    if (value >= 1000 && value <= 3000) return value;
  }
  return 0;
}

json creators_as_objects(const json& creators) {
  json out = json::array();
  if (!creators.is_array()) return out;
  for (const auto& creator : creators) {
    if (creator.is_object()) {
      out.push_back(creator);
    } else if (creator.is_string()) {
      out.push_back(json{{"creatorType", "author"}, {"name", creator}});
    }
  }
  return out;
}

// For example, 0.56789 becomes 5678.9, which rounds to 5679, giving 0.5679.
double round4(double value) { return std::round(value * 10000.0) / 10000.0; }

bool marked_deleted(const json& item) {
  if (!item.is_object()) return false;
  auto it = item.find("deleted");
  // Unlike the stricter check used by getStats, a non-boolean `deleted` here simply means not
  // deleted.
  return it != item.end() && it->is_boolean() && it->get<bool>();
}

json summary_from_meta(const json& meta, double relevance) {
  json summary = {{"id", string_member(meta, "key")},
                  {"type", "item"},
                  {"relevance", round4(relevance)},
                  {"title", string_member(meta, "title")},
                  {"itemType", "document"}};
  json authors = json::array();
  if (meta.is_object()) {
    auto creators = meta.find("creators");
    // Creators are copied as they stand; they are not passed through creators_as_objects.
    if (creators != meta.end() && creators->is_array()) authors = *creators;
  }
  summary["authors"] = std::move(authors);
  const int year = year_of(string_member(meta, "publishTime"));
  if (year > 0) summary["year"] = year;
  return summary;
}

}  // namespace quirewise_rpc
