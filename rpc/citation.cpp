/*
 * Collects citation fields from either a library meta or a group item record and renders them
 * three ways by string concatenation. Every renderer derives the year with year_of and treats a
 * result below 1 as no year. That choice switches the BibTeX entry type, drops the year fields and
 * prints "n.d." in the formatted line.
 */
#include "rpc/citation.h"

#include "ingest/creator_names.h"
#include "rpc/summaries.h"

namespace quirewise_rpc {

CitationFields citation_fields_from_meta(const json& meta) {
  CitationFields fields;
  fields.title = string_member(meta, "title");
  fields.date = string_member(meta, "publishTime");
  fields.publisher = string_member(meta, "publisher");
  fields.references = string_member(meta, "references");
  // Only string creators are kept; an object or any other value in a meta's creators array is
  // skipped.
  if (meta.is_object()) {
    auto creators = meta.find("creators");
    if (creators != meta.end() && creators->is_array()) {
      for (const auto& creator : *creators) {
        if (creator.is_string()) fields.authors.push_back(creator.get<std::string>());
      }
    }
  }
  return fields;
}

CitationFields citation_fields_from_group_item(const json& item) {
  CitationFields fields;
  fields.title = string_member(item, "title");
  fields.date = string_member(item, "date");
  if (item.is_object()) {
    auto creators = item.find("creators");
    if (creators != item.end() && creators->is_array()) {
      // Citations name an author by family name, so a two-field creator
      // gives its "lastName" alone (indexing keeps the full name).
      for (const auto& creator : *creators) {
        if (std::optional<std::string> name = creator_name(creator, CreatorNameForm::kLastName))
          fields.authors.push_back(std::move(*name));
      }
    }
  }
  return fields;
}

std::string render_bibtex(const std::string& id, const CitationFields& fields) {
  const int year = year_of(fields.date);
  // Example: id "k1" with a date whose year is 2020 gives "@article{k1,", and no year gives
  // "@misc{k1,". The references field is never written to BibTeX, and title is written even when
  // empty.
  std::string out = "@" + std::string(year >= 1 ? "article" : "misc") + "{" + id + ",\n";
  if (!fields.authors.empty()) {
    out += "  author = {";
    for (size_t i = 0; i < fields.authors.size(); ++i) {
      if (i > 0) out += " and ";
      out += fields.authors[i];
    }
    out += "},\n";
  }
  out += "  title = {" + fields.title + "},\n";
  if (year >= 1) out += "  year = {" + std::to_string(year) + "},\n";
  if (!fields.publisher.empty()) out += "  publisher = {" + fields.publisher + "},\n";
  out += "}\n";
  return out;
}

json render_csljson(const std::string& id, const CitationFields& fields) {
  json authors = json::array();
  for (const auto& author : fields.authors) authors.push_back(json{{"literal", author}});
  // Authors become CSL "literal" names and are not split into family and given parts.
  json out = {{"id", id}, {"type", "article-journal"}, {"title", fields.title}, {"author", std::move(authors)}};
  const int year = year_of(fields.date);
  if (year >= 1) out["issued"] = json{{"date-parts", json::array({json::array({year})})}};
  if (!fields.publisher.empty()) out["publisher"] = fields.publisher;
  if (!fields.references.empty()) out["note"] = fields.references;
  return out;
}

std::string render_formatted(const CitationFields& fields) {
  std::string out;
  const size_t n = fields.authors.size();
  for (size_t i = 0; i < n; ++i) {
    // Example: ["A", "B", "C"] gives "A, B & C", and a single author gets no separator. With no
    // authors the line starts directly with "(".
    if (i > 0) out += (i + 1 == n) ? " & " : ", ";
    out += fields.authors[i];
  }
  if (!out.empty()) out += " ";
  const int year = year_of(fields.date);
  out += "(" + (year >= 1 ? std::to_string(year) : std::string("n.d.")) + "). ";
  out += fields.title + ".";
  if (!fields.publisher.empty()) out += " " + fields.publisher + ".";
  return out;
}

}  // namespace quirewise_rpc
