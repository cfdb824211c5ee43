// Citation rendering by plain string assembly: a BibTeX entry, a CSL-JSON
// object and a short formatted reference line, from a handful of fields.
//
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quirewise_rpc {

struct CitationFields {
  std::string title;
  std::string date;
  std::vector<std::string> authors;
  std::string publisher;
  std::string references;
};

// Fields of a library meta and of a group item record.
CitationFields citation_fields_from_meta(const nlohmann::json& meta);
CitationFields citation_fields_from_group_item(const nlohmann::json& item);

// Field values are inserted verbatim (no escaping or brace balancing).
std::string render_bibtex(const std::string& id, const CitationFields& fields);
nlohmann::json render_csljson(const std::string& id, const CitationFields& fields);
std::string render_formatted(const CitationFields& fields);

}  // namespace quirewise_rpc
